// The PHPWind cases of the adapter table: row events of the PHPWind tables
// and the records they give from the event's values alone (the adapter reads
// no database, so these run without a server).
#include "lib/phpwind/phpwind.h"
#include "tests/layouts/adapters.h"

namespace adapters {
namespace {

using fixtures::Added;
using util::Row;

// A pw_members row image: uid, username, then the other columns.
Row Member(uint32_t uid, std::string name) {
  // The expected records draw on uid at 0 and username at 1 alone; the other four values fill out
  // the row. Text is wrapped in std::string because the adapter checks a value's type as well as
  // its contents: the same name held as util::Bytes makes an insert fail with "column 1 holds
  // bytes, expected text", while a delete, which reports just the uid, still succeeds. Two equal
  // images, such as Member(7, "alice") twice, form an update flagged false whose body leaves the
  // username out.
  Row r{uid, std::move(name), std::string("pw"), std::string(""), std::string("a@b.c"), int8_t{-1}};
  return r;
}

// A pw_threads row image with tid at 0 and ifcheck at 9.
Row Thread(uint32_t tid, int8_t ifcheck, std::string subject = "s") {
  // Eleven values: subject lands at 6 and ifcheck at 9, and the cases that address a column by
  // number depend on that order. ifcheck decides what a thread event becomes. An insert is flagged
  // true with 1 and false with 0. An update from 0 to 1 stays an update flagged true, but 1 to 0
  // and also 2 to 3 turn into a delete. An unchanged ifcheck gives an update flagged false, even
  // when the subject goes from "a" to "b".
  return Row{tid, uint16_t{2}, int8_t{0}, std::string(""), std::string("au"), uint32_t{1},
             std::move(subject), std::string(""), std::string(""), ifcheck, int16_t{0}};
}

// `row` with the values at `a` and `b` replaced.
Row With(Row row, size_t a, util::Value va, size_t b, util::Value vb) {
  // The row is a by-value copy, so the caller's image stays as it was. The new value brings its
  // own type with it: replacing 0 with uint64_t{3} and 9 with int16_t{1} gives the same thread in
  // wider columns. If both indexes were equal, the second value would win.
  row.at(a) = std::move(va);
  row.at(b) = std::move(vb);
  return row;
}
// One-column form, used to put the text "1" where ifcheck belongs. Its digits would read as 1, yet
// the case expects the type error for column 9, so text is not converted.
Row With(Row row, size_t a, util::Value va) {
  row.at(a) = std::move(va);
  return row;
}

// Gives the names the adapter reports for itself, to be compared with want_table_names. The order,
// members before threads, has to match that list.
std::vector<std::string> TableNames(const forumkit::ForumEventHandler& adapter) {
  const auto* h = dynamic_cast<const phpwind::PHPWindEventHandler*>(&adapter);
  // The pointer form of dynamic_cast yields null for another adapter type instead of throwing. The
  // one-element answer cannot equal the two expected names, so a wrong adapter shows up as a
  // failed comparison that carries this text.
  if (!h) return {"not a PHPWindEventHandler"};
  return {h->memberTableName(), h->threadTableName()};
}

}  // namespace

// Each event lists its label, its schema.table source, the action, the row images and the expected
// text, then optionally a time zone and the table's column names. Update rows come in before/after
// pairs, so four images give two records, one per line and in row order. An empty expectation
// means that the event is passed over, as with another table, another schema or an unknown action;
// text starting with "error: " means that the event is refused as a whole.
LayoutCases PhpwindCases(const Forum& forum) {
  // The reference columns with a plugin's column added after the first, and
  // the rows that go with them.
  const std::vector<std::string> kMemberNames = {"uid", "plugin_flag", "username", "password"};
  // plugin_score takes position 9 and pushes ifcheck to 10, in step with Added(..., 9) in the
  // events. The names let the adapter find ifcheck after such a shift, and a list without it,
  // {"tid", "fid"}, is an error. Cases that give no names fall back on position 9, as the message
  // for the one-column row shows.
  const std::vector<std::string> kThreadNames = {"tid",     "fid",      "icon", "titlefont", "author", "authorid",
                                                 "subject", "toolinfo", "toolfield", "plugin_score", "ifcheck"};
  const std::string M = forum.db + ".pw_members", T = forum.db + ".pw_threads";
  LayoutCases c;
  // tarnwick_cases.cpp has a function of the same name in the same outer namespace; the unnamed
  // namespaces keep the two apart, and each table stores its own.
  c.table_names = TableNames;
  c.want_table_names = {M, T};
  // The expected bodies hold nothing beyond the uid, username or tid of the row images, so loading
  // has nothing to add to them. The Tarnwick table leaves this unset, as its bodies contain text
  // that is absent from the rows.
  c.load_keeps_records = true;
  // Per record, one line: source, replicate flag, JSON.
  c.events = {
      {"member insert", M, "insert", {Member(7, "alice")},
       "user true [{\"id\":null,\"action\":\"insert\",\"body\":{\"uid\":7,\"username\":\"alice\"}}]"},
      {"three member rows give three records", M, "insert",
       {Member(7, "alice"), Member(8, "bob"), Member(9, "carol")},
       "user true [{\"id\":null,\"action\":\"insert\",\"body\":{\"uid\":7,\"username\":\"alice\"}}]\n"
       "user true [{\"id\":null,\"action\":\"insert\",\"body\":{\"uid\":8,\"username\":\"bob\"}}]\n"
       "user true [{\"id\":null,\"action\":\"insert\",\"body\":{\"uid\":9,\"username\":\"carol\"}}]"},
      {"two member deletions", M, "delete", {Member(7, "alice"), Member(8, "bob")},
       "user true [{\"id\":null,\"action\":\"delete\",\"body\":{\"uid\":7}}]\n"
       "user true [{\"id\":null,\"action\":\"delete\",\"body\":{\"uid\":8}}]"},
      {"two renames in one statement", M, "update",
       {Member(7, "alice"), Member(7, "alicia"), Member(8, "bob"), Member(8, "bob")},
       "user true [{\"id\":null,\"action\":\"update\",\"body\":{\"uid\":7,\"username\":\"alicia\"}}]\n"
       "user false [{\"id\":null,\"action\":\"update\",\"body\":{\"uid\":8}}]"},
      {"hiding three threads", T, "update",
       {Thread(3, 1), Thread(3, 0), Thread(4, 1), Thread(4, 0), Thread(5, 1), Thread(5, 0)},
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":3}}]\n"
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":4}}]\n"
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":5}}]"},
      {"two thread inserts", T, "insert", {Thread(3, 1), Thread(4, 0)},
       "thread true [{\"id\":null,\"action\":\"insert\",\"body\":{\"tid\":3}}]\n"
       "thread false [{\"id\":null,\"action\":\"insert\",\"body\":{\"tid\":4}}]"},
      {"two thread deletions", T, "delete", {Thread(3, 1), Thread(4, 0)},
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":3}}]\n"
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":4}}]"},
      // A plugin's column in the middle and widened integer columns.
      {"member insert with an added column", M, "insert",
       {Added(Member(7, "alice"), 1)},
       "user true [{\"id\":null,\"action\":\"insert\",\"body\":{\"uid\":7,\"username\":\"alice\"}}]",
       "UTC", kMemberNames},
      {"member rename with an added column", M, "update",
       {Added(Member(7, "alice"), 1), Added(Member(7, "alicia"), 1)},
       "user true [{\"id\":null,\"action\":\"update\",\"body\":{\"uid\":7,\"username\":\"alicia\"}}]",
       "UTC", kMemberNames},
      {"thread hidden with an added column", T, "update",
       {Added(Thread(3, 1), 9), Added(Thread(3, 0), 9)},
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":3}}]", "UTC", kThreadNames},
      {"widened tid and ifcheck", T, "update",
       {With(Thread(3, 1), 0, uint64_t{3}, 9, int16_t{1}), With(Thread(3, 1), 0, uint64_t{3}, 9, int16_t{0})},
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":3}}]"},
      {"ifcheck column dropped", T, "insert", {Thread(3, 1)}, "error: the table has no column \"ifcheck\"",
       "UTC", {"tid", "fid"}},
      {"ifcheck no longer an integer", T, "insert", {With(Thread(3, 1), 9, std::string("1"))},
       "error: column 9 holds text, expected an integer"},
      {"member delete", M, "delete", {Member(7, "alice")},
       "user true [{\"id\":null,\"action\":\"delete\",\"body\":{\"uid\":7}}]"},
      {"member rename", M, "update", {Member(7, "alice"), Member(7, "alicia")},
       "user true [{\"id\":null,\"action\":\"update\",\"body\":{\"uid\":7,\"username\":\"alicia\"}}]"},
      {"member other column", M, "update", {Member(7, "alice"), Member(7, "alice")},
       "user false [{\"id\":null,\"action\":\"update\",\"body\":{\"uid\":7}}]"},
      {"thread insert shown", T, "insert", {Thread(3, 1)},
       "thread true [{\"id\":null,\"action\":\"insert\",\"body\":{\"tid\":3}}]"},
      {"thread insert hidden", T, "insert", {Thread(3, 0)},
       "thread false [{\"id\":null,\"action\":\"insert\",\"body\":{\"tid\":3}}]"},
      {"thread delete", T, "delete", {Thread(3, 0)},
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":3}}]"},
      {"ifcheck 0 to 1", T, "update", {Thread(3, 0), Thread(3, 1)},
       "thread true [{\"id\":null,\"action\":\"update\",\"body\":{\"tid\":3}}]"},
      {"ifcheck 1 to 0", T, "update", {Thread(3, 1), Thread(3, 0)},
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":3}}]"},
      {"ifcheck 2 to 3", T, "update", {Thread(3, 2), Thread(3, 3)},
       "thread true [{\"id\":null,\"action\":\"delete\",\"body\":{\"tid\":3}}]"},
      {"ifcheck same, subject changed", T, "update", {Thread(3, 1, "a"), Thread(3, 1, "b")},
       "thread false [{\"id\":null,\"action\":\"update\",\"body\":{\"tid\":3}}]"},
      {"posts table", forum.db + ".pw_posts", "insert", {Member(7, "x")}, ""},
      {"other database", "other.pw_members", "insert", {Member(7, "x")}, ""},
      {"schema case differs", "BBS.pw_members", "insert", {Member(7, "x")}, ""},
      {"unknown action", M, "truncate", {Member(7, "x")}, ""},
      {"no rows", M, "insert", {}, "error: event without rows"},
      {"update without after image", T, "update", {Thread(3, 1)}, "error: update event without a before/after pair"},
      {"short thread row", T, "insert", {Row{uint32_t{3}}}, "error: row has 1 columns, column 9 is needed"},
      {"signed uid", M, "insert", {Row{int32_t{7}, std::string("x")}},
       "user true [{\"id\":null,\"action\":\"insert\",\"body\":{\"uid\":7,\"username\":\"x\"}}]"},
      {"username as bytes", M, "delete", {Row{uint32_t{7}, util::Bytes{"x"}}},
       "user true [{\"id\":null,\"action\":\"delete\",\"body\":{\"uid\":7}}]"},
      {"username as bytes on insert", M, "insert", {Row{uint32_t{7}, util::Bytes{"x"}}},
       "error: column 1 holds bytes, expected text"},
  };
  // No late-visible insert cases and no legacy character sets: nothing is read.
  return c;
}

}  // namespace adapters
