/*
 * Writes JSON strings with the minimal escapes and computes the length the site's escapes need.
 * Both walk the bytes with the header's lookup tables. JsonStringSize must stay in step with
 * AppendSiteJsonString, or its count no longer matches the text written.
 */
#include "lib/util/json_string.h"

#include "lib/util/utf8.h"

namespace util {

namespace {

using json_detail::AppendAsciiEscape;
using json_detail::kMinimalPlain;
using json_detail::kSitePlain;

// Only what JSON requires; every other byte as it is.
void AppendMinimal(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  // Plain bytes gather from here until an escape or the end, then are appended in one piece.
  const auto* run = p;
  while (p < end) {
    if (kMinimalPlain[*p]) {
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    AppendAsciiEscape(out, *p);
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  out += '"';
}

}  // namespace

void AppendMinimalJsonString(std::string& out, std::string_view s) { AppendMinimal(out, s); }

size_t JsonStringSize(std::string_view s) {
  // The same walk as AppendJsonString, counting instead of writing.
  size_t size = 2;  // the quotes
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (kSitePlain[c]) {
      ++size, ++p;
    } else if (c < 0x80) {
      // Must list the same characters that AppendAsciiEscape writes in two bytes; other ASCII
      // escapes take six, so a<b counts 2 + 1 + 6 + 1 = 10.
      const bool short_form = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
      size += short_form ? 2 : 6;
      ++p;
    } else if (const size_t n = util::Utf8SequenceLength(p, end); n == 0) {
      size += 6;  // \ufffd
      ++p;
    } else {
      const bool line_end = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      size += line_end ? 6 : n;
      p += n;
    }
  }
  return size;
}

}  // namespace util
