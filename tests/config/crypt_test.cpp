#include "node/config/crypt.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Produced by tests/config/xxtea_reference.py (the published btea routine and
// Python's base64), not by the code under test.
struct Vector {
  const char* key;
  const char* plain_hex;
  const char* base64;
};
const Vector kVectors[] = {
    {"forumsync-key-01", "5b736974655d0a686f73746e616d65203d2022626273220a", "9gkvkZs+Se0XKUr44tlYkPGmetH2VUcRoEd8Aw=="},
    {"0123456789abcdef", "61", "WyGLdHPu7LY="},
    {"0123456789abcdef", "61626364", "T4mbBx4gNns="},
    {"0123456789abcdef", "6162636465", "iYu2OYGspxiQRY94"},
    {"~!@#$%^&*()_+{}|", "5b666f72756d5d0a74797065203d202264697363757a220a2320e8aebae59d9b0a",
     "c5ngr7Znk/N0l3NzKp0QOudFG/ZDslsy9YQHV8KcuZHL+0Tu2A8+0w=="},
};

TEST(CryptTest, ReferenceVectorsBothWays) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.base64);
    const std::string plain = FromHex(v.plain_hex);
    auto cipher = config::Base64Decode(v.base64);
    ASSERT_TRUE(cipher.has_value()) << cipher.error().message();
    EXPECT_EQ(config::XxteaDecrypt(*cipher, v.key), plain);
    EXPECT_EQ(config::Base64Encode(config::XxteaEncrypt(plain, v.key)), v.base64);
  }
}

TEST(CryptTest, Base64Decoding) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9v\r\nYmFy\n", true, "foobar"},
      {"Z\ng=\r\n=", true, "f"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zm9v YmFy", false, ""},
      {"Zm9-", false, ""},
      {"Zg=", false, ""},
      {"Zg", false, ""},
      {"Z===", false, ""},
      {"Zg==Zg==", false, ""},
      {"Zm9vY", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = config::Base64Decode(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_NE(got.error().message().find("illegal base64 data at input byte"), std::string::npos);
    }
  }
}

TEST(CryptTest, LengthWordBoundaries) {
  const std::string key = "0123456789abcdef";
  // Plaintexts of 8 bytes give 3 words; valid lengths for n = 3 are 5..8.
  for (size_t len : {5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(len);
    const std::string plain(len, 'x');
    const std::string cipher = config::XxteaEncrypt(plain, key);
    EXPECT_EQ(cipher.size(), (len + 3) / 4 * 4 + 4);
    EXPECT_EQ(config::XxteaDecrypt(cipher, key), plain);
  }
  // Hand-made length words over the 8-byte text "abcdefgh" (reference script).
  struct LengthCase {
    uint32_t m;
    const char* base64;
  };
  const LengthCase lengths[] = {
      {3u, "f+8r77+MCxoaGIaZ"}, {4u, "cg140phxiyulLviq"}, {5u, "KwTooiude/EDYSvC"},
      {8u, "goJqlT60UcJ25x8j"}, {9u, "8AR9gRVlYgRGtRuz"}, {4294967295u, "wK4sWGN8E8q1KYXH"},
  };
  for (const auto& c : lengths) {
    SCOPED_TRACE(c.m);
    auto cipher = config::Base64Decode(c.base64);
    ASSERT_TRUE(cipher.has_value());
    const std::string want = (c.m >= 5 && c.m <= 8) ? std::string("abcdefgh").substr(0, c.m) : "";
    EXPECT_EQ(config::XxteaDecrypt(*cipher, key), want);
  }
  // A ciphertext of one word never decrypts, nor does an empty one.
  EXPECT_EQ(config::XxteaDecrypt(std::string("\x01\x02\x03\x04", 4), key), "");
  EXPECT_EQ(config::XxteaDecrypt(std::string(4, '\0'), key), "");
  EXPECT_EQ(config::XxteaDecrypt("", key), "");
  // A wrong key scrambles the length word, which then fails the range check.
  const std::string cipher = config::XxteaEncrypt("[site]\nhostname = \"bbs\"\n", key);
  EXPECT_EQ(config::XxteaDecrypt(cipher, "fedcba9876543210"), "");
  // A ciphertext whose length is not a multiple of 4 is completed with zero bytes.
  const std::string ok = config::XxteaEncrypt("abcdefgh", key);
  ASSERT_EQ(ok.size(), 12u);
  std::string cut = ok.substr(0, 11);
  EXPECT_EQ(config::XxteaDecrypt(cut, key), config::XxteaDecrypt(cut + '\0', key));
}

}  // namespace
