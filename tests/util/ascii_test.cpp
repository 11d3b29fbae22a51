// Case-insensitive comparison of ASCII names.
#include "lib/util/ascii.h"

#include <gtest/gtest.h>

namespace {

TEST(AsciiTest, EqualsIgnoreCase) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // '@' and '`', like '[' and '{', differ by 0x20, just as a letter's two cases do, so a
  // comparison that merely ignores that bit would fail these rows.
  const Case cases[] = {
      {"uid", "UID", true},          {"Server_ID", "server_id", true}, {"", "", true},
      {"uid", "uids", false},        {"uid", "uie", false},            {"a@", "A`", false},  // not letters
      {"[", "{", false},             {"论坛", "论坛", true},           {"É", "é", false},    // ASCII only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(util::EqualsIgnoreCase(c.a, c.b), c.want);
    // Swapped arguments must give the same answer.
    EXPECT_EQ(util::EqualsIgnoreCase(c.b, c.a), c.want);
  }
}

}  // namespace
