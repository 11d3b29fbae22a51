// The Corvalle adapter from row events of the PHPWind-style tables to the
// records it sends, completed from a real forum database. The site is set up
// with prefix cv_: events come from cv_ tables while enrichment reads the
// fixed pw_ tables.
#include "lib/corvalle/corvalle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/fixtures/adapter_cases.h"
#include "tests/fixtures/phpwind8_images.h"

namespace {

using fixtures::Added;
using fixtures::AddedName;
using fixtures::Cut;
using fixtures::EventCase;
using fixtures::Sent;
using fixtures::Unsent;
using fixtures::With;
using fixtures::phpwind::Member;
using fixtures::phpwind::Thread;
using fixtures::phpwind::Tmsg;
using util::Bytes;

// Thread 20 as the fixture holds it, and a thread that is gone.
const std::string kThread20 =
    R"({"category_id":247,"content":"Text of 20 \u0026 more","created_at":1615230200,"like_num":0,)"
    R"("primary_id":20,"reply_num":3,"status":1,"title":"Listed \u003cb\u003e","type":1,"user_id":1,"view_num":9})";
// Thread 21 is the unlisted one: status 3 where thread 20 has 1, and null content.
const std::string kThread21 =
    R"({"category_id":181,"content":null,"created_at":1615230400,"like_num":0,"primary_id":21,"reply_num":0,)"
    R"("status":3,"title":"Unlisted","type":1,"user_id":2,"view_num":0})";
// What is sent when the lookup finds no thread: the columns of the row become null, while like_num
// 0, status 3 and type 1 are filled in even without a row.
const std::string kGoneThread =
    R"({"category_id":null,"content":null,"created_at":null,"like_num":0,"primary_id":null,"reply_num":null,)"
    R"("status":3,"title":null,"type":1,"user_id":null,"view_num":null})";

// The body of a record comes from the database, not from the row images in the event. The images
// decide whether a record goes out, with which action and for which id. Two cases show it: the
// move into board 444 still sends category_id 247, and hiding thread 20 sends a "delete" whose
// body has status 1, because the stored row is unchanged in both.
TEST(CorvalleAdapter, EventsToRecords) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  fixtures::ForumDb forum(srv, {"phpwind8.sql", "phpwind8_rows.sql"});
  ASSERT_TRUE(forum.session());
  // The image builders fill in columns by position. Comparing their kinds with those of the real
  // tables first makes sure that the events below have the shape MySQL would give them; a changed
  // fixture schema shows up here instead of as odd failures in the cases.
  EXPECT_EQ(forum.ColumnKinds("pw_members"), fixtures::Kinds(Member(1, "a")));
  EXPECT_EQ(forum.ColumnKinds("pw_threads"), fixtures::Kinds(Thread(1, 2, "s", 1)));
  EXPECT_EQ(forum.ColumnKinds("pw_tmsgs"), fixtures::Kinds(Tmsg(1, "t")));

  const std::string db = forum.name();
  // The fixture creates only pw_ tables, so cv_ exists just as a name in the events.
  corvalle::CorvalleEventHandler h(forum.session(), db, "cv_");
  // Events name their table as database.table, and both parts have to match: a pw_members of this
  // database and a cv_members of another one are ignored.
  const std::string M = db + ".cv_members", T = db + ".cv_threads";
  EXPECT_EQ(h.memberTableName(), M);
  EXPECT_EQ(h.threadTableName(), T);

  // The regdate is a calendar day in the host's time zone. In POSIX notation "CST-8" lies eight
  // hours east of UTC, so the zone case expects 2021-03-09 for the same stored moment: 16:00 UTC
  // or later on 8 March is already the next day there.
  const std::string alice = R"({"gender":2,"regdate":"2021-03-08","uid":1,"username":"alice"})";
  const std::string bob = R"({"gender":1,"regdate":"1970-01-01","uid":2,"username":"bob"})";
  // A member that cannot be found has null columns, yet its regdate is 1970-01-01, the same day
  // bob gets. The record's own id, 9 or 8 in the deletions, still comes from the event.
  const std::string kGoneMember = R"({"gender":null,"regdate":"1970-01-01","uid":null,"username":null})";
  // Expected text has one line per record, in row order. Updates carry before/after pairs, so four
  // images make two records. A row that is looked at but held back still has its line, while an
  // unwatched table or action gives an empty string. For threads, an insert needs ifcheck 1 and a
  // board other than 0 and 444. An update is sent as "delete" when ifcheck drops to 0 from 1 or 2,
  // and as "update" when ifcheck rises to 1 or the board or subject changes, with no board filter;
  // a changed view counter alone is not sent.
  const std::vector<EventCase> cases = {
      // Members: regdate is int(10) unsigned, read as the registration time.
      {"member insert", M, "insert", {Member(1, "alice", 2)}, Sent("user", "1", "create", alice)},
      {"three member rows give three records", M, "insert",
       {Member(1, "alice", 2), Member(2, "bob"), Member(3, "c")},
       Sent("user", "1", "create", alice) + "\n" + Sent("user", "2", "create", bob) + "\n" +
           Sent("user", "3", "create", R"({"gender":null,"regdate":"1970-01-01","uid":null,"username":null})")},
      {"two renames in one statement", M, "update",
       {Member(1, "alyce", 2), Member(1, "alice", 2), Member(2, "bobby", 1), Member(2, "bob", 1)},
       Sent("user", "1", "update", alice) + "\n" + Sent("user", "2", "update", bob)},
      {"two member deletions", M, "delete", {Member(9, "gone"), Member(8, "went")},
       Sent("user", "9", "delete", kGoneMember) + "\n" + Sent("user", "8", "delete", kGoneMember)},
      {"rename with an added column", M, "update", {Added(Member(1, "alyce", 2), 1), Added(Member(1, "alice", 2), 1)},
       Sent("user", "1", "update", alice), "UTC", AddedName(forum.ColumnNames("pw_members"), 1)},
      {"username column dropped", M, "insert", {Member(1, "alice", 2)},
       "error: the table has no column \"username\"", "UTC", {"uid", "email", "gender"}},
      {"member rename", M, "update", {Member(1, "alyce", 2), Member(1, "alice", 2)},
       Sent("user", "1", "update", alice)},
      {"gender change", M, "update", {Member(1, "alice", 1), Member(1, "alice", 2)},
       Sent("user", "1", "update", alice)},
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
  // One handler takes all the cases, including those that end in an error. An error names the
  // column by index when the case gives no column names, and by name when it does. Indexes count
  // from 0: cutting a thread row to 9 columns leaves 0 to 8, so ifcheck at index 9 is missing, and
  // the subject is at index 6.
  fixtures::RunCases(h, cases);
}

// The row of an insert may become visible to readers a moment after its
// binlog event (MyISAM concurrent inserts): the record waits for it instead
// of going out with the nulls of a gone row. Here the row is written a few
// milliseconds after the event is handled.
TEST(CorvalleAdapter, InsertWaitsForItsRowToBecomeVisible) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  fixtures::ForumDb forum(srv, {"phpwind8.sql", "phpwind8_rows.sql"});
  ASSERT_TRUE(forum.session());
  const std::string db = forum.name();
  corvalle::CorvalleEventHandler h(forum.session(), db, "cv_");
  struct Case {
    const char* name;
    std::string table;
    // Has the same id, 900, as the row in `late_insert`, since the id is what ties the event to
    // the row written later. It must be an id the fixture does not hold.
    util::Row image;
    std::string late_insert;
    // A body completed too early would have null in this field, so finding the name or title
    // proves that the row was read.
    std::string expected;  // in the record's body
  };
  const std::vector<Case> cases = {
      {"member", db + ".cv_members", Member(900, "late"),
       "INSERT INTO pw_members (uid, username, gender, regdate) VALUES (900, 'late', 1, 1615230000)",
       R"("username":"late")"},
      {"thread", db + ".cv_threads", Thread(900, 247, "late", 1),
       "INSERT INTO pw_threads (tid, fid, subject, ifcheck, postdate) VALUES (900, 247, 'late', 1, 1615230000)",
       R"("title":"late")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The jthread joins at the end of each round, after the line has been checked, so its
    // references to `forum` and `c` stay valid and no insert runs on into the next case.
    std::jthread writer([&] {
      // Gives the handler time to look for the row before it exists. If the event is handled later
      // than this, the row is already there and the case passes without having to wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The inserts name only a few columns. In strict mode MySQL refuses a row that leaves out a
      // NOT NULL column without a default, so the mode is cleared in the same session first.
      EXPECT_TRUE(forum.Exec("SET SESSION sql_mode = ''; " + c.late_insert));
    });
    // The span covers the single image held in the case, without copying it.
    const std::string line = fixtures::RunEvent(h, c.table, "insert", std::span<const util::Row>(&c.image, 1));
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
  }
}

// A forum installed in a legacy character set: whatever the connection's
// character set ([mysql] charset), enrichment gives UTF-8.
TEST(CorvalleAdapter, LegacyCharsetForumsGiveUtf8) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  // The forum's character set and the connection's vary separately: a GBK forum is read over a gbk
  // and over a utf8mb4 connection, and both have to end in the same UTF-8.
  const std::vector<fixtures::LegacyCase> cases = {
      {fixtures::kGbk, "gbk"}, {fixtures::kGbk, "utf8mb4"}, {fixtures::kBig5, "big5"}};
  for (const fixtures::LegacyCase& c : cases) {
    SCOPED_TRACE(std::string(c.forum.charset) + " forum, " + c.connection + " connection");
    // A new database for each round, so the rows rewritten in one character set do not reach the
    // next case.
    fixtures::ForumDb forum(srv, {"phpwind8.sql", "phpwind8_rows.sql"});
    ASSERT_TRUE(forum.session());
    // Has to come before any event is handled, because the bodies are read from these tables.
    ASSERT_TRUE(fixtures::WriteLegacyPwRows(forum, c.forum));
    // The handler works on this session, opened with the case's character set, and not on the
    // fixture's own as in the other tests.
    auto session = forum.SessionWith(c.connection);
    ASSERT_TRUE(session);
    const std::string db = forum.name();
    corvalle::CorvalleEventHandler h(session, db, "cv_");
    // The images are plain ASCII and differ only in the name or subject, just enough of a change
    // for an update to be sent. Their ids, 1 and 20, choose the stored rows, and the text in the
    // legacy character set comes from there; neither "x" nor "y" is meant to appear in a body.
    const std::vector<util::Row> member = {Member(1, "x", 2), Member(1, "y", 2)};
    const std::vector<util::Row> thread = {Thread(20, 247, "x", 1), Thread(20, 247, "y", 1)};
    fixtures::ExpectUtf8Documents(h, db + ".cv_members", member, db + ".cv_threads", thread, c.forum);
  }
}

}  // namespace
