// replicate as a process over Discuz, Corvalle and Tarnwick forums: SQL
// statements on the real MariaDB server in, the notifications sitestub
// accepts out, with every record completed from the forum database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/monitor/replicate_fixture.h"

namespace {

using replicate_test::Case;
using replicate_test::Marker;

// A delivered record as the test compares it: keys sorted, no version stamp.
std::string Rec(const std::string& id, const std::string& action, const std::string& body) {
  // Both id and body go in as raw JSON, so the caller decides their type. Rec("3", "delete",
  // R"({"uid":3})") gives {"action":"delete","body":{"uid":3},"id":3} with a number as id, while a
  // thread id must bring its own quotes, as in R"("thread-21")". The keys are written in
  // alphabetical order because the result is compared as sorted text.
  return R"({"action":")" + action + R"(","body":)" + body + R"(,"id":)" + id + "}";
}

// A thread document of the PHPWind-style layouts ("status" as given).
std::string PwThread(int tid, int fid, const std::string& content, int64_t created, int replies, int status,
                     const std::string& title, int user, int views) {
  // The content argument is a raw JSON value, either null or a string with its quotes, because a
  // thread can lack a text row. The title is quoted here but not escaped, so a title containing a
  // quote or backslash would break the expected JSON. like_num and type are the same for all
  // threads of this layout. A new key must go in at its alphabetical place.
  return R"({"category_id":)" + std::to_string(fid) + R"(,"content":)" + content + R"(,"created_at":)" +
         std::to_string(created) + R"(,"like_num":0,"primary_id":)" + std::to_string(tid) + R"(,"reply_num":)" +
         std::to_string(replies) + R"(,"status":)" + std::to_string(status) + R"(,"title":")" + title +
         R"(","type":1,"user_id":)" + std::to_string(user) + R"(,"view_num":)" + std::to_string(views) + "}";
}

// The enrichment result of a PHPWind-style row that is not there.
std::string GoneThread(int status) {
  // Only like_num, type and status keep a value, since the other fields come from the row that was
  // not found. The status for a missing thread differs by forum: the Corvalle case passes 3 and
  // the Tarnwick case 2.
  return R"({"category_id":null,"content":null,"created_at":null,"like_num":0,"primary_id":null,"reply_num":null,)"
         R"("status":)" +
         std::to_string(status) + R"(,"title":null,"type":1,"user_id":null,"view_num":null})";
}
// A missing member still has a date, the day of Unix time 0, where the other fields are null. That
// day holds for the UTC zone the two tests using this constant run in; a zone west of UTC would
// put time 0 on 1969-12-31.
const std::string kGoneMember = R"({"gender":null,"regdate":"1970-01-01","uid":null,"username":null})";

// The pipeline's log entry for a delivered record (up to the task id).
std::string Sent(const std::string& action, const std::string& pk, const std::string& table) {
  // The action here is the kind of row change (insert, update or delete), not the action in the
  // delivered record. A Discuz rename is logged as "update" while its record says "index", and a
  // thread hidden by an update is logged as "update" while its record says "delete". The table has
  // to carry its database name.
  return "level=info action=" + action + " pk=" + pk + " table=" + table + " task_id=task-";
}

// A member inserted into `table` is sent as "create" under its uid.
Marker CreateMarker(const std::string& table) {
  // The marker pairs a statement maker with the log text that statement leads to. For m = 7 they
  // give an insert of (7, 'm7') and "pk=7". The table name is captured by value because the
  // lambdas outlive this call, and with it the reference parameter.
  return {[table](uint32_t m) {
            return "INSERT INTO " + table + " (uid, username) VALUES (" + std::to_string(m) + ", 'm" +
                   std::to_string(m) + "')";
          },
          [](uint32_t m) { return "pk=" + std::to_string(m); }};
}

// MyISAM lets a reader run beside an insert and shows it the new row only
// once the insert unlocks the table, which is after the row's binlog event is
// written: an enrichment read can come too early and find nothing. Inserts
// here lock readers out, so each case has one outcome.
class ReplicateAdaptersTest : public replicate_test::ReplicateFixture {
 protected:
  // The base set-up comes first because the connection used below belongs to it. The early return
  // leaves concurrent_insert_ empty, which tells TearDown that the server setting was not touched.
  void SetUp() override {
    ReplicateFixture::SetUp();
    if (NotSetUp()) return;
    // The old value must be read before the next statement overwrites it, or TearDown would have
    // nothing to put back.
    concurrent_insert_ = scratch::Scalar(db_->admin(), "SELECT @@GLOBAL.concurrent_insert");
    // This setting has no session form, so it changes the whole server and affects every
    // connection until TearDown restores it. If the statement fails, the fatal assertion keeps the
    // test body from running, while TearDown still does.
    ASSERT_TRUE(scratch::Exec(db_->admin(), "SET GLOBAL concurrent_insert = NEVER"));
  }
  void TearDown() override {
    if (!concurrent_insert_.empty()) {
      // The saved text goes in without quotes, since the server reports the setting as a keyword
      // or number that SET accepts as it is.
      scratch::Exec(db_->admin(), "SET GLOBAL concurrent_insert = " + concurrent_insert_);
    }
  }

 private:
  // The server's setting from before the test; empty means there is nothing to restore.
  std::string concurrent_insert_;
};

// Discuz X3, prefix pre_, on a host whose zone is UTC+8: "regdate" dates
// follow the zone of the host replicate runs on.
TEST_F(ReplicateAdaptersTest, DiscuzChangesBecomeNotifications) {
  Load({"discuz_x3.sql", "discuz_x3_rows.sql"});
  Start("discuz", "pre_", {"TZ=CST-8"});
  const std::string db = db_->name();
  const std::string M = db + ".pre_common_member", P = db + ".pre_common_member_profile",
                    T = db + ".pre_forum_thread", F = db + ".pre_forum_post";
  auto member = [](int uid, const std::string& name, int gender, const std::string& regdate) {
    return R"({"gender":)" + std::to_string(gender) + R"(,"regdate":")" + regdate + R"(","uid":)" +
           std::to_string(uid) + R"(,"username":")" + name + R"("})";
  };
  auto thread = [](int tid, int fid, const std::string& content, int64_t created, int likes, int replies,
                   int status, const std::string& title, int user, int views) {
    return R"({"category_id":)" + std::to_string(fid) + R"(,"content":")" + content + R"(","created_at":)" +
           std::to_string(created) + R"(,"like_num":)" + std::to_string(likes) + R"(,"primary_id":)" +
           std::to_string(tid) + R"(,"reply_num":)" + std::to_string(replies) + R"(,"status":)" +
           std::to_string(status) + R"(,"title":")" + title + R"(","type":1,"user_id":)" + std::to_string(user) +
           R"(,"view_num":)" + std::to_string(views) + "}";
  };
  const std::string hello = "Hello <all> & welcome";
  const std::string thread10 = thread(10, 2, "First post of 10", 1615230100, 5, 1, 1, hello, 1, 7);
  const std::string post23 = "First post of 23, edited";
  const std::vector<Case> cases = {
      // Members: alice registered 2021-03-08 19:00 UTC, which is 03-09 here.
      {"member rename", "UPDATE pre_common_member SET username = 'alyce' WHERE uid = 1",
       {{"user", Rec("1", "index", member(1, "alyce", 2, "2021-03-09"))}},
       {Sent("update", "1", M)}},
      {"other member column", "UPDATE pre_common_member SET email = 'a@example.org' WHERE uid = 1", {}, {}},
      {"profile gender change", "UPDATE pre_common_member_profile SET gender = 1 WHERE uid = 1",
       {{"user", Rec("1", "index", member(1, "alyce", 1, "2021-03-09"))}},
       {Sent("update", "1", P)}},
      {"other profile column", "UPDATE pre_common_member_profile SET realname = 'A.' WHERE uid = 1", {}, {}},
      {"profile insert", "INSERT INTO pre_common_member_profile (uid, gender) VALUES (3, 2)",
       {{"user", Rec("3", "index", member(3, "carol", 2, "2020-09-13"))}},
       {Sent("insert", "3", P)}},
      {"state turning negative sends the full body", "UPDATE pre_common_member SET status = -1 WHERE uid = 1",
       {{"user", Rec("1", "delete", member(1, "alyce", 1, "2021-03-09"))}},
       {Sent("update", "1", M)}},
      {"member deletion", "DELETE FROM pre_common_member WHERE uid = 3",
       {{"user", Rec("3", "delete", R"({"uid":3})")}},
       {Sent("delete", "3", M)}},
      {"profile deletion", "DELETE FROM pre_common_member_profile WHERE uid = 3", {}, {}},
      {"table of another prefix",
       "CREATE TABLE common_member LIKE pre_common_member; INSERT INTO common_member (uid, username) VALUES (50, 'x')",
       {}, {}},
      // Threads. The first post goes in before the thread, in split post
      // table 3: both inserts give the thread's document (the post's record
      // is completed once the thread row is there). The tables are locked
      // around both inserts, so that the post's completion cannot read
      // between them: its wait for the thread row is skipped here, as the
      // markers' members (inserted and deleted at once) are never found and
      // leave the adapter's quiet time after a miss on.
      {"thread insert visible, first post in post table 3",
       "LOCK TABLES pre_forum_post_3 WRITE, pre_forum_thread WRITE; "
       "INSERT INTO pre_forum_post_3 (pid, fid, tid, first, author, authorid, subject, dateline, message, position) "
       "VALUES (20, 2, 21, 1, 'alice', 1, 'Split', 1615231000, 'First post of 21', 1); "
       "INSERT INTO pre_forum_thread (tid, fid, posttableid, author, authorid, subject, dateline, displayorder, "
       "recommend_add) VALUES (21, 2, 3, 'alice', 1, 'Split <off>', 1615231000, 0, 2); UNLOCK TABLES",
       {{"content", Rec(R"("thread-21")", "index",
                        thread(21, 2, "First post of 21", 1615231000, 2, 0, 1, "Split <off>", 1, 0))},
        {"content", Rec(R"("thread-21")", "create",
                        thread(21, 2, "First post of 21", 1615231000, 2, 0, 1, "Split <off>", 1, 0))}},
       {Sent("insert", "thread-21", F + "_3"), Sent("insert", "thread-21", T)}},
      {"thread insert hidden",
       "INSERT INTO pre_forum_thread (tid, fid, subject, dateline, displayorder) VALUES (22, 2, 'Draft', 1615231100, "
       "-2)",
       {}, {}},
      {"thread whose first post is not yet written",
       "INSERT INTO pre_forum_thread (tid, fid, author, authorid, subject, dateline) "
       "VALUES (23, 3, 'bob', 2, 'Soon', 1615231200)",
       {}, {}},
      {"first post insert",
       "INSERT INTO pre_forum_post (pid, fid, tid, first, author, authorid, subject, dateline, message, position) "
       "VALUES (30, 3, 23, 1, 'bob', 2, 'Soon', 1615231200, 'First post of 23', 1)",
       {{"content",
         Rec(R"("thread-23")", "index", thread(23, 3, "First post of 23", 1615231200, 0, 0, 1, "Soon", 2, 0))}},
       {Sent("insert", "thread-23", F)}},
      {"reply insert",
       "INSERT INTO pre_forum_post (pid, fid, tid, first, author, authorid, dateline, message, position) "
       "VALUES (31, 3, 23, 0, 'alice', 1, 1615231300, 'A reply to 23', 2)",
       {}, {}},
      {"first post edit", "UPDATE pre_forum_post SET message = '" + post23 + "' WHERE pid = 30",
       {{"content", Rec(R"("thread-23")", "index", thread(23, 3, post23, 1615231200, 0, 0, 1, "Soon", 2, 0))}},
       {Sent("update", "thread-23", F)}},
      {"reply edit gives nothing", "UPDATE pre_forum_post SET message = 'A reply, edited' WHERE pid = 31", {}, {}},
      {"display order 0 to -1", "UPDATE pre_forum_thread SET displayorder = -1 WHERE tid = 10",
       {{"content", Rec(R"("thread-10")", "delete", "{}")}},
       {Sent("update", "thread-10", T)}},
      {"display order -1 to -2", "UPDATE pre_forum_thread SET displayorder = -2 WHERE tid = 10",
       {{"content", Rec(R"("thread-10")", "delete", "{}")}},
       {Sent("update", "thread-10", T)}},
      {"display order -2 to 0", "UPDATE pre_forum_thread SET displayorder = 0 WHERE tid = 10",
       {{"content", Rec(R"("thread-10")", "index", thread10)}},
       {Sent("update", "thread-10", T)}},
      {"view counter only", "UPDATE pre_forum_thread SET views = views + 1 WHERE tid = 10", {}, {}},
      {"hidden thread subject change", "UPDATE pre_forum_thread SET subject = 'Still hidden' WHERE tid = 11",
       {{"content", Rec(R"("thread-11")", "index",
                        thread(11, 2, "First post of 11", 1615230400, 0, 0, 3, "Still hidden", 1, 0))}},
       {Sent("update", "thread-11", T)}},
      {"multi-row thread update, one record per pair", "UPDATE pre_forum_thread SET fid = 4 WHERE tid IN (10, 23)",
       {{"content", Rec(R"("thread-10")", "index", thread(10, 4, "First post of 10", 1615230100, 5, 1, 1, hello, 1, 8))},
        {"content", Rec(R"("thread-23")", "index", thread(23, 4, post23, 1615231200, 0, 0, 1, "Soon", 2, 0))}},
       {Sent("update", "thread-10", T), Sent("update", "thread-23", T)}},
      {"thread deletion", "DELETE FROM pre_forum_thread WHERE tid = 22",
       {{"content", Rec(R"("thread-22")", "delete", "{}")}},
       {Sent("delete", "thread-22", T)}},
      {"post deletion", "DELETE FROM pre_forum_post WHERE pid = 31", {}, {}},
  };
  // A member without a profile is sent only as its deletion.
  RunCases(cases, {[](uint32_t m) {
                     const std::string id = std::to_string(m);
                     return "INSERT INTO pre_common_member (uid, username) VALUES (" + id + ", 'm" + id +
                            "'); DELETE FROM pre_common_member WHERE uid = " + id;
                   },
                   [](uint32_t m) { return "pk=" + std::to_string(m); }});
}

// Corvalle with prefix cv_: events come from the cv_ tables while the
// enrichment reads the fixed pw_ tables.
TEST_F(ReplicateAdaptersTest, CorvalleChangesBecomeNotifications) {
  // The loaded rows fill the pw_ tables, which supply the bodies expected below.
  Load({"phpwind8.sql", "phpwind8_rows.sql"});
  // CREATE TABLE LIKE copies the columns and indexes but no rows, so the cv_ tables start empty.
  // An update or delete in a case therefore only matches a row that an earlier statement put
  // there.
  ASSERT_TRUE(db_->Exec("CREATE TABLE cv_members LIKE pw_members; CREATE TABLE cv_threads LIKE pw_threads; "
                        "CREATE TABLE cv_tmsgs LIKE pw_tmsgs"));
  // The fixed zone keeps the expected registration dates independent of the machine the test runs
  // on.
  Start("corvalle", "cv_", {"TZ=UTC"});
  const std::string db = db_->name();
  // There is no name for cv_tmsgs because changes to it are expected to log nothing.
  const std::string M = db + ".cv_members", T = db + ".cv_threads";
  // This is the pw_members row. It stays the expected body when the cv_ row is inserted as 'cv'
  // and renamed to 'cv2', which proves that the event supplies only the uid and the enrichment
  // supplies the values.
  const std::string alice = R"({"gender":2,"regdate":"2021-03-08","uid":1,"username":"alice"})";
  // The pw_threads row of thread 20. Its board stays 247 even in the case that moves the cv_ row
  // to board 444, since that move never reaches the table the body is read from.
  const std::string thread20 =
      PwThread(20, 247, R"("Text of 20 & more")", 1615230200, 3, 1, "Listed <b>", 1, 9);
  // Only the status varies: 1 when ifcheck in pw_threads is 1, and 3 when it is 0. The text is
  // null in each of these documents.
  auto thread21 = [](int status) { return PwThread(21, 181, "null", 1615230400, 0, status, "Unlisted", 2, 0); };
  // The cv_ row decides whether a record is sent and with which action, while the pw_ row fills
  // the body: thread 22 is inserted in board 445 but expects category 305. Where a case changes
  // both tables, pw_threads comes first so that the enrichment already finds the new ifcheck. The
  // board rule is tested on inserts; a later move into board 444 is still sent as an update.
  // Thread 30 sends nothing when created in board 444, yet its deletion is sent, with the body of
  // a missing row.
  const std::vector<Case> cases = {
      {"member insert, read from pw_members", "INSERT INTO cv_members (uid, username, gender) VALUES (1, 'cv', 2)",
       {{"user", Rec("1", "create", alice)}},
       {Sent("insert", "1", M)}},
      {"member rename", "UPDATE cv_members SET username = 'cv2' WHERE uid = 1",
       {{"user", Rec("1", "update", alice)}},
       {Sent("update", "1", M)}},
      {"other member column", "UPDATE cv_members SET email = 'x@example.org' WHERE uid = 1", {}, {}},
      {"member missing from pw_members", "INSERT INTO cv_members (uid, username) VALUES (7, 'seven')",
       {{"user", Rec("7", "create", kGoneMember)}},
       {Sent("insert", "7", M)}},
      {"member deletion", "DELETE FROM cv_members WHERE uid = 7",
       {{"user", Rec("7", "delete", kGoneMember)}},
       {Sent("delete", "7", M)}},
      {"pw_ tables are not watched under prefix cv_", "INSERT INTO pw_members (uid, username) VALUES (5, 'pw')", {},
       {}},
      // Threads: created shown in a board other than 0 and 444.
      {"thread insert shown", "INSERT INTO cv_threads (tid, fid, subject, ifcheck) VALUES (20, 247, 'cv', 1)",
       {{"content", Rec(R"("thread-20")", "create", thread20)}},
       {Sent("insert", "thread-20", T)}},
      {"thread insert in board 444", "INSERT INTO cv_threads (tid, fid, subject, ifcheck) VALUES (30, 444, 's', 1)",
       {}, {}},
      {"thread insert in board 0", "INSERT INTO cv_threads (tid, fid, subject, ifcheck) VALUES (31, 0, 's', 1)", {},
       {}},
      {"thread insert in board 445", "INSERT INTO cv_threads (tid, fid, subject, ifcheck) VALUES (22, 445, 's', 1)",
       {{"content",
         Rec(R"("thread-22")", "create", PwThread(22, 305, R"("Text of 22")", 1615230500, 0, 1, "Last board", 1, 1))}},
       {Sent("insert", "thread-22", T)}},
      {"thread insert awaiting moderation",
       "INSERT INTO cv_threads (tid, fid, subject, ifcheck) VALUES (21, 181, 'Unlisted', 0)", {}, {}},
      {"ifcheck 0 to 1",
       "UPDATE pw_threads SET ifcheck = 1 WHERE tid = 21; UPDATE cv_threads SET ifcheck = 1 WHERE tid = 21",
       {{"content", Rec(R"("thread-21")", "update", thread21(1))}},
       {Sent("update", "thread-21", T)}},
      {"ifcheck 1 to 0 sends the full body",
       "UPDATE pw_threads SET ifcheck = 0 WHERE tid = 21; UPDATE cv_threads SET ifcheck = 0 WHERE tid = 21",
       {{"content", Rec(R"("thread-21")", "delete", thread21(3))}},
       {Sent("update", "thread-21", T)}},
      {"ifcheck 0 to 2", "UPDATE cv_threads SET ifcheck = 2 WHERE tid = 21",
       {{"content", Rec(R"("thread-21")", "delete", thread21(3))}},
       {Sent("update", "thread-21", T)}},
      {"moved into board 444", "UPDATE cv_threads SET fid = 444 WHERE tid = 20",
       {{"content", Rec(R"("thread-20")", "update", thread20)}},
       {Sent("update", "thread-20", T)}},
      {"reply counter only", "UPDATE cv_threads SET replies = 4 WHERE tid = 20", {}, {}},
      {"thread text is not watched",
       "INSERT INTO cv_tmsgs (tid, content) VALUES (20, 'a'); UPDATE cv_tmsgs SET content = 'b' WHERE tid = 20", {},
       {}},
      {"thread deletion", "DELETE FROM cv_threads WHERE tid = 30",
       {{"content", Rec(R"("thread-30")", "delete", GoneThread(3))}},
       {Sent("delete", "thread-30", T)}},
  };
  // A plain insert is enough as a marker, because a member insert is sent even when pw_members has
  // no such uid, as the case for uid 7 shows.
  RunCases(cases, CreateMarker("cv_members"));
}

// Tarnwick: threads of its 22 listed boards only, thread text edits of any
// board, "status" 2 for a thread not shown.
TEST_F(ReplicateAdaptersTest, TarnwickChangesBecomeNotifications) {
  Load({"phpwind8.sql", "phpwind8_rows.sql"});
  // With prefix pw_ the events and the enrichment use the same tables, so here, unlike under cv_,
  // a changed column shows up in the body of its own record.
  Start("tarnwick", "pw_", {"TZ=UTC"});
  const std::string db = db_->name();
  // The text table needs a name here, because an edit of its content gives a record logged under
  // that table.
  const std::string M = db + ".pw_members", T = db + ".pw_threads", C = db + ".pw_tmsgs";
  // The date follows from the regdate in the insert: 1600000000 seconds falls on 2020-09-13 in
  // UTC. Only the gender changes between the two records that use this.
  auto carol = [](int gender) {
    return R"({"gender":)" + std::to_string(gender) + R"(,"regdate":"2020-09-13","uid":3,"username":"carol"})";
  };
  // The same row before and after moderation: status 1 with ifcheck 1 and status 2 with ifcheck 0.
  // The second is sent as "delete" but keeps the full body, as the row still exists.
  auto thread23 = [](int status) {
    return PwThread(23, 300, R"("Text of 23")", 1615230600, 0, status, "Pending", 2, 0);
  };
  // Each thread gets its own creation time and title: tid 30 in board 247 has postdate 1615231030
  // and the title "New in 247". No text row is written, which is why the expected content is null.
  // The title keeps the board of the insert, so thread 32 is still "New in 181" after it moves to
  // 247.
  auto insert = [](int tid, int fid, int ifcheck) {
    return "INSERT INTO pw_threads (tid, fid, author, authorid, subject, ifcheck, postdate) VALUES (" +
           std::to_string(tid) + ", " + std::to_string(fid) + ", 'bob', 2, 'New in " + std::to_string(fid) + "', " +
           std::to_string(ifcheck) + ", " + std::to_string(1615231000 + tid) + ")";
  };
  // The order matters here too. Thread 32 is first sent when it moves into a listed board, as
  // "update" with no "create" before it, and thread 21 is sent on such a move even though it
  // awaits moderation. Setting ifcheck to 0 on thread 24 sends nothing because its board is
  // unlisted, but the later text edit reports that change as status 2. Moving thread 30 out of the
  // listed boards sends nothing, not even a deletion.
  const std::vector<Case> cases = {
      // regdate is int(10) unsigned: read as the registration time.
      {"member insert",
       "INSERT INTO pw_members (uid, username, gender, regdate) VALUES (3, 'carol', 1, 1600000000)",
       {{"user", Rec("3", "create", carol(1))}},
       {Sent("insert", "3", M)}},
      {"gender change", "UPDATE pw_members SET gender = 2 WHERE uid = 3",
       {{"user", Rec("3", "update", carol(2))}},
       {Sent("update", "3", M)}},
      {"other member column", "UPDATE pw_members SET email = 'c@example.org' WHERE uid = 3", {}, {}},
      {"member deletion", "DELETE FROM pw_members WHERE uid = 3",
       {{"user", Rec("3", "delete", kGoneMember)}},
       {Sent("delete", "3", M)}},
      // Threads: created and updated in the listed boards only.
      {"thread insert in the first listed board", insert(30, 247, 1),
       {{"content", Rec(R"("thread-30")", "create", PwThread(30, 247, "null", 1615231030, 0, 1, "New in 247", 2, 0))}},
       {Sent("insert", "thread-30", T)}},
      {"thread insert in the last listed board", insert(31, 305, 1),
       {{"content", Rec(R"("thread-31")", "create", PwThread(31, 305, "null", 1615231031, 0, 1, "New in 305", 2, 0))}},
       {Sent("insert", "thread-31", T)}},
      {"thread insert in an unlisted board", insert(32, 181, 1), {}, {}},
      {"thread insert in board 444", insert(33, 444, 1), {}, {}},
      {"thread insert awaiting moderation", insert(34, 300, 0), {}, {}},
      {"moved out of the listed boards", "UPDATE pw_threads SET fid = 181 WHERE tid = 30", {}, {}},
      {"moved into a listed board", "UPDATE pw_threads SET fid = 247 WHERE tid = 32",
       {{"content", Rec(R"("thread-32")", "update", PwThread(32, 247, "null", 1615231032, 0, 1, "New in 181", 2, 0))}},
       {Sent("update", "thread-32", T)}},
      {"moved in awaiting moderation", "UPDATE pw_threads SET fid = 247 WHERE tid = 21",
       {{"content", Rec(R"("thread-21")", "update", PwThread(21, 247, "null", 1615230400, 0, 2, "Unlisted", 2, 0))}},
       {Sent("update", "thread-21", T)}},
      {"ifcheck change in an unlisted board", "UPDATE pw_threads SET ifcheck = 0 WHERE tid = 24", {}, {}},
      {"ifcheck 0 to 1 in board 300", "UPDATE pw_threads SET ifcheck = 1 WHERE tid = 23",
       {{"content", Rec(R"("thread-23")", "update", thread23(1))}},
       {Sent("update", "thread-23", T)}},
      {"ifcheck 1 to 0 in board 300", "UPDATE pw_threads SET ifcheck = 0 WHERE tid = 23",
       {{"content", Rec(R"("thread-23")", "delete", thread23(2))}},
       {Sent("update", "thread-23", T)}},
      {"text edit in an unlisted board", "UPDATE pw_tmsgs SET content = 'Edited again' WHERE tid = 24",
       {{"content",
         Rec(R"("thread-24")", "index", PwThread(24, 181, R"("Edited again")", 1615230700, 1, 2, "Shown, unlisted", 1, 2))}},
       {Sent("update", "thread-24", C)}},
      {"thread message row without a text change", "UPDATE pw_tmsgs SET userip = '10.0.0.1' WHERE tid = 24", {}, {}},
      {"thread message insert", "INSERT INTO pw_tmsgs (tid, content) VALUES (30, 'x')", {}, {}},
      {"thread deletion", "DELETE FROM pw_threads WHERE tid = 31",
       {{"content", Rec(R"("thread-31")", "delete", GoneThread(2))}},
       {Sent("delete", "thread-31", T)}},
  };
  // The markers go into the watched member table itself, where the first case shows that an insert
  // is sent as "create".
  RunCases(cases, CreateMarker("pw_members"));
}

}  // namespace
