/*
 * Checks how a column's value in a row image is matched against the same column read back by a
 * query. The first test compares pairs of values through their fingerprints. The second takes a
 * row before and after an update, offers each column to a check, and asks that check whether
 * values read back show the change. A column with nothing noted accepts whatever is read.
 */
#include "lib/forumkit/change_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/forumkit/analysis.h"

namespace {

using forumkit::Fingerprint;
using util::Bytes;
using util::Value;

// A row image and a query result of the same column compare by what both
// sides agree on, whatever the kinds they give it.
TEST(Fingerprint, ComparesWhatImagesAndResultsAgreeOn) {
  struct Case {
    const char* name;
    Value image, read;
    bool same;
  };
  // The row with -1 guards the sign: widened to 64 bits, int8_t{-1} has the same bits as
  // UINT64_MAX, so a fingerprint of the bits alone would call them equal.
  const std::vector<Case> cases = {
      {"integers of other widths", uint32_t{5}, int64_t{5}, true},
      {"signed and unsigned alike", int8_t{5}, uint16_t{5}, true},
      {"other values", uint32_t{5}, uint32_t{6}, false},
      {"a negative value and its bits unsigned", int8_t{-1}, uint64_t{UINT64_MAX}, false},
      {"negative values of other widths", int8_t{-3}, int64_t{-3}, true},
      {"text as text and bytes", std::string("Hello"), Bytes{"Hello"}, true},
      {"other text", std::string("Hello"), std::string("Hallo"), false},
      {"text and an integer", std::string("5"), int32_t{5}, false},
      {"NULL and NULL", util::Absent{}, util::Absent{}, true},
      {"NULL and 0", util::Absent{}, int32_t{0}, false},
      {"NULL and empty text", util::Absent{}, std::string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Fingerprint::Of(c.image), b = Fingerprint::Of(c.read);
    // Of may return nothing, and both results are dereferenced next, so a value without a
    // fingerprint has to end the test here.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, c.same);
  }
  // Floating-point values are not compared: the two sides need not round alike.
  EXPECT_FALSE(Fingerprint::Of(1.5));
  EXPECT_FALSE(Fingerprint::Of(1.5f));
  EXPECT_EQ(Fingerprint::Of(int16_t{-7}), Fingerprint::Integer(int64_t{-7}));
  EXPECT_EQ(Fingerprint::Of(Bytes{"x"}), Fingerprint::Text("x"));
}

// An update's images note the columns it changed, as the completion reads
// them back: text as UTF-8 (a TEXT column's bytes from its character set),
// and nothing where the character set is not known.
TEST(ChangeCheck, NotesWhatTheChangeAlteredAsItIsReadBack) {
  const std::vector<forumkit::Column> rule = {{"id", 0}, {"name", 1}, {"body", 2}, {"score", 3}};
  const std::vector<size_t> positions = {0, 1, 2, 3};
  const util::Row before = {uint32_t{1}, std::string("old"), Bytes{"\xC4\xE3\xBA\xC3"}, 1.5};
  struct Case {
    const char* name;
    util::Row after;
    std::vector<std::string> charsets;
    // Pairs in shows must be accepted and those in does_not_show refused. An unchanged column
    // accepts even a value neither image held, such as 99 for id.
    std::vector<std::pair<int, Value>> shows, does_not_show;  // (column, read back)
    // True when no column may be noted; the check's table is then expected to be -1.
    bool empty = false;
  };
  const std::vector<Case> cases = {
      {"a changed name", {uint32_t{1}, std::string("new"), Bytes{"\xC4\xE3\xBA\xC3"}, 1.5}, {"", "utf8mb4", "gbk", ""},
       {{1, std::string("new")}, {2, std::string("anything: not changed")}, {0, uint64_t{99}}},
       {{1, std::string("old")}}},
      {"a changed gbk text reads back as UTF-8", {uint32_t{1}, std::string("old"), Bytes{"\xCA\xC0\xBD\xE7"}, 1.5},
       {"", "utf8mb4", "gbk_chinese_ci", ""},
       {{2, std::string("世界")}},
       {{2, std::string("你好")}, {2, std::string("\xCA\xC0\xBD\xE7")}}},
      {"a changed UTF-8 text as its bytes", {uint32_t{1}, std::string("old"), Bytes{"new body"}, 1.5},
       {"", "utf8mb4", "utf8mb3", ""}, {{2, std::string("new body")}}, {{2, std::string("\xC4\xE3\xBA\xC3")}}},
      {"text of an unknown character set is left out", {uint32_t{1}, std::string("new"), Bytes{"x"}, 1.5},
       {}, {{1, std::string("old")}, {2, std::string("y")}}, {}, true},
      {"a changed floating-point value is left out", {uint32_t{1}, std::string("old"), Bytes{"\xC4\xE3\xBA\xC3"}, 2.5},
       {"", "utf8mb4", "gbk", ""}, {{3, 1.5}}, {}, true},
      {"nothing the completion reads changed", before, {"", "utf8mb4", "gbk", ""}, {{1, std::string("x")}}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both images get the same character sets, so a difference between o and n comes from the row
    // values alone.
    const forumkit::RowFields o(before, rule, positions, true, c.charsets), n(c.after, rule, positions, true, c.charsets);
    forumkit::ChangeCheck check;
    // Every column is offered, changed or not, and NoteChange decides what to keep. When score
    // goes from 1.5 to 2.5 it keeps nothing, so the check stays empty and the old 1.5 still shows.
    for (size_t i = 0; i < rule.size(); ++i) forumkit::NoteChange(check, 7, i, o, n);
    EXPECT_EQ(check.empty(), c.empty);
    EXPECT_EQ(check.table(), c.empty ? -1 : 7);
    for (const auto& [column, read] : c.shows) EXPECT_TRUE(check.Shows(column, read)) << column;
    for (const auto& [column, read] : c.does_not_show) EXPECT_FALSE(check.Shows(column, read)) << column;
  }
}

}  // namespace
