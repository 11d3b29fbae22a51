/*
 * Feeds row images of two forum tables to PHPWindEventHandler::Analysis and compares the records
 * it returns with expected text. Small helpers build rows in the reference column order, and
 * single cases then add, replace or drop values; one handler serves all the cases in turn. The
 * records of a case are joined into one string, so that a single comparison covers their number,
 * order and content. Events that must fail are matched by a piece of the error message. Each
 * record also goes through LoadRowData, which must leave it as it was.
 */
#include "lib/phpwind/phpwind.h"

#include <gtest/gtest.h>

#include "lib/forumkit/json.h"
#include "lib/forumkit/record.h"

namespace {

using util::Row;

// A pw_members row image: uid, username, then the other columns.
Row Member(uint32_t uid, std::string name) {
  // The uid is a uint32_t here, and cases that need another type build their row by hand. Those
  // rows have just two values, which is enough for a member event.
  Row r{uid, std::move(name), std::string("pw"), std::string(""), std::string("a@b.c"), int8_t{-1}};
  return r;
}

// A pw_threads row image with tid at 0 and ifcheck at 9.
Row Thread(uint32_t tid, int8_t ifcheck, std::string subject = "s") {
  // `ifcheck` must stay the tenth value, index 9: the cases without column names rely on that
  // position, and the helpers below replace or insert at it.
  return Row{tid, uint16_t{2}, int8_t{0}, std::string(""), std::string("au"), uint32_t{1},
             std::move(subject), std::string(""), std::string(""), ifcheck, int16_t{0}};
}

// `row` with the values at `a` and `b` replaced.
Row With(Row row, size_t a, util::Value va, size_t b, util::Value vb) {
  // at() throws on an index outside the row, so a wrong position in a case cannot pass silently.
  // The row is taken by value and the caller's copy stays as it was.
  row.at(a) = std::move(va);
  row.at(b) = std::move(vb);
  return row;
}
Row With(Row row, size_t a, util::Value va) {
  row.at(a) = std::move(va);
  return row;
}

// An insert or delete event gives one record per row, while update rows come in before/after
// pairs. Four update rows therefore give two records: alice to alicia is replicated with the new
// name, and bob to bob gives a record with the flag false and the uid alone.
TEST(PHPWindTest, Analysis) {
  struct Case {
    const char* name;
    const char* table;
    const char* action;
    std::vector<Row> rows;
    // The word "none" stands for an event that is ignored: it must succeed and return no records.
    std::string want;  // per record, one line: source, replicate flag, JSON; or an error substring
    bool error = false;
    std::vector<std::string> columns = {};  // the rows' column names; none: the reference layout
  };
  // The reference columns with a plugin's column added after the first, and
  // the rows that go with them.
  const std::vector<std::string> kMemberNames = {"uid", "plugin_flag", "username", "password"};
  // The added column sits at index 9 and moves `ifcheck` to 10. The list stops at `ifcheck`
  // although the rows have one more value, so fewer names than values must be accepted.
  const std::vector<std::string> kThreadNames = {"tid",     "fid",      "icon", "titlefont", "author", "authorid",
                                                 "subject", "toolinfo", "toolfield", "plugin_score", "ifcheck"};
  // The -5 lands exactly where a lookup by position would read. For a member at index 1 it would
  // be taken for the username; for a thread at index 9 it is the same in both images, and the
  // change of `ifcheck` would go unnoticed.
  auto added = [](Row r, size_t at) {
    r.insert(r.begin() + static_cast<std::ptrdiff_t>(at), util::Value(int32_t{-5}));
    return r;
  };
  const std::string M = "bbs.pw_members", T = "bbs.pw_threads";
  // For threads, `ifcheck` decides. An insert is replicated with 1 and not with 0, and a deletion
  // is replicated either way. An update whose `ifcheck` changes to 1 stays an update, while 1 to 0
  // or 2 to 3 becomes a delete; with no change the flag is false. Column names win over position:
  // the dropped column is an error although the row still has a value at index 9. A username held
  // as bytes fails an insert but not a delete, whose record carries the uid alone.
  const std::vector<Case> cases = {
      {"member insert", "bbs.pw_members", "insert", {Member(7, "alice")},
       "user true [{\"id\":null,\"action\":\"insert\",\"body\":{\"uid\":7,\"username\":\"alice\"}}]"},
      {"three member rows give three records", "bbs.pw_members", "insert",
       {Member(7, "alice"), Member(8, "bob"), Member(9, "carol")},
       "user true [{\"id\":null,\"action\":\"insert\",\"body\":{\"uid\":7,\"username\":\"alice\"}}]\n"
       "user true [{\"id\":null,\"action\":\"insert\",\"body\":{\"uid\":8,\"username\":\"bob\"}}]\n"
       "user true [{\"id\":null,\"action\":\"insert\",\"body\":{\"uid\":9,\"username\":\"carol\"}}]"},
      {"two member deletions", "bbs.pw_members", "delete", {Member(7, "alice"), Member(8, "bob")},
       "user true [{\"id\":null,\"action\":\"delete\",\"body\":{\"uid\":7}}]\n"
       "user true [{\"id\":null,\"action\":\"delete\",\"body\":{\"uid\":8}}]"},
      {"two renames in one statement", "bbs.pw_members", "update",
       {Member(7, "alice"), Member(7, "alicia"), Member(8, "bob"), Member(8, "bob")},
       "user true [{\"id\":null,\"action\":\"update\",\"body\":{\"uid\":7,\"username\":\"alicia\"}}]\n"
       "user false [{\"id\":null,\"action\":\"update\",\"body\":{\"uid\":8}}]"},
      {"hiding three threads", "bbs.pw_threads", "update",
       {Thread(3, 1), Thread(3, 0), Thread(4, 1), Thread(4, 0), Thread(5, 1), Thread(5, 0)},
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":3}}]\n"
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":4}}]\n"
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":5}}]"},
      {"two thread inserts", "bbs.pw_threads", "insert", {Thread(3, 1), Thread(4, 0)},
       "thread true [{\"id\":null,\"action\":\"insert\",\"body\":{\"tid\":3}}]\n"
       "thread false [{\"id\":null,\"action\":\"insert\",\"body\":{\"tid\":4}}]"},
      {"two thread deletions", "bbs.pw_threads", "delete", {Thread(3, 1), Thread(4, 0)},
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":3}}]\n"
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":4}}]"},
      // A plugin's column in the middle and widened integer columns.
      {"member insert with an added column", "bbs.pw_members", "insert",
       {added(Member(7, "alice"), 1)},
       "user true [{\"id\":null,\"action\":\"insert\",\"body\":{\"uid\":7,\"username\":\"alice\"}}]",
       false, kMemberNames},
      {"member rename with an added column", "bbs.pw_members", "update",
       {added(Member(7, "alice"), 1), added(Member(7, "alicia"), 1)},
       "user true [{\"id\":null,\"action\":\"update\",\"body\":{\"uid\":7,\"username\":\"alicia\"}}]",
       false, kMemberNames},
      {"thread hidden with an added column", "bbs.pw_threads", "update",
       {added(Thread(3, 1), 9), added(Thread(3, 0), 9)},
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":3}}]", false, kThreadNames},
      {"widened tid and ifcheck", "bbs.pw_threads", "update",
       {With(Thread(3, 1), 0, uint64_t{3}, 9, int16_t{1}), With(Thread(3, 1), 0, uint64_t{3}, 9, int16_t{0})},
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":3}}]"},
      {"ifcheck column dropped", "bbs.pw_threads", "insert", {Thread(3, 1)}, "the table has no column \"ifcheck\"",
       true, {"tid", "fid"}},
      {"ifcheck no longer an integer", "bbs.pw_threads", "insert", {With(Thread(3, 1), 9, std::string("1"))},
       "column 9 holds text, expected an integer", true},
      {"member delete", "bbs.pw_members", "delete", {Member(7, "alice")},
       "user true [{\"id\":null,\"action\":\"delete\",\"body\":{\"uid\":7}}]"},
      {"member rename", "bbs.pw_members", "update", {Member(7, "alice"), Member(7, "alicia")},
       "user true [{\"id\":null,\"action\":\"update\",\"body\":{\"uid\":7,\"username\":\"alicia\"}}]"},
      {"member other column", "bbs.pw_members", "update", {Member(7, "alice"), Member(7, "alice")},
       "user false [{\"id\":null,\"action\":\"update\",\"body\":{\"uid\":7}}]"},
      {"thread insert shown", "bbs.pw_threads", "insert", {Thread(3, 1)},
       "thread true [{\"id\":null,\"action\":\"insert\",\"body\":{\"tid\":3}}]"},
      {"thread insert hidden", "bbs.pw_threads", "insert", {Thread(3, 0)},
       "thread false [{\"id\":null,\"action\":\"insert\",\"body\":{\"tid\":3}}]"},
      {"thread delete", "bbs.pw_threads", "delete", {Thread(3, 0)},
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":3}}]"},
      {"ifcheck 0 to 1", "bbs.pw_threads", "update", {Thread(3, 0), Thread(3, 1)},
       "thread true [{\"id\":null,\"action\":\"update\",\"body\":{\"tid\":3}}]"},
      {"ifcheck 1 to 0", "bbs.pw_threads", "update", {Thread(3, 1), Thread(3, 0)},
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":3}}]"},
      {"ifcheck 2 to 3", "bbs.pw_threads", "update", {Thread(3, 2), Thread(3, 3)},
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":3}}]"},
      {"ifcheck same, subject changed", "bbs.pw_threads", "update", {Thread(3, 1, "a"), Thread(3, 1, "b")},
       "thread false [{\"id\":null,\"action\":\"update\",\"body\":{\"tid\":3}}]"},
      {"posts table", "bbs.pw_posts", "insert", {Member(7, "x")}, "none"},
      {"other database", "other.pw_members", "insert", {Member(7, "x")}, "none"},
      {"schema case differs", "BBS.pw_members", "insert", {Member(7, "x")}, "none"},
      {"unknown action", "bbs.pw_members", "truncate", {Member(7, "x")}, "none"},
      {"no rows", "bbs.pw_members", "insert", {}, "event without rows", true},
      {"update without after image", "bbs.pw_threads", "update", {Thread(3, 1)}, "before/after pair", true},
      {"short thread row", "bbs.pw_threads", "insert", {Row{uint32_t{3}}}, "row has 1 columns, column 9", true},
      {"signed uid", "bbs.pw_members", "insert", {Row{int32_t{7}, std::string("x")}},
       "user true [{\"id\":null,\"action\":\"insert\",\"body\":{\"uid\":7,\"username\":\"x\"}}]"},
      {"username as bytes", "bbs.pw_members", "delete", {Row{uint32_t{7}, util::Bytes{"x"}}},
       "user true [{\"id\":null,\"action\":\"delete\",\"body\":{\"uid\":7}}]"},
      {"username as bytes on insert", "bbs.pw_members", "insert", {Row{uint32_t{7}, util::Bytes{"x"}}},
       "column 1 holds bytes, expected text", true},
  };
  // Database and prefix are joined into full names such as "bbs.pw_members". Matching is exact, so
  // another database, or "BBS" in capitals, is ignored.
  phpwind::PHPWindEventHandler h("bbs", "pw_");
  EXPECT_EQ(h.memberTableName(), M);
  EXPECT_EQ(h.threadTableName(), T);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty column list makes the handler use its built-in positions; otherwise the columns are
    // found by name.
    auto got = h.Analysis(c.table, c.action, c.columns, c.rows);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
      // A failed result holds no records, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // An unknown table or action is no error, unlike an event without rows, which fails.
    if (c.want == "none") {
      EXPECT_TRUE(got->empty());
      continue;
    }
    std::string lines;
    for (auto& r : *got) {
      // A span of length one encodes each record by itself, which is why every expected line is a
      // JSON array with a single element.
      auto json = forumkit::EncodeRecords(std::span<const forumkit::HandledResp>(&r, 1));
      ASSERT_TRUE(json.has_value());
      // The newline goes between records and not after the last, as in the expected strings.
      if (!lines.empty()) lines += '\n';
      lines += r.DataSource + (r.Replicate ? " true " : " false ") + *json;
      // LoadRowData hands back the same record unchanged.
      forumkit::HandledResp copy = r;
      // The copy is taken before this call, so that a change made to `r` in place would show in
      // the comparison.
      EXPECT_TRUE(h.LoadRowData(r, {}).has_value());
      EXPECT_EQ(r, copy);
    }
    EXPECT_EQ(lines, c.want);
  }
}

}  // namespace
