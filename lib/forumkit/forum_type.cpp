#include "lib/forumkit/forum_type.h"

#include <array>
#include <string>
#include <utility>

namespace forumkit {
namespace {

constexpr std::array<std::pair<std::string_view, ForumType>, 4> kTypes{{
    {"CORVALLE", ForumType::kCorvalle},
    {"PHPWIND", ForumType::kPhpwind},
    {"DISCUZ", ForumType::kDiscuz},
    {"TARNWICK", ForumType::kTarnwick},
}};

// Unicode upper-casing as far as it can yield ASCII letters: ASCII a-z, and
// the two non-ASCII letters whose upper case is ASCII (U+0131 dotless i -> I,
// U+017F long s -> S). Other bytes are kept, so they can never match.
std::string UpperCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (s.substr(i, 2) == "\xC4\xB1") {
      out += 'I', ++i;
    } else if (s.substr(i, 2) == "\xC5\xBF") {
      out += 'S', ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

util::Result<ForumType> ParseForumType(std::string_view type) {
  const std::string upper = UpperCase(type);
  for (const auto& [name, t] : kTypes) {
    if (upper == name) return t;
  }
  return util::Fail("unsupported forum type");
}

std::string_view ForumTypeName(ForumType type) {
  for (const auto& [name, t] : kTypes) {
    if (t == type) return name;
  }
  return "UNKNOWN";
}

}  // namespace forumkit
