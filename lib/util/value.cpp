/*
 * Inspects and prints the variant through std::visit: each generic lambda is instantiated once per
 * alternative and decides by that alternative's type, not by a runtime tag check. No state is kept
 * between calls. ToText is AppendText on an empty string, so a caller building a longer text can
 * append to its own buffer directly.
 */
#include "lib/util/value.h"

#include <charconv>
#include <cstring>

namespace util {

bool IsInteger(const Value& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        return std::is_integral_v<T>;
      },
      v);
}

int64_t IntegerAsInt64(const Value& v) {
  return std::visit(
      [](const auto& x) -> int64_t {
        using T = std::decay_t<decltype(x)>;
        // Other kinds give 0, which looks just like a stored 0. A uint64 of 18446744073709551615
        // comes back as -1.
        if constexpr (std::is_integral_v<T>) {
          return static_cast<int64_t>(x);
        } else {
          return 0;
        }
      },
      v);
}

std::string_view KindName(const Value& v) {
  static constexpr std::string_view kNames[] = {"absent", "int8",  "int16", "int32", "int64",
                                                "uint8",  "uint16", "uint32", "uint64", "float",
                                                "double", "text",  "bytes"};
  // Names are found by variant index, so they must follow the order of the alternatives; this
  // checks only the count.
  static_assert(std::size(kNames) == std::variant_size_v<Value>);
  return kNames[v.index()];
}

void AppendText(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Absent>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += x.data;
        } else if constexpr (std::is_integral_v<T>) {
          // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot
          // run out of room.
          char buf[24];
          // int8_t/uint8_t must print as numbers, not characters.
          auto r = std::to_chars(buf, buf + sizeof buf,
                                 static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(x));
          out.append(buf, r.ptr);
        } else {
          // x keeps its own type: a float 0.1 prints as 0.1, but widened to double it would print
          // 0.10000000149011612.
          char buf[64];
          auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general);
          out.append(buf, r.ptr);
        }
      },
      v);
}

std::string ToText(const Value& v) {
  std::string s;
  AppendText(s, v);
  return s;
}

}  // namespace util
