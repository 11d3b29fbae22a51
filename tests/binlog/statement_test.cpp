// Which table a statement-format write changes, as read from the query text
// of a binlog QUERY event.
#include "lib/binlog/statement.h"

#include <gtest/gtest.h>

namespace {

// Each query runs with "forum" as the current database, so an unqualified name comes back as
// forum.<table>, while other.pw_members keeps its own. Quotes are gone from the result:
// `odd``name`.`t` gives odd`name.t.
TEST(StatementTest, TargetOfAWrite) {
  struct Case {
    const char* query;
    const char* want;  // "" for no target
  };
  const Case cases[] = {
      {"INSERT INTO pw_members (uid) VALUES (1)", "forum.pw_members"},
      {"insert into pw_members values (1)", "forum.pw_members"},
      {"INSERT pw_members VALUES (1)", "forum.pw_members"},
      {"INSERT LOW_PRIORITY IGNORE INTO other.pw_members VALUES (1)", "other.pw_members"},
      {"REPLACE DELAYED INTO `pw members` VALUES (1)", "forum.pw members"},
      {"INSERT INTO `odd``name`.`t` VALUES (1)", "odd`name.t"},
      {"UPDATE LOW_PRIORITY IGNORE pw_threads SET x = 1", "forum.pw_threads"},
      {"UPDATE other . pw_threads SET x = 1", "other.pw_threads"},
      {"DELETE FROM pw_posts WHERE pid = 1", "forum.pw_posts"},
      {"DELETE QUICK IGNORE FROM forum2.pw_posts", "forum2.pw_posts"},
      {"/* a comment */ INSERT /* another */ INTO pw_members VALUES (1)", "forum.pw_members"},
      {"# to the end of the line\nINSERT INTO pw_members VALUES (1)", "forum.pw_members"},
      {"-- to the end of the line\n  UPDATE pw_members SET a = 1", "forum.pw_members"},
      {"\t\n INSERT INTO pw_成员 VALUES (1)", "forum.pw_成员"},
      // Not writes, or nothing to name.
      {"BEGIN", ""},
      {"ALTER TABLE pw_members ADD COLUMN x INT", ""},
      {"SELECT * FROM pw_members", ""},
      {"INSERT INTO", ""},
      {"INSERT INTO other.", ""},
      {"", ""},
      {"/* unterminated", ""},
  };
  for (const Case& c : cases) {
    // Puts the query in the failure message, since all cases share one assertion.
    SCOPED_TRACE(c.query);
    EXPECT_EQ(binlog::StatementTarget(c.query, "forum"), c.want);
  }
}

// One reader moves through the text, so every check starts where the one before stopped and their
// order matters.
TEST(StatementTest, ReaderWordsAndNames) {
  binlog::StatementReader r("alter /* x */ TABLE `a``b` . c ADD");
  EXPECT_EQ(r.Word(), "ALTER");
  // TABLE is consumed although it is listed first and ONLINE is absent; the quoted name stays
  // unread for Name().
  EXPECT_EQ(r.SkipWords({"TABLE", "ONLINE"}), "");
  EXPECT_EQ(r.Name(), "a`b");
  EXPECT_TRUE(r.Take('.'));
  // A failed Take consumes nothing: c is still there for the next call.
  EXPECT_FALSE(r.Take('.'));
  EXPECT_EQ(r.Name(), "c");
  EXPECT_EQ(r.Word(), "ADD");
  // At the end of the text Word and Name both give an empty string, even when called again.
  EXPECT_EQ(r.Word(), "");
  EXPECT_EQ(r.Name(), "");
}

}  // namespace
