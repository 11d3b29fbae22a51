// ASCII names: compared without case, their case changed, spaces trimmed.
#include "lib/util/ascii.h"

#include <gtest/gtest.h>

namespace {

TEST(AsciiTest, EqualsIgnoreCase) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // '@' and '`' (0x40, 0x60), '[' and '{' (0x5B, 0x7B), and the last UTF-8 bytes of É and é (0x89,
  // 0xA9) differ only in bit 0x20, as 'A' and 'a' do, so a comparison that ignored that bit in
  // other bytes than letters would fail here.
  const Case cases[] = {
      {"uid", "UID", true},          {"Server_ID", "server_id", true}, {"", "", true},
      {"uid", "uids", false},        {"uid", "uie", false},            {"a@", "A`", false},  // not letters
      {"[", "{", false},             {"论坛", "论坛", true},           {"É", "é", false},    // ASCII only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(util::EqualsIgnoreCase(c.a, c.b), c.want);
    // Swapped, so the shorter of "uid" and "uids" is tried on either side.
    EXPECT_EQ(util::EqualsIgnoreCase(c.b, c.a), c.want);
  }
}

TEST(AsciiTest, CaseAndTrim) {
  struct Case {
    // Each is made from `in` alone: lower and upper keep the outer spaces, trimmed keeps the case.
    std::string_view in, lower, upper, trimmed;
  };
  const Case cases[] = {
      {"Row_Image", "row_image", "ROW_IMAGE", "Row_Image"},
      {" \tON\r\n", " \ton\r\n", " \tON\r\n", "ON"},
      {"É論z", "É論z", "É論Z", "É論z"},  // other bytes as they are
      {"", "", "", ""},
      {" \n ", " \n ", " \n ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(util::AsciiLower(c.in), c.lower);
    EXPECT_EQ(util::AsciiUpper(c.in), c.upper);
    EXPECT_EQ(util::TrimSpace(c.in), c.trimmed);
  }
}

}  // namespace
