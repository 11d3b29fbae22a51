// Which table a statement-format write changes, as read from the query text
// of a binlog QUERY event.
#include "lib/binlog/statement.h"

#include <gtest/gtest.h>

namespace {

TEST(StatementTest, TargetOfAWrite) {
  struct Case {
    const char* query;
    const char* want;  // "" for no target
  };
  // A target needs a complete table name: "INSERT INTO other." has a schema and a dot but no
  // table, so it expects "" and not "other." or the default schema.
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
      {"/*!40000 INSERT INTO pw_members VALUES (1) */", "forum.pw_members"},  // run by the server
      {"/*M!100100 UPDATE */ `a`.`b` SET x = 1", "a.b"},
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
    // All cases share one EXPECT, so the trace is what names the failing query.
    SCOPED_TRACE(c.query);
    // "forum" is the default schema. It shows up in the result only where the query names no
    // schema itself: "UPDATE other . pw_threads" gives "other.pw_threads".
    EXPECT_EQ(binlog::StatementTarget(c.query, "forum"), c.want);
  }
}

// One reader moves through a single statement, so each expectation depends on the calls before it
// having consumed exactly their own tokens.
TEST(StatementTest, ReaderWordsAndNames) {
  binlog::StatementReader r("alter /* x */ TABLE `a``b` . c ADD");
  // Word returns upper case whatever the query's spelling, so callers can compare against
  // upper-case keywords.
  EXPECT_EQ(r.Word(), "ALTER");
  // TABLE is consumed; the result is "" because a quoted name follows, which is not a word and
  // stays for Name to read.
  EXPECT_EQ(r.SkipWords({"TABLE", "ONLINE"}), "");
  EXPECT_EQ(r.Name(), "a`b");
  EXPECT_TRUE(r.Take('.'));
  // A failed Take consumes nothing: the next Name still finds c.
  EXPECT_FALSE(r.Take('.'));
  EXPECT_EQ(r.Name(), "c");
  EXPECT_EQ(r.Word(), "ADD");
  // At the end of the text both readers return "", and asking again is allowed.
  EXPECT_EQ(r.Word(), "");
  EXPECT_EQ(r.Name(), "");
}

// Tokens as the statement readers see them: quoting, escapes (or not),
// comments, and executable comments, whose text counts.
TEST(StatementTest, LexerTokens) {
  struct Case {
    const char* query;
    // Whether a backslash escapes the next character in a string. With false, 'C:\' ends at the
    // quote right after the backslash.
    bool escapes;
    const char* want;  // each token as kind:text, space-separated
  };
  // "--" opens a comment only when whitespace follows, so "--h" gives two "-" tokens and the word
  // h.
  const Case cases[] = {
      {"ALTER t ADD `a``b` \"c\"\"d\" 'e''f\\'g'", true, "w:ALTER w:t w:ADD n:a`b n:c\"d s:e'f'g"},
      {"x 'C:\\' y", false, "w:x s:C:\\ w:y"},
      {"a/* b */c -- d\ne #f\ng --h", true, "w:a w:c w:e w:g p:- p:- w:h"},
      {"/*!50100 a */ b /*M!100100 c*/ d", true, "w:a w:b w:c w:d"},
      {"x.y(1,2);", true, "w:x p:. w:y p:( w:1 p:, w:2 p:) p:;"},
      {"'unterminated", true, "s:unterminated"},
      {"/* unterminated", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    binlog::SqlLexer lx(c.query, c.escapes);
    std::string got;
    // kEnd adds nothing to the result, so an unterminated comment yields an empty string.
    for (binlog::SqlToken t = lx.Next(); t.kind != binlog::SqlToken::kEnd; t = lx.Next()) {
      if (!got.empty()) got += " ";
      switch (t.kind) {
        case binlog::SqlToken::kWord: got += "w:" + std::string(t.raw); break;
        case binlog::SqlToken::kPunct: got += "p:" + std::string(t.raw); break;
        // Names and strings are compared by text, where doubled quotes and escapes are already
        // resolved: `a``b` reads a`b.
        case binlog::SqlToken::kName: got += "n:" + t.text; break;
        case binlog::SqlToken::kString: got += "s:" + t.text; break;
        case binlog::SqlToken::kEnd: break;
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
