#include "lib/forumkit/layout.h"

#include <string>
#include <utility>

namespace forumkit {
namespace {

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

Export MakeExport(std::string name, std::string index, const ExportSettings& settings, std::string_view table,
                  ExportRun run) {
  std::string full = settings.table_prefix + std::string(table);
  return Export{std::move(name), std::move(index), full,
                [settings, full, run](const mysql::Session& db, ExportSink& sink) {
                  return run(db, settings, full, sink);
                }};
}

bool ForumTypeIs(std::string_view type, std::string_view name) { return UpperCase(type) == UpperCase(name); }

}  // namespace forumkit
