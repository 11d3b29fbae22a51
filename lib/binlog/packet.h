// Bounds-checked reading of binlog event bytes. Wire integers are little-endian
// unless a reader says otherwise (temporal and DECIMAL row values are
// big-endian). See https://mariadb.com/kb/en/protocol-data-types/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace binlog {

using ByteSpan = std::span<const uint8_t>;

// A failure to read wire data (truncated, corrupt or unsupported): kBadData,
// which stops the stream rather than reconnecting to read it again.
inline std::unexpected<util::Error> BadData(std::string text) {
  return util::Fail(util::ErrorKind::kBadData, std::move(text));
}

// Little-endian unsigned integer of `n` (0..8) bytes at `p`.
inline uint64_t LoadLE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

// Big-endian unsigned integer of `n` (0..8) bytes at `p`.
inline uint64_t LoadBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Cursor over a byte range. A read past the end yields zeros / empty views and
// marks the reader failed; callers check ok() once after a group of reads, so
// hot loops need no per-field error branches.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteSpan bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // False once any read ran past the end.
  bool ok() const { return ok_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* data() const { return p_; }

  // True when `n` bytes remain; otherwise fails the reader and returns false.
  bool Need(size_t n) {
    if (remaining() >= n) return true;
    ok_ = false;
    p_ = end_;
    return false;
  }
  uint64_t LE(size_t n) {
    if (!Need(n)) return 0;
    uint64_t v = LoadLE(p_, n);
    p_ += n;
    return v;
  }
  uint64_t BE(size_t n) {
    if (!Need(n)) return 0;
    uint64_t v = LoadBE(p_, n);
    p_ += n;
    return v;
  }
  uint8_t U8() { return static_cast<uint8_t>(LE(1)); }
  uint16_t U16() { return static_cast<uint16_t>(LE(2)); }
  uint32_t U32() { return static_cast<uint32_t>(LE(4)); }
  uint64_t U64() { return LE(8); }
  // Length-encoded integer (1, 3, 4 or 9 bytes; 0xfb is NULL and reads as 0).
  uint64_t LenEnc() {
    uint8_t first = U8();
    if (first < 0xfb) return first;
    if (first == 0xfc) return LE(2);
    if (first == 0xfd) return LE(3);
    if (first == 0xfe) return LE(8);
    return 0;
  }
  // The next `n` bytes, or an empty span (and failure) when fewer remain.
  ByteSpan Bytes(size_t n) {
    if (!Need(n)) return {};
    ByteSpan s(p_, n);
    p_ += n;
    return s;
  }
  std::string_view Text(size_t n) {
    ByteSpan s = Bytes(n);
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }
  ByteSpan Rest() { return Bytes(remaining()); }
  void Skip(size_t n) {
    if (Need(n)) p_ += n;
  }

 private:
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool ok_ = true;
};

inline std::string_view AsText(ByteSpan s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// Bit `i` of a little-endian bitmap (bit 0 is the low bit of byte 0).
inline bool BitSet(const uint8_t* bitmap, size_t i) { return (bitmap[i >> 3] >> (i & 7)) & 1; }

}  // namespace binlog
