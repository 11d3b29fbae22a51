// The dynamic value of one column, query field or record body field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace util {

// NULL / not set. Written as JSON null and as "<nil>" in log lines.
struct Absent {
  bool operator==(const Absent&) const = default;
};

// A byte string (BLOB/TEXT columns), kept apart from text so that callers can
// tell the two column kinds apart.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// Integers keep their exact width and signedness; the column metadata decides
// which alternative a decoder picks, never the value.
using Value = std::variant<Absent, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                           uint32_t, uint64_t, float, double, std::string, Bytes>;

// One row image: the values of a table row in column order.
using Row = std::vector<Value>;

inline bool IsAbsent(const Value& v) { return std::holds_alternative<Absent>(v); }

// True when `v` holds an integer of any width or sign.
bool IsInteger(const Value& v);

// The integer in `v` widened to int64 (unsigned 64-bit values above INT64_MAX
// wrap). REQUIRES: IsInteger(v).
int64_t IntegerAsInt64(const Value& v);

// The kind of value `v` holds: "absent", "int8" .. "uint64", "float",
// "double", "text" or "bytes".
std::string_view KindName(const Value& v);

// Default text form of a value, as log lines show it: integers in decimal,
// floats in shortest round-trip form ("%g" style), text and bytes as they are,
// absent as "<nil>".
std::string ToText(const Value& v);
void AppendText(std::string& out, const Value& v);

}  // namespace util
