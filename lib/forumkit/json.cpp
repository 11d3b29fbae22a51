/*
 * Writes one dynamic value as JSON text by visiting the kind it holds. Floats are the one kind
 * that can fail, and they are checked before anything is appended, which is what leaves the output
 * untouched on error.
 */
#include "lib/forumkit/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "lib/util/utf8.h"

namespace forumkit {
namespace {

template <class F>
util::Status AppendJsonFloat(std::string& out, F f) {
  if (std::isnan(f)) return util::Fail("json: unsupported value: NaN");
  if (std::isinf(f)) return util::Fail(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  const F abs = std::fabs(f);
  // Zero is below 1e-6 too, so it is excluded to come out as 0 instead of 0e+00.
  const bool exponent = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Shortest exponent form: 1e-07 becomes 1e-7.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For 2.5e-07 the 7 moves over the 0 and the length drops from 7 to 6; 1e-10 has no leading
    // zero and stays.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return {};
}

}  // namespace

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
          // A 64-bit integer takes at most 20 characters, sign included, so to_chars has room and
          // its error code needs no check.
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
