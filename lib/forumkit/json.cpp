#include "lib/forumkit/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "lib/util/utf8.h"

namespace forumkit {
namespace {

// Bytes copied unchanged: ASCII from 0x20 on (DEL included) except " \ < > &.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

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

template <class F>
util::Status AppendJsonFloat(std::string& out, F f) {
  if (std::isnan(f)) return util::Fail("json: unsupported value: NaN");
  if (std::isinf(f)) return util::Fail(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  const F abs = std::fabs(f);
  const bool exponent = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Shortest exponent form: 1e-07 becomes 1e-7.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return {};
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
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

util::Status AppendJsonValue(std::string& out, const util::Value& v) {
  return std::visit(
      [&out](const auto& x) -> util::Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, util::Absent>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, x);
        } else if constexpr (std::is_same_v<T, util::Bytes>) {
          AppendJsonString(out, x.data);
        } else if constexpr (std::is_integral_v<T>) {
          char buf[24];
          // Widen first: int8_t/uint8_t would otherwise be characters.
          using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<Wide>(x));
          out.append(buf, r.ptr);
        } else {
          return AppendJsonFloat(out, x);
        }
        return {};
      },
      v);
}

}  // namespace forumkit
