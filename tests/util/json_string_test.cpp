// The one JSON string quoter, with the site's escapes and with the minimal
// ones, and its size count.
#include "lib/util/json_string.h"

#include <gtest/gtest.h>

namespace {

// In these cases the two modes differ on <, > and &, on U+2028 and U+2029, and on invalid UTF-8,
// which kMinimal passes through unchanged.
TEST(JsonStringTest, EscapesPerMode) {
  struct Case {
    const char* name;
    std::string in;
    std::string site;
    std::string minimal;
  };
  const Case cases[] = {
      {"plain", "abc", "\"abc\"", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"short control escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
      {"other controls", std::string("\x01\x1f", 2), "\"\\u0001\\u001f\"", "\"\\u0001\\u001f\""},
      {"NUL", std::string("a\0b", 3), "\"a\\u0000b\"", "\"a\\u0000b\""},
      {"HTML-significant", "<a&b>", "\"\\u003ca\\u0026b\\u003e\"", "\"<a&b>\""},
      {"DEL", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"UTF-8", "论坛", "\"论坛\"", "\"论坛\""},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\"", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"invalid UTF-8", "a\xff" "b", "\"a\\ufffdb\"", "\"a\xff" "b\""},
      {"cut-short sequence", "\xe8\xae", "\"\\ufffd\\ufffd\"", "\"\xe8\xae\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading x shows that the call appends. The size excludes it but counts both quotes, so
    // abc gives 5.
    std::string site = "x";
    util::AppendJsonString(site, c.in);
    EXPECT_EQ(site, "x" + c.site);
    EXPECT_EQ(util::JsonStringSize(c.in), c.site.size());
    std::string minimal;
    util::AppendJsonString(minimal, c.in, util::JsonEscapes::kMinimal);
    EXPECT_EQ(minimal, c.minimal);
  }
}

}  // namespace
