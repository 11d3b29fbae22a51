#include "lib/util/json_string.h"

#include <array>

#include "lib/util/utf8.h"

namespace util {
namespace {

// Bytes copied unchanged: ASCII from 0x20 on (DEL included) except " and \,
// and with the site's escapes also except < > &; with the minimal escapes
// every byte from 0x80 on too.
constexpr std::array<bool, 256> MakePlainTable(JsonEscapes e) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x100; ++c) t[c] = c < 0x80 || e == JsonEscapes::kMinimal;
  t['"'] = t['\\'] = false;
  if (e == JsonEscapes::kSite) t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kSitePlain = MakePlainTable(JsonEscapes::kSite);
constexpr std::array<bool, 256> kMinimalPlain = MakePlainTable(JsonEscapes::kMinimal);
constexpr const std::array<bool, 256>& kPlain = kSitePlain;

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      // Control characters and the HTML-significant < > &.
      const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

// Only what JSON requires; every other byte as it is.
void AppendMinimal(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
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

void AppendJsonString(std::string& out, std::string_view s, JsonEscapes escapes) {
  if (escapes == JsonEscapes::kMinimal) {
    AppendMinimal(out, s);
    return;
  }
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* run = p;  // start of the bytes not yet copied
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  while (p < end) {
    const unsigned char c = *p;
    if (kPlain[c]) {
      ++p;
      continue;
    }
    if (c < 0x80) {
      flush();
      AppendAsciiEscape(out, c);
      run = ++p;
      continue;
    }
    const size_t n = util::Utf8SequenceLength(p, end);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      run = ++p;
    } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028/U+2029 end lines in JavaScript; escape them like the service does.
      flush();
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      run = p += 3;
    } else {
      p += n;
    }
  }
  flush();
  out += '"';
}

size_t JsonStringSize(std::string_view s) {
  // The same walk as AppendJsonString, counting instead of writing.
  size_t size = 2;  // the quotes
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (kPlain[c]) {
      ++size, ++p;
    } else if (c < 0x80) {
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
