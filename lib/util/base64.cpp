/*
 * Converts between bytes and base64 text in groups of three bytes and four characters, each group
 * passing through one 24-bit number. Both directions rest on kAlphabet, from which the decode
 * table is computed at compile time.
 */
#include "lib/util/base64.h"

#include <array>
#include <cstdint>

namespace util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, 'A' to 0 and '/' to 63, and to -1 outside the alphabet, which
// the decoder takes as an error.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

}  // namespace

// `have` counts the characters of the current group and `pad` its padding. "TWE=" ends with have 3
// and pad 1 and gives "Ma"; "TWE==" fails at the second "=".
util::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quad[4];
  int have = 0;
  int pad = 0;
  size_t pos_in_text = 0;
  for (; pos_in_text < text.size(); ++pos_in_text) {
    const char c = text[pos_in_text];
    if (c == '\r' || c == '\n') continue;
    if (pad > 0) {
      // After padding only more padding may complete the quantum.
      if (c != '=' || have + pad >= 4) {
        return util::Fail("illegal base64 data at input byte " + std::to_string(pos_in_text));
      }
      ++pad;
      continue;
    }
    if (c == '=') {
      // One character carries only 6 bits, less than a byte, so padding needs at least two before
      // it.
      if (have < 2) return util::Fail("illegal base64 data at input byte " + std::to_string(pos_in_text));
      pad = 1;
      continue;
    }
    const int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return util::Fail("illegal base64 data at input byte " + std::to_string(pos_in_text));
    quad[have++] = static_cast<uint32_t>(v);
    if (have == 4) {
      const uint32_t x = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out += static_cast<char>(x >> 16);
      out += static_cast<char>(x >> 8);
      out += static_cast<char>(x);
      have = 0;
    }
  }
  if (pad > 0) {
    if (have + pad != 4) return util::Fail("illegal base64 data at input byte " + std::to_string(text.size()));
    // With two characters quad[2] may still hold a value from the previous group, so it must be
    // left out.
    const uint32_t x = (quad[0] << 18) | (quad[1] << 12) | (have == 3 ? quad[2] << 6 : 0);
    out += static_cast<char>(x >> 16);
    if (have == 3) out += static_cast<char>(x >> 8);
  } else if (have != 0) {
    // Input whose last group is short and has no padding is refused.
    return util::Fail("illegal base64 data at input byte " + std::to_string(text.size()));
  }
  return out;
}

std::string Base64Encode(std::string_view b) {
  std::string out;
  AppendBase64(out, b);
  return out;
}

void AppendBase64(std::string& out, std::string_view b) {
  out.reserve(out.size() + (b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the other
    // bits.
    const uint32_t x = (static_cast<uint32_t>(static_cast<unsigned char>(b[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8) |
                       static_cast<unsigned char>(b[i + 2]);
    out += kAlphabet[x >> 18];
    out += kAlphabet[(x >> 12) & 63];
    out += kAlphabet[(x >> 6) & 63];
    out += kAlphabet[x & 63];
  }
  // One byte left gives two characters and "==", as "M" gives "TQ=="; two give three and "=".
  if (const size_t rest = b.size() - i; rest > 0) {
    uint32_t x = static_cast<uint32_t>(static_cast<unsigned char>(b[i])) << 16;
    if (rest == 2) x |= static_cast<uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8;
    out += kAlphabet[x >> 18];
    out += kAlphabet[(x >> 12) & 63];
    out += rest == 2 ? kAlphabet[(x >> 6) & 63] : '=';
    out += '=';
  }
}

}  // namespace util
