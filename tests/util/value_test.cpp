/*
 * Checks the text form of the kinds of value a util::Value can hold, and that it remembers which
 * integer type it was given.
 */
#include "lib/util/value.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(ValueTest, TextForms) {
  struct Case {
    util::Value v;
    std::string want;
  };
  // The int32_t minimum is written as a subtraction because 2147483648 does not fit an int before
  // the minus applies.
  const Case cases[] = {
      {util::Absent{}, "<nil>"},
      {int8_t{-128}, "-128"},
      {uint8_t{255}, "255"},
      {int16_t{-32768}, "-32768"},
      {uint16_t{65535}, "65535"},
      {int32_t{-2147483647 - 1}, "-2147483648"},
      {uint32_t{4294967295u}, "4294967295"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.5f, "1.5"},
      {0.1, "0.1"},
      {std::string("文本"), "文本"},
      {util::Bytes{"raw"}, "raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(util::ToText(c.v), c.want);
  }
}

TEST(ValueTest, WidthAndSignednessAreKept) {
  // Both hold 5, yet they compare unequal because the stored type counts too.
  util::Value a = uint8_t{5};
  util::Value b = int8_t{5};
  EXPECT_NE(a, b);
  EXPECT_TRUE(util::IsInteger(a));
  EXPECT_FALSE(util::IsInteger(util::Value{std::string("5")}));
  EXPECT_EQ(util::IntegerAsInt64(util::Value{int16_t{-7}}), -7);
}

}  // namespace
