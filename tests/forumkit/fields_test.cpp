/*
 * Checks the field helpers: integer conversion, search in a list of ids, local date text and
 * thread document ids. The signed conversion takes only signed values and the unsigned one only
 * unsigned values; anything else gives 0, and just the signed one prints a line about it. Those
 * tests therefore capture stdout around the call. The date test changes the zone of the whole
 * process and puts it back at the end, so later tests see the zone they started with.
 */
#include "lib/forumkit/fields.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The newline belongs to the text: the captured output is compared whole.
const char kDefaultLine[] = "convert int get default value\n";

TEST(FieldsTest, ConvertIntField) {
  struct Case {
    std::string name;
    util::Value v;
    int64_t want;
    // Tells a real 0 from the fallback 0, which comes with the printed line.
    bool prints;
  };
  const Case cases[] = {
      {"int8 -1", int8_t{-1}, -1, false},
      {"int16 min", int16_t{-32768}, -32768, false},
      {"int32", int32_t{123456}, 123456, false},
      {"int64 min", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min(), false},
      {"uint8 5", uint8_t{5}, 0, true},
      {"uint64", uint64_t{7}, 0, true},
      {"text", std::string("12"), 0, true},
      {"absent", util::Absent{}, 0, true},
      {"double", 1.0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to be closed before the next case opens its own, so it wraps just the one
    // call.
    testing::internal::CaptureStdout();
    const int64_t got = forumkit::ConvertIntField(c.v);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(out, c.prints ? kDefaultLine : "");
  }
}

TEST(FieldsTest, ConvertUnsignedIntField) {
  struct Case {
    std::string name;
    util::Value v;
    uint64_t want;
  };
  const Case cases[] = {
      {"uint8 max", uint8_t{255}, 255},
      {"uint16", uint16_t{65535}, 65535},
      {"uint32 max", std::numeric_limits<uint32_t>::max(), 4294967295u},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()},
      {"int32 is not unsigned", int32_t{5}, 0},
      {"int8 -1", int8_t{-1}, 0},
      {"text", std::string("5"), 0},
      {"absent", util::Absent{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(forumkit::ConvertUnsignedIntField(c.v), c.want);
    // Unlike ConvertIntField, falling back to 0 is silent here.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

TEST(FieldsTest, Uint64SliceContains) {
  struct Case {
    std::vector<uint64_t> list;
    uint64_t value;
    std::ptrdiff_t want_index;
    bool want_found;
  };
  const Case cases[] = {
      {{}, 1, -1, false},
      {{4, 5, 6}, 4, 0, true},
      {{4, 5, 6}, 6, 2, true},
      {{4, 5, 5}, 5, 1, true},  // first match from the front
      {{4, 5, 6}, 7, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "value " << c.value << " in " << c.list.size() << " items");
    auto [index, found] = forumkit::Uint64SliceContains(c.list, c.value);
    EXPECT_EQ(index, c.want_index);
    EXPECT_EQ(found, c.want_found);
  }
}

TEST(FieldsTest, DateTextUsesLocalZone) {
  struct Case {
    const char* tz;
    int64_t t;
    std::string want;
  };
  const Case cases[] = {
      {"UTC", 0, "1970-01-01"},
      {"UTC", 1700000000, "2023-11-14"},
      // 2023-11-14 22:13:20 UTC is already the 15th in UTC+8.
      {"Asia/Shanghai", 1700000000, "2023-11-15"},
      {"America/New_York", 0, "1969-12-31"},
  };
  const char* old = std::getenv("TZ");
  // Copied before the loop, because setenv may invalidate the pointer getenv returned. After the
  // loop, old is only tested for null.
  const std::string saved = old ? old : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.t));
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(forumkit::DateText(c.t), c.want);
  }
  // An unset TZ and an empty one can mean different zones, so a variable that was not there is
  // removed again.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(FieldsTest, ThreadDocumentId) {
  EXPECT_EQ(forumkit::ThreadDocumentId(0), "thread-0");
  // The largest uint64_t: formatted through a signed type it would read thread--1.
  EXPECT_EQ(forumkit::ThreadDocumentId(18446744073709551615u), "thread-18446744073709551615");
}

}  // namespace
