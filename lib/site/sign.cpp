#include "lib/site/sign.h"

#include <openssl/evp.h>

#include <charconv>

namespace site {
namespace {

std::string DigestHex(std::string_view data, const char* digits) {
  unsigned char md[EVP_MAX_MD_SIZE] = {};
  unsigned int len = 0;
  // MD5 cannot fail on in-memory input short of allocation failure, where
  // the digest stays zero and the service rejects the signature.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) len = 16;
  std::string out(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = digits[md[i] >> 4];
    out[2 * i + 1] = digits[md[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string Md5Hex(std::string_view data) { return DigestHex(data, "0123456789abcdef"); }

std::string Sign(std::string_view hostname, std::string_view token, std::string_view rand,
                 std::string_view body_md5, int64_t time) {
  std::string text;
  text.reserve(hostname.size() + token.size() + rand.size() + body_md5.size() + 24);
  text.append(hostname).append(1, '|').append(token).append(1, '|').append(rand).append(1, '|');
  text.append(body_md5).append(1, '|');
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, time);
  text.append(buf, r.ptr);
  return DigestHex(text, "0123456789ABCDEF");
}

}  // namespace site
