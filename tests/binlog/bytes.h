// Byte-sequence builders for binlog tests, written from the published
// event layouts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/binlog/event.h"

namespace binlog {

using Bytes = std::vector<uint8_t>;

// Little builder for wire bytes.
struct B {
  Bytes v;
  B& u8(uint64_t x) { return le(x, 1); }
  // Appends the low n bytes of x, lowest first: le(0x0102, 2) gives 02 01. Higher bytes are
  // dropped silently.
  B& le(uint64_t x, int n) {
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  // The same bytes, highest first: be(0x0102, 2) gives 01 02.
  B& be(uint64_t x, int n) {
    for (int i = n - 1; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  B& str(std::string_view s) {
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  B& raw(const Bytes& b) {
    v.insert(v.end(), b.begin(), b.end());
    return *this;
  }
};

// The size field counts header, body and the 4 checksum bytes, so it must be known before the
// header is written. log_pos is stored as given, not derived from the size.
inline Bytes Event(uint8_t type, const Bytes& body, uint32_t log_pos, bool crc = true, uint16_t flags = 0) {
  B b;
  uint32_t size = static_cast<uint32_t>(kEventHeaderSize + body.size() + (crc ? 4 : 0));
  b.le(1700000000, 4).u8(type).le(1, 4).le(size, 4).le(log_pos, 4).le(flags, 2).raw(body);
  // Computed over header and body, before its own bytes are appended.
  if (crc) b.le(Crc32(b.v), 4);
  return b.v;
}

inline Bytes FormatDescriptionEvent(std::string_view version, uint8_t alg, uint32_t log_pos = 256) {
  B body;
  body.le(4, 2);
  std::string v(version);
  // The version field has a fixed width: shorter text is padded with zeros, longer text is cut.
  v.resize(50, '\0');
  body.str(v).le(0, 4).u8(19);
  // One post-header length per event type, in type order starting at 1; types the tests do not
  // need stay 0.
  for (int type = 1; type <= 171; ++type) {
    uint8_t len = 0;
    if (type == kQueryEvent) len = 13;
    if (type == kTableMapEvent || (type >= kWriteRowsV1 && type <= kDeleteRowsV1)) len = 8;
    if (type >= kWriteRowsV2 && type <= kDeleteRowsV2) len = 10;
    body.u8(len);
  }
  body.u8(alg);
  // The checksum covers the algorithm byte, so Event() appends it last.
  return Event(kFormatDescriptionEvent, body.v, log_pos, /*crc=*/true);
}

}  // namespace binlog
