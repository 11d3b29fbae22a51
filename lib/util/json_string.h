// JSON strings: the one place where text becomes a quoted JSON string.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/util/utf8.h"

namespace util {

// Which escapes a JSON string gets.
enum class JsonEscapes {
  // What the site service expects: ", \ and the control characters as usual
  // (\b \f \n \r \t, others \u00XX), < > & as \u003c \u003e \u0026, U+2028
  // and U+2029 as \u2028 and \u2029, and each byte that does not start a
  // valid UTF-8 sequence as \ufffd.
  kSite,
  // Only what JSON requires: ", \ and the control characters; every other
  // byte as it is (the text form MySQL gives a JSON document).
  kMinimal,
};

namespace json_detail {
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
inline constexpr std::array<bool, 256> kSitePlain = MakePlainTable(JsonEscapes::kSite);
inline constexpr std::array<bool, 256> kMinimalPlain = MakePlainTable(JsonEscapes::kMinimal);

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Appends the escape of ASCII byte `c`.
inline void AppendAsciiEscape(std::string& out, unsigned char c) {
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


// The site's escapes. Inline: the loop runs for every text of every record,
// and callers gain from having it in place.
inline void AppendSiteJsonString(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* run = p;  // start of the bytes not yet copied
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  while (p < end) {
    const unsigned char c = *p;
    if (kSitePlain[c]) {
      ++p;
      continue;
    }
    if (c < 0x80) {
      flush();
      AppendAsciiEscape(out, c);
      run = ++p;
      continue;
    }
    const size_t n = Utf8SequenceLength(p, end);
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

}  // namespace json_detail

// Appends `s` to `out` as a JSON string with the minimal escapes.
void AppendMinimalJsonString(std::string& out, std::string_view s);

// Appends `s` to `out` as a JSON string (quotes included). Never fails.
inline void AppendJsonString(std::string& out, std::string_view s, JsonEscapes escapes = JsonEscapes::kSite) {
  if (escapes == JsonEscapes::kSite) {
    json_detail::AppendSiteJsonString(out, s);
  } else {
    AppendMinimalJsonString(out, s);
  }
}

// The length of AppendJsonString's output for `s` with the site's escapes,
// quotes included; one pass over `s`, for sizing a buffer exactly before
// writing a long text.
size_t JsonStringSize(std::string_view s);

}  // namespace util
