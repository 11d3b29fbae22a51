/*
 * Prints a binary JSON document as text in one recursive pass, appending to the caller's string as
 * it goes. The first byte gives the root's type; Value prints scalars itself and sends objects and
 * arrays to Container, which calls Value again for each element. Every step returns false on bytes
 * that do not fit, and that false travels up to become a single error. Text already appended is
 * not taken back.
 */
#include "lib/binlog/json.h"

#include <charconv>
#include <cstring>

#include "lib/binlog/table_map.h"
#include "lib/binlog/column_value.h"
#include "lib/util/base64.h"
#include "lib/util/json_string.h"

namespace binlog {
namespace {

enum JsonType : uint8_t {
  kSmallObject = 0,
  kLargeObject = 1,
  kSmallArray = 2,
  kLargeArray = 3,
  kLiteral = 4,
  kInt16 = 5,
  kUint16 = 6,
  kInt32 = 7,
  kUint32 = 8,
  kInt64 = 9,
  kUint64 = 10,
  kDouble = 11,
  kString = 12,
  kOpaque = 15,
};

// MySQL refuses documents nested deeper than 100; a little slack for safety.
constexpr int kMaxDepth = 150;

// MySQL's text form of a JSON string.
void AppendQuoted(std::string& out, std::string_view s) { util::AppendJsonString(out, s, util::JsonEscapes::kMinimal); }

// Adds ".0" to a result that would otherwise read as an integer: 1.0 comes out of to_chars as "1"
// and is printed as "1.0". An exponent already marks a double, so 1e20 gets no suffix; the 'n' in
// the search set covers "inf" and "nan".
void AppendDouble(std::string& out, double d) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  bool plain = s.find_first_of(".en") == std::string_view::npos;
  for (char c : s) {
    if (c != '+') out.push_back(c);  // MySQL writes 1e20, not 1e+20
  }
  if (plain) out += ".0";
}

class JsonPrinter {
 public:
  explicit JsonPrinter(std::string& out) : out_(out) {}

  // `data` runs from the value's first byte to the end of its container.
  bool Value(uint8_t type, ByteSpan data, int depth) {
    switch (type) {
      case kSmallObject:
      case kLargeObject:
      case kSmallArray:
      case kLargeArray:
        return Container(type, data, depth);
      case kLiteral:
        if (data.empty()) return false;
        if (data[0] == 0) out_ += "null";
        else if (data[0] == 1) out_ += "true";
        else if (data[0] == 2) out_ += "false";
        else return false;
        return true;
      case kInt16:
        return Integer<int16_t>(data, 2);
      case kUint16:
        return Integer<uint16_t>(data, 2);
      case kInt32:
        return Integer<int32_t>(data, 4);
      case kUint32:
        return Integer<uint32_t>(data, 4);
      case kInt64:
        return Integer<int64_t>(data, 8);
      case kUint64:
        return Integer<uint64_t>(data, 8);
      case kDouble: {
        if (data.size() < 8) return false;
        uint64_t bits = LoadLE(data.data(), 8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        AppendDouble(out_, d);
        return true;
      }
      case kString: {
        ByteReader r(data);
        uint64_t len = 0;
        if (!VarLen(r, len)) return false;
        std::string_view s = r.Text(len);
        if (!r.ok()) return false;
        AppendQuoted(out_, s);
        return true;
      }
      case kOpaque:
        return Opaque(data);
      default:
        return false;
    }
  }

 private:
  template <class T>
  bool Integer(ByteSpan data, size_t n) {
    if (data.size() < n) return false;
    // LoadLE zero-extends, so narrowing to T is what restores the sign: bytes FF FF give 65535,
    // which as int16_t is -1.
    auto v = static_cast<T>(LoadLE(data.data(), n));
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
    return true;
  }

  // Lengths of strings and opaque values: 7 bits per byte, low group first.
  static bool VarLen(ByteReader& r, uint64_t& len) {
    len = 0;
    // Five groups carry 35 bits, enough for any 32-bit length; a fifth byte that still has its
    // high bit set fails. Example: 81 01 is 1 + (1 << 7) = 129.
    for (int i = 0; i < 5; ++i) {
      uint8_t b = r.U8();
      if (!r.ok()) return false;
      len |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  // Layout: count, total size, key entries (objects only), value entries, then the keys and larger
  // values. Offsets count from the first byte of the count field. Example, {"a": 1} in the small
  // form: count 1, size 12, key entry at 4 (offset 11, length 1), value entry at 8 (type 5, then
  // 01 00), and the key's byte at 11.
  bool Container(uint8_t type, ByteSpan data, int depth) {
    // An offset can lead back to an enclosing container, so this limit is what guarantees that the
    // recursion ends.
    if (depth > kMaxDepth) return false;
    bool large = (type & 1) != 0;
    bool object = type == kSmallObject || type == kLargeObject;
    size_t osz = large ? 4 : 2;
    if (data.size() < 2 * osz) return false;
    uint64_t count = LoadLE(data.data(), osz);
    uint64_t size = LoadLE(data.data() + osz, osz);
    if (size > data.size()) return false;
    // `data` may run on into the parent's later values; cutting it to this container's own size
    // keeps offsets from reaching them.
    data = data.first(size);
    size_t key_entries = 2 * osz;
    size_t value_entries = key_entries + (object ? count * (osz + 2) : 0);
    // Proves that both entry tables lie inside `data`, as the loop reads them through raw pointers
    // without further checks.
    if (count > size || value_entries + count * (1 + osz) > size) return false;
    out_.push_back(object ? '{' : '[');
    for (uint64_t i = 0; i < count; ++i) {
      if (i > 0) out_ += ", ";
      if (object) {
        // A key's length takes two bytes in the large form too; only its offset widens.
        const uint8_t* ke = data.data() + key_entries + i * (osz + 2);
        uint64_t off = LoadLE(ke, osz);
        uint64_t len = LoadLE(ke + osz, 2);
        if (off + len > size) return false;
        AppendQuoted(out_, AsText(data.subspan(off, len)));
        out_ += ": ";
      }
      const uint8_t* ve = data.data() + value_entries + i * (1 + osz);
      uint8_t vt = ve[0];
      // A value that fits the entry's offset field is stored there in place of an offset: 2 bytes
      // in the small form, 4 in the large one. The same 32-bit integer is therefore inline in a
      // large container and reached by offset in a small one.
      bool inlined = vt == kLiteral || vt == kInt16 || vt == kUint16 ||
                     (large && (vt == kInt32 || vt == kUint32));
      if (inlined) {
        if (!Value(vt, ByteSpan(ve + 1, osz), depth + 1)) return false;
      } else {
        uint64_t off = LoadLE(ve + 1, osz);
        // The value's own length is not known here, so it gets everything up to the container's
        // end and checks its size itself.
        if (off >= size || !Value(vt, data.subspan(off), depth + 1)) return false;
      }
    }
    out_.push_back(object ? '}' : ']');
    return true;
  }

  // Holds a MySQL column type byte, a variable length and that many bytes. Decimals print as bare
  // numbers, temporal values as quoted strings, and other types as base64 text, which keeps the
  // output valid JSON.
  bool Opaque(ByteSpan data) {
    ByteReader r(data);
    uint8_t field_type = r.U8();
    uint64_t len = 0;
    if (!VarLen(r, len)) return false;
    ByteSpan v = r.Bytes(len);
    if (!r.ok()) return false;
    switch (field_type) {
      case kTypeNewDecimal: {
        if (v.size() < 2) return false;
        int precision = v[0], scale = v[1];
        size_t n = DecimalBinarySize(precision, scale);
        // The digits follow one byte of precision and one of scale; their length is derived from
        // those two and must be present in full.
        if (n == 0 || v.size() < 2 + n) return false;
        return AppendDecimalText(v.subspan(2, n), precision, scale, out_);
      }
      case kTypeDate:
      case kTypeDateTime:
      case kTypeTimestamp:
      case kTypeTime: {
        // Packed temporal: integer part << 24 | microseconds, negated when negative.
        if (v.size() < 8) return false;
        auto packed = static_cast<int64_t>(LoadLE(v.data(), 8));
        bool negative = packed < 0;
        // Negating as unsigned is defined even for the lowest int64_t. Example: -17277216 gives
        // 17277216, which splits into whole 1 and 500000 microseconds, with the sign kept in
        // `negative`.
        uint64_t mag = negative ? 0 - static_cast<uint64_t>(packed) : static_cast<uint64_t>(packed);
        auto micros = static_cast<uint32_t>(mag % (1u << 24));
        uint64_t whole = mag >> 24;
        out_.push_back('"');
        if (field_type == kTypeTime) {
          AppendPackedTime(out_, negative, whole, micros, 6);
        } else if (field_type == kTypeDate) {
          // Only the first ten characters, YYYY-MM-DD, are kept, which needs a string apart from
          // `out_`.
          std::string tmp;
          AppendPackedDateTime(tmp, whole, 0, 0);
          out_.append(tmp, 0, 10);
        } else {
          AppendPackedDateTime(out_, whole, micros, 6);
        }
        out_.push_back('"');
        return true;
      }
      default:
        out_ += "\"base64:type";
        out_ += std::to_string(field_type);
        out_.push_back(':');
        util::AppendBase64(out_, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
        out_.push_back('"');
        return true;
    }
  }

  std::string& out_;
};

}  // namespace

util::Status AppendJsonText(ByteSpan doc, std::string& out) {
  if (doc.empty()) {
    out += "null";
    return {};
  }
  JsonPrinter p(out);
  // The type byte is cut off first because the root's offsets, like those of nested containers, do
  // not count it.
  if (!p.Value(doc[0], doc.subspan(1), 0)) return BadData("malformed binary JSON value");
  return {};
}

}  // namespace binlog
