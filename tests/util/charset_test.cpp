#include "lib/util/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* charset;
  std::string in;
  std::string want;  // UTF-8
};

TEST(Charset, ConvertsEachSetToUtf8) {
  const Case cases[] = {
      {"utf8mb4", "plain \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80", "plain 你好 😀"},
      {"utf8", "\xE4\xBD\xA0", "你"},
      {"utf8mb3_general_ci", "\xE4\xBD\xA0", "你"},
      {"utf8mb4", "bad \xFF end \xE4\xBD", "bad \xEF\xBF\xBD end \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"gbk", "\xC4\xE3\xBA\xC3 abc", "你好 abc"},
      {"GBK_chinese_ci", "\xC4\xE3", "你"},
      // Code page 936's euro sign, which plain GBK tables lack.
      {"gbk", "\x80", "€"},
      // A lead byte without its trail, at the end and in the middle.
      {"gbk", "\xC4\xE3\xC4", "你\xEF\xBF\xBD"},
      {"gbk", "\xC4 x", "\xEF\xBF\xBD x"},
      {"gb18030", "\x81\x30\x81\x30\xC4\xE3", "\xC2\x80你"},
      {"big5", "\xA4\xA4\xA4\xE5", "中文"},
      {"latin1", "caf\xE9 \x80", "café €"},
      // Bytes Windows-1252 leaves undefined read as the C1 controls, as MySQL does.
      {"latin1", "\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"ascii", "ok\x80", "ok\xEF\xBF\xBD"},
      {"gbk", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.charset) + " " + c.want);
    auto conv = util::CharsetConverter::Open(c.charset);
    ASSERT_TRUE(conv) << conv.error().message();
    std::string out = "prefix:";
    conv->Append(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want);
    EXPECT_EQ(conv->Convert(std::string(c.in)), c.want);
    EXPECT_EQ(util::ToUtf8(c.charset, std::string(c.in)), c.want);
  }
}

TEST(Charset, LongTextGrowsTheBuffer) {
  // Single bytes that become three (the euro sign): more than the first guess.
  const std::string in(10000, '\x80');
  auto conv = util::CharsetConverter::Open("latin1");
  ASSERT_TRUE(conv);
  std::string want;
  for (int i = 0; i < 10000; ++i) want += "€";
  EXPECT_EQ(conv->Convert(std::string(in)), want);
}

TEST(Charset, RefusesBinaryAndUnknownSets) {
  for (const char* name : {"binary", "klingon", ""}) {
    SCOPED_TRACE(name);
    auto conv = util::CharsetConverter::Open(name);
    ASSERT_FALSE(conv);
    // The error names the set it could not use.
    EXPECT_NE(conv.error().message().find(name), std::string::npos);
  }
  // ToUtf8 still gives well-formed UTF-8 for a set it cannot open.
  EXPECT_EQ(util::ToUtf8("klingon", std::string("a\xFF")), "a\xEF\xBF\xBD");
}

TEST(Charset, NamesOfCollations) {
  EXPECT_EQ(util::CharsetOfCollation("gbk_chinese_ci"), "gbk");
  EXPECT_EQ(util::CharsetOfCollation("utf8mb4_0900_ai_ci"), "utf8mb4");
  EXPECT_EQ(util::CharsetOfCollation("UTF8"), "utf8mb3");
  EXPECT_EQ(util::CharsetOfCollation("latin1"), "latin1");
}

}  // namespace
