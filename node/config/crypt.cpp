/*
 * Deciphers and enciphers byte strings with XXTEA by packing them into 32-bit words, mixing the
 * words in place and unpacking them again. Encryption appends the plaintext length as a last word
 * before mixing; decryption uses that word to drop the zero padding and to reject output whose
 * length does not fit.
 */
#include "node/config/crypt.h"

#include <array>
#include <cstdint>
#include <vector>

namespace config {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9;

// Bytes as little-endian words, the last one completed with zero bytes.
std::vector<uint32_t> ToWords(std::string_view b, bool append_length) {
  const size_t n = (b.size() + 3) / 4;
  std::vector<uint32_t> w(n + (append_length ? 1 : 0), 0);
  for (size_t i = 0; i < b.size(); ++i) {
    w[i / 4] |= static_cast<uint32_t>(static_cast<unsigned char>(b[i])) << (8 * (i % 4));
  }
  if (append_length) w[n] = static_cast<uint32_t>(b.size());
  return w;
}

std::string FromWords(const std::vector<uint32_t>& w, size_t len) {
  std::string out(len, '\0');
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<char>(w[i / 4] >> (8 * (i % 4)));
  return out;
}

std::array<uint32_t, 4> KeyWords(std::string_view key) {
  std::array<uint32_t, 4> k{};
  for (size_t i = 0; i < 16 && i < key.size(); ++i) {
    k[i / 4] |= static_cast<uint32_t>(static_cast<unsigned char>(key[i])) << (8 * (i % 4));
  }
  return k;
}

inline uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, uint32_t p, uint32_t e,
                   const std::array<uint32_t, 4>& k) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

}  // namespace

std::string XxteaDecrypt(std::string_view cipher, std::string_view key) {
  if (cipher.empty()) return {};
  std::vector<uint32_t> v = ToWords(cipher, false);
  const auto k = KeyWords(key);
  const uint32_t n = static_cast<uint32_t>(v.size());
  if (n >= 2) {
    uint32_t rounds = 6 + 52 / n;
    // Wraps modulo 2^32 to the sum encryption ends with, so the rounds are undone from last to
    // first; three words give 6 + 52 / 3 = 23 rounds.
    uint32_t sum = rounds * kDelta;
    uint32_t y = v[0];
    uint32_t z;
    while (rounds-- > 0) {
      const uint32_t e = (sum >> 2) & 3;
      uint32_t p;
      for (p = n - 1; p > 0; --p) {
        z = v[p - 1];
        y = v[p] -= Mx(sum, y, z, p, e, k);
      }
      z = v[n - 1];
      y = v[0] -= Mx(sum, y, z, p, e, k);
      sum -= kDelta;
    }
  }
  // The last word holds the plaintext length; it must fit the words before it.
  const uint32_t room = 4 * (n - 1);
  const uint32_t m = v[n - 1];
  // Padding adds at most three bytes: with three words room is 8, so only lengths 5 to 8 pass.
  // With one word room is 0 and room - 3 wraps to 4294967293, so one of the two tests rejects
  // every length.
  if (m < room - 3 || m > room) return {};
  return FromWords(v, m);
}

std::string XxteaEncrypt(std::string_view plain, std::string_view key) {
  std::vector<uint32_t> v = ToWords(plain, true);
  const auto k = KeyWords(key);
  const uint32_t n = static_cast<uint32_t>(v.size());
  if (n >= 2) {
    uint32_t rounds = 6 + 52 / n;
    uint32_t sum = 0;
    uint32_t z = v[n - 1];
    uint32_t y;
    while (rounds-- > 0) {
      sum += kDelta;
      const uint32_t e = (sum >> 2) & 3;
      uint32_t p;
      for (p = 0; p < n - 1; ++p) {
        y = v[p + 1];
        z = v[p] += Mx(sum, y, z, p, e, k);
      }
      y = v[0];
      z = v[n - 1] += Mx(sum, y, z, p, e, k);
    }
  }
  // The length word is enciphered too, so all n words are returned: 5 bytes become 12.
  return FromWords(v, 4 * static_cast<size_t>(n));
}

}  // namespace config
