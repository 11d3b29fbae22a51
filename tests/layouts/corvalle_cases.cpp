// The Corvalle cases of the adapter table: row events of the PHPWind-style
// tables and the records they give, completed from a real forum database.
// The site is set up with prefix cv_: events come from cv_ tables while
// enrichment reads the fixed pw_ tables.
#include "lib/corvalle/corvalle.h"
#include "tests/fixtures/phpwind8_images.h"
#include "tests/layouts/adapters.h"
#include "tests/layouts/pw_site_cases.h"

namespace adapters {
namespace {

using fixtures::Added;
using fixtures::AddedName;
using fixtures::Cut;
using fixtures::Sent;
using fixtures::Unsent;
using fixtures::With;
using fixtures::phpwind::Member;
using fixtures::phpwind::Thread;
using fixtures::phpwind::Tmsg;
using pwsite::kAlice;
using pwsite::kThread20;
using util::Bytes;

// Thread 21 as the fixture holds it, and a thread that is gone.
const std::string kThread21 =
    R"({"category_id":181,"content":null,"created_at":1615230400,"like_num":0,"primary_id":21,"reply_num":0,)"
    R"("status":3,"title":"Unlisted","type":1,"user_id":2,"view_num":0})";
// Expected body when the completion finds no row for a thread. The columns read from the row are
// null, while like_num, status and type still hold values, so the body has the same keys as a
// found thread's. primary_id is null too: in the deletion cases only the record's own key, such as
// "thread-30", still says which thread it was. Status 3 does not tell the two apart, since
// kThread21, an existing thread with ifcheck 0, has it as well.
const std::string kGoneThread =
    R"({"category_id":null,"content":null,"created_at":null,"like_num":0,"primary_id":null,"reply_num":null,)"
    R"("status":3,"title":null,"type":1,"user_id":null,"view_num":null})";

// Has to be a plain function, because LayoutCases::table_names is a bare function pointer. The
// cast is needed since the registry hands back the adapter as a ForumEventHandler, and the two
// getters are called on the concrete class. The order, members then threads, must match
// want_table_names, which is compared as a whole vector.
std::vector<std::string> TableNames(const forumkit::ForumEventHandler& adapter) {
  const auto* h = dynamic_cast<const corvalle::CorvalleEventHandler*>(&adapter);
  // An adapter of another class gives a text that equals no table name, so the comparison in
  // EventsToRecords fails and prints the reason instead of the test dereferencing null.
  if (!h) return {"not a CorvalleEventHandler"};
  return {h->memberTableName(), h->threadTableName()};
}

}  // namespace

// Reached through the corvalle row of Table(). Tests call it anew for each scratch database they
// load, because the schema name is built into the table names below. The forum must be loaded:
// some events take their column lists from Forum::ColumnNames, which fails the test without one.
// load_keeps_records stays false, since completion is expected to fill these records from the
// database.
LayoutCases CorvalleCases(const Forum& forum) {
  const std::string& db = forum.db;
  // The cv_ here must agree with the prefix of the corvalle row in Table(), which is what the
  // adapter is built with. The "configured prefix only" case below shows the result of a mismatch:
  // an event on pw_members gives no record.
  const std::string M = db + ".cv_members", T = db + ".cv_threads";
  LayoutCases c;
  // Ties the image helpers to the real schema: the value kinds of each image must equal those of
  // the loaded table. Otherwise the events below could pass with types the binlog client would not
  // deliver. The names carry no schema because the loaded forum looks them up itself.
  c.images = {{"pw_members", Member(1, "a")}, {"pw_threads", Thread(1, 2, "s", 1)}, {"pw_tmsgs", Tmsg(1, "t")}};
  c.table_names = TableNames;
  c.want_table_names = {M, T};
  const std::string bob = R"({"gender":1,"regdate":"1970-01-01","uid":2,"username":"bob"})";
  // A missing member still gets regdate "1970-01-01", the same date as bob's, so only the null uid
  // and username mark the row as gone.
  const std::string kGoneMember = R"({"gender":null,"regdate":"1970-01-01","uid":null,"username":null})";
  // Update rows come in before/after pairs, so four rows give two records. An empty expectation
  // means no record, and one starting with "error:" means the event is refused. Trailing fields
  // are the time zone and the column names. In the images ifcheck is column 9: Cut to 9 leaves
  // columns 0 to 8, hence "column 9 is needed". A column added at position 3 moves ifcheck to 10,
  // so it must be found by name. CST-8 is POSIX notation for eight hours ahead of UTC.
  c.events = {
      // Members: regdate is int(10) unsigned, read as the registration time.
      {"member insert", M, "insert", {Member(1, "alice", 2)}, Sent("user", "1", "create", kAlice)},
      {"three member rows give three records", M, "insert",
       {Member(1, "alice", 2), Member(2, "bob"), Member(3, "c")},
       Sent("user", "1", "create", kAlice) + "\n" + Sent("user", "2", "create", bob) + "\n" +
           Sent("user", "3", "create", R"({"gender":null,"regdate":"1970-01-01","uid":null,"username":null})")},
      {"two renames in one statement", M, "update",
       {Member(1, "alyce", 2), Member(1, "alice", 2), Member(2, "bobby", 1), Member(2, "bob", 1)},
       Sent("user", "1", "update", kAlice) + "\n" + Sent("user", "2", "update", bob)},
      {"two member deletions", M, "delete", {Member(9, "gone"), Member(8, "went")},
       Sent("user", "9", "delete", kGoneMember) + "\n" + Sent("user", "8", "delete", kGoneMember)},
      {"rename with an added column", M, "update", {Added(Member(1, "alyce", 2), 1), Added(Member(1, "alice", 2), 1)},
       Sent("user", "1", "update", kAlice), "UTC", AddedName(forum.ColumnNames("pw_members"), 1)},
      {"username column dropped", M, "insert", {Member(1, "alice", 2)},
       "error: the table has no column \"username\"", "UTC", {"uid", "email", "gender"}},
      {"member rename", M, "update", {Member(1, "alyce", 2), Member(1, "alice", 2)},
       Sent("user", "1", "update", kAlice)},
      {"gender change", M, "update", {Member(1, "alice", 1), Member(1, "alice", 2)},
       Sent("user", "1", "update", kAlice)},
      {"regdate follows the host's zone", M, "update", {Member(1, "alyce", 2), Member(1, "alice", 2)},
       Sent("user", "1", "update", R"({"gender":2,"regdate":"2021-03-09","uid":1,"username":"alice"})"), "CST-8"},
      {"registered at Unix time 0", M, "update", {Member(2, "bob", 0), Member(2, "bob", 1)},
       Sent("user", "2", "update", R"({"gender":1,"regdate":"1970-01-01","uid":2,"username":"bob"})")},
      {"other member columns only", M, "update", {Member(1, "alice", 2, 0), Member(1, "alice", 2)},
       Unsent("user", "1", "update", R"({"gender":2,"uid":1,"username":"alice"})")},
      {"member deletion", M, "delete", {Member(9, "gone")},
       Sent("user", "9", "delete", R"({"gender":null,"regdate":"1970-01-01","uid":null,"username":null})")},
      // Threads: created in a board other than 0 and 444 with ifcheck 1.
      {"thread insert shown", T, "insert", {Thread(20, 247, "Listed <b>", 1)},
       Sent("content", R"("thread-20")", "create", kThread20)},
      {"thread insert in board 444", T, "insert", {Thread(20, 444, "s", 1)},
       Unsent("content", "20", "create")},
      {"thread insert in board 0", T, "insert", {Thread(20, 0, "s", 1)},
       Unsent("content", "20", "create")},
      {"thread insert awaiting moderation", T, "insert", {Thread(21, 181, "Unlisted", 0)},
       Unsent("content", "21", "create")},
      {"ifcheck 0 to 1", T, "update", {Thread(20, 247, "Listed <b>", 0), Thread(20, 247, "Listed <b>", 1)},
       Sent("content", R"("thread-20")", "update", kThread20)},
      {"ifcheck 1 to 0 sends the full body", T, "update",
       {Thread(21, 181, "Unlisted", 1), Thread(21, 181, "Unlisted", 0)},
       Sent("content", R"("thread-21")", "delete", kThread21)},
      {"ifcheck 2 to 0", T, "update", {Thread(21, 181, "Unlisted", 2), Thread(21, 181, "Unlisted", 0)},
       Sent("content", R"("thread-21")", "delete", kThread21)},
      {"move into board 444 is sent", T, "update", {Thread(20, 247, "Listed <b>", 1), Thread(20, 444, "Listed <b>", 1)},
       Sent("content", R"("thread-20")", "update", kThread20)},
      {"subject change", T, "update", {Thread(20, 247, "Old", 1), Thread(20, 247, "Listed <b>", 1)},
       Sent("content", R"("thread-20")", "update", kThread20)},
      {"view counter only", T, "update", {Thread(20, 247, "Listed <b>", 1, 8), Thread(20, 247, "Listed <b>", 1, 9)},
       Unsent("content", "20", "update")},
      {"thread deletion", T, "delete", {Thread(30, 247, "Gone", 1)},
       Sent("content", R"("thread-30")", "delete", kGoneThread)},
      {"two threads inserted", T, "insert", {Thread(20, 247, "Listed <b>", 1), Thread(21, 181, "Unlisted", 0)},
       Sent("content", R"("thread-20")", "create", kThread20) + "\n" + Unsent("content", "21", "create")},
      {"two threads hidden", T, "update",
       {Thread(20, 247, "Listed <b>", 1), Thread(20, 247, "Listed <b>", 0), Thread(21, 181, "Unlisted", 1),
        Thread(21, 181, "Unlisted", 0)},
       Sent("content", R"("thread-20")", "delete", kThread20) + "\n" +
           Sent("content", R"("thread-21")", "delete", kThread21)},
      {"two threads deleted", T, "delete", {Thread(30, 247, "Gone", 1), Thread(30, 247, "Gone", 1)},
       Sent("content", R"("thread-30")", "delete", kGoneThread) + "\n" +
           Sent("content", R"("thread-30")", "delete", kGoneThread)},
      {"thread hidden with an added column", T, "update",
       {Added(Thread(21, 181, "Unlisted", 1), 3), Added(Thread(21, 181, "Unlisted", 0), 3)},
       Sent("content", R"("thread-21")", "delete", kThread21), "UTC", AddedName(forum.ColumnNames("pw_threads"), 3)},
      {"widened tid and ifcheck", T, "update",
       {With(With(Thread(21, 181, "Unlisted", 1), 0, uint64_t{21}), 9, int16_t{1}),
        With(With(Thread(21, 181, "Unlisted", 1), 0, uint64_t{21}), 9, int16_t{0})},
       Sent("content", R"("thread-21")", "delete", kThread21)},
      {"ifcheck no longer an integer", T, "update",
       {Thread(21, 181, "Unlisted", 1), With(Thread(21, 181, "Unlisted", 1), 9, std::string("0"))},
       "error: column \"ifcheck\" holds text, expected an integer", "UTC", forum.ColumnNames("pw_threads")},
      // Tables and actions that are not the adapter's.
      {"thread text edit is not watched", db + ".cv_tmsgs", "update", {Tmsg(20, "a"), Tmsg(20, "b")}, ""},
      {"configured prefix only", db + ".pw_members", "insert", {Member(1, "alice")}, ""},
      {"other database", "other.cv_members", "insert", {Member(1, "alice")}, ""},
      {"action compared exactly", M, "INSERT", {Member(1, "alice")}, ""},
      // Events the adapter cannot read.
      {"no rows", M, "insert", {}, "error: event without rows"},
      {"update without after image", T, "update", {Thread(20, 247, "s", 1)},
       "error: update event without a before/after pair"},
      {"short thread row", T, "insert", {Cut(Thread(20, 247, "s", 1), 9)},
       "error: row has 9 columns, column 9 is needed"},
      {"username not text", M, "insert", {With(Member(1, "alice"), 1, Bytes{"alice"})},
       "error: column 1 holds bytes, expected text"},
      {"subject not text", T, "update", {Thread(20, 247, "s", 1), With(Thread(20, 247, "s", 1), 6, Bytes{"s"})},
       "error: column 6 holds bytes, expected text"},
  };
  // The events name cv_ tables but the SQL writes pw_ rows, because that is where the completion
  // looks. Id 900 must stay unused in the fixtures, or the row would be there before the event and
  // the insert would clash. A record built without the row has a null username or title, so the
  // expected part proves the wait worked.
  c.late_inserts = {
      {"member", db + ".cv_members", Member(900, "late"),
       "INSERT INTO pw_members (uid, username, gender, regdate) VALUES (900, 'late', 1, 1615230000)",
       R"("username":"late")"},
      {"thread", db + ".cv_threads", Thread(900, 247, "late", 1),
       "INSERT INTO pw_threads (tid, fid, subject, ifcheck, postdate) VALUES (900, 247, 'late', 1, 1615230000)",
       R"("title":"late")"},
  };
  // Each pair is the forum's character set and the connection's, and each runs on its own
  // database. The write function set here also converts the forum for the legacy variants of the
  // batch test, so it must handle kLatin1 too, although no pair lists it.
  c.legacy =
      pwsite::Legacy({{fixtures::kGbk, "gbk"}, {fixtures::kGbk, "utf8mb4"}, {fixtures::kBig5, "big5"}}, M, T);
  // The completion reads the pw_ tables: with that prefix the events are
  // of the rows it reads.
  const std::string PM = db + ".pw_members", PT = db + ".pw_threads";
  // Each expected part must differ from what the fixture row gives, or a read made before the
  // commit would pass. Thread 21 has status 3 until ifcheck becomes 1, then status 1; thread 20
  // moves from category 247 to 300. The comma closing the numeric parts stops "status":1 from
  // matching a longer number. The empty string before "pw_" is the unused `before` SQL.
  c.held_changes = {
      {"member renamed", {"pw_members"}, PM, {Member(1, "alice", 2), Member(1, "alicia", 2)},
       "UPDATE pw_members SET username = 'alicia' WHERE uid = 1", R"("username":"alicia")", "", "pw_"},
      {"gender changed", {"pw_members"}, PM, {Member(1, "alice", 2), Member(1, "alice", 1)},
       "UPDATE pw_members SET gender = 1 WHERE uid = 1", R"("gender":1,)", "", "pw_"},
      {"thread retitled", {"pw_threads"}, PT, {Thread(20, 247, "Listed <b>", 1), Thread(20, 247, "Relisted", 1)},
       "UPDATE pw_threads SET `subject` = 'Relisted' WHERE tid = 20", R"("title":"Relisted")", "", "pw_"},
      {"thread approved", {"pw_threads"}, PT, {Thread(21, 181, "Unlisted", 0), Thread(21, 181, "Unlisted", 1)},
       "UPDATE pw_threads SET ifcheck = 1 WHERE tid = 21", R"("status":1,)", "", "pw_"},
      {"thread moved", {"pw_threads"}, PT, {Thread(20, 247, "Listed <b>", 1), Thread(20, 300, "Listed <b>", 1)},
       "UPDATE pw_threads SET fid = 300 WHERE tid = 20", R"("category_id":300,)", "", "pw_"},
  };
  // Tables are given by re-sync name, and the test adds the schema and the row's cv_ prefix. At
  // least one row must be missing from the database: AResyncRecordWaitsForNoRow expects some live
  // insert to be read once plus once per pause.
  c.batch = pwsite::Batch();
  // Must lengthen a thread or member that the batch includes: the long-text variant requires a
  // record line of more than 1048576 bytes (1 << 20).
  c.long_text = pwsite::kLongText;
  return c;
}

}  // namespace adapters
