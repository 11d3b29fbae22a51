// The naming rule and the expansion of list parameters.
#include "lib/mysql/naming.h"

#include <gtest/gtest.h>

#include "lib/mysql/statement.h"

namespace {

// Names go through SnakeCase alone first, then through TableName, which applies the same rule
// behind a prefix.
TEST(DbNaming, SnakeCaseAndTableNames) {
  struct Case {
    const char* name;
    const char* column;
  };
  // A capital gets an underscore before it only when something precedes it: "CommonMember" gives
  // "common_member", but "A" gives "a" with no leading underscore. Names without inner capitals
  // are just lowered, and an empty name stays empty.
  const Case cases[] = {
      {"CommonMember", "common_member"},
      {"CommonMemberProfile", "common_member_profile"},
      {"Members", "members"},
      {"RecommendAdd", "recommend_add"},
      {"Posttableid", "posttableid"},
      {"Uid", "uid"},
      {"uid", "uid"},
      {"A", "a"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mysql::SnakeCase(c.name), c.column);
  }
  // The prefix goes in front as it stands, and an empty one adds nothing.
  EXPECT_EQ(mysql::TableName("pre_", "CommonMember"), "pre_common_member");
  EXPECT_EQ(mysql::TableName("pw_", "Members"), "pw_members");
  EXPECT_EQ(mysql::TableName("", "ForumThread"), "forum_thread");
  EXPECT_EQ(mysql::QuoteIdent("pre_x"), "`pre_x`");
  // A backtick inside a name is doubled, since a single one would end the quoted identifier early.
  EXPECT_EQ(mysql::QuoteIdent("a`b"), "`a``b`");
}

TEST(DbNaming, ExpandParams) {
  using mysql::Param;
  struct Case {
    const char* label;
    std::string sql;
    std::vector<Param> params;
    std::string want_sql;  // empty: used as it stands
    // Counts values after lists are flattened: a list of three plus one plain value gives 4, while
    // an empty list becomes NULL in the text and binds 0.
    size_t want_values;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain", "a=? and b=?", {1, 2}, "", 2, true},
      {"list", "tid in ? AND first=?", {Param::List({1, 2, 3}), 1}, "tid in (?, ?, ?) AND first=?", 4,
       true},
      {"empty list", "tid in ?", {Param::List({})}, "tid in (NULL)", 0, true},
      {"quoted marks skipped", "x='?' and y=\"?\" and `?`=? and z in ?", {7, Param::List({1})},
       "x='?' and y=\"?\" and `?`=? and z in (?)", 2, true},
      {"escaped quote in literal", "x='it\\'s ?' and y in ?", {Param::List({1, 2})},
       "x='it\\'s ?' and y in (?, ?)", 2, true},
      {"too few values", "a=? and b=?", {1}, "", 0, false},
      {"too many values", "a=?", {1, 2}, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string sql;
    std::vector<const util::Value*> values;
    auto st = mysql::ExpandParams(c.sql, c.params, sql, values);
    ASSERT_EQ(st.has_value(), c.ok);
    if (!c.ok) continue;
    // With no list to expand, the output string stays empty, so a caller must then run the
    // original SQL.
    EXPECT_EQ(sql, c.want_sql);
    EXPECT_EQ(values.size(), c.want_values);
  }
}

}  // namespace
