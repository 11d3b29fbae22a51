// dump run as a process against a real MariaDB database and sitestub: batch
// boundaries, send slots, the documents of both layouts, failures and
// start-up refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/forumkit/fields.h"
#include "tests/dump/batches.h"
#include "tests/dump/dump_run.h"
#include "tests/fixtures/adapter_cases.h"
#include "tests/mysql/scratch_db.h"
#include "tests/support/sitestub_process.h"
#include "tests/support/test_env.h"

namespace {

using nlohmann::json;
using dump_test::CountLines;
using dump_test::DumpRun;
using dump_test::Insert;
using dump_test::kKey;
using dump_test::LoadTables;
using dump_test::Report;
using dump_test::RunDump;
using dump_test::Settings;

// "INSERT INTO <table> (uid, username, regdate) VALUES ..." for members 1..n.
std::string MembersSql(const std::string& table, int n) {
  // Builds one multi-row INSERT, so n = 2 gives "(1,'user1',1500000000),(2,'user2',1500000000);"
  // after VALUES. The closing ";" lets a caller append another statement to the result. n must be
  // at least 1: with 0 the text would end in "VALUES ;", which is no valid SQL.
  std::string sql = "INSERT INTO " + table + " (uid, username, regdate) VALUES ";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) sql += ",";
    sql += "(" + std::to_string(i) + ",'user" + std::to_string(i) + "',1500000000)";
  }
  return sql + ";";
}


// The notifications the stub received to `index`, in arrival order.
std::vector<json> Notifications(const testenv::SitestubProcess& stub, const std::string& index) {
  std::vector<json> out;
  auto records = stub.Records();
  // An ASSERT cannot be used in a function that returns a value, so a failed read is noted here
  // without stopping and the next line returns an empty list. The caller's own checks then run on
  // no notifications.
  EXPECT_TRUE(records.has_value());
  if (!records) return out;
  for (const json& r : *records) {
    // Each attempt of a batch is a notification of its own, so a batch that is tried three times
    // appears here three times. Tests that need one entry per batch go through dump_test::Batches
    // instead.
    if (r["endpoint"] == "notification" && r["index"] == index) out.push_back(r);
  }
  return out;
}

// Every record posted to `index`, keyed by document id (text form).
std::map<std::string, json> Documents(const testenv::SitestubProcess& stub, const std::string& index) {
  std::map<std::string, json> out;
  for (const json& n : Notifications(stub, index)) {
    // Thread ids are strings and are used as they are. Member ids are numbers, which dump() turns
    // into decimal text: member 1 is found under "1", thread 1 under "thread-1". Calling dump() on
    // a string would put quotes into the key. A repeated id overwrites the earlier record, so the
    // map's size counts distinct documents, not posts.
    for (const json& rec : n["records"]) out[rec["id"].is_string() ? rec["id"].get<std::string>() : rec["id"].dump()] = rec;
  }
  return out;
}

std::vector<size_t> SortedBatchSizes(const std::vector<json>& notifications) {
  std::vector<size_t> sizes;
  for (const json& n : notifications) sizes.push_back(n["records"].size());
  // Sorting through reverse iterators leaves the largest size first, the order in which the
  // expected lists are written. The comparison therefore does not depend on which batch reached
  // the stub first.
  std::sort(sizes.rbegin(), sizes.rend());
  return sizes;
}

// The "user" record of a member as posted.
json MemberDocument(uint64_t uid, int gender, int64_t regdate, const std::string& username) {
  // Tests compare this with the whole posted record, so an extra or missing key fails them just as
  // a wrong value does. The uid appears twice, as the document's id and inside the body, and the
  // date is expected in the form forumkit::DateText gives it.
  return {{"id", uid},
          {"action", "index"},
          {"body", {{"gender", gender}, {"regdate", forumkit::DateText(regdate)}, {"uid", uid}, {"username", username}}}};
}

TEST(DumpTest, BatchBoundaries) {
  struct Case {
    std::string name, type, prefix;
    int members;
    int64_t bulk;
    std::vector<size_t> member_batches;  // largest first
  };
  // The sizes cover a last page that is partly filled (250 by 100 gives 100, 100 and 50) and
  // totals that are exact multiples (200 by 100, 4 by 2), where no empty batch may follow the last
  // full one. An empty table must give no notification at all.
  const std::vector<Case> cases = {
      {"250 in pages of 100", "discuz", "pre_", 250, 100, {100, 100, 50}},
      {"exactly 200 in pages of 100", "discuz", "pre_", 200, 100, {100, 100}},
      {"empty member table", "discuz", "pre_", 0, 100, {}},
      {"five in pages of 2", "corvalle", "pw_", 5, 2, {2, 2, 1}},
      {"four in pages of 2", "corvalle", "pw_", 4, 2, {2, 2}},
  };
  FORUMSYNC_REQUIRE_MYSQL(srv);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    ASSERT_TRUE(stub.Start());
    scratch::Db db(srv);
    ASSERT_TRUE(LoadTables(db, c.type, c.prefix));
    const bool discuz = c.type == "discuz";
    // With the prefixes of the cases this is pre_common_member for Discuz and pw_members for
    // Corvalle.
    const std::string members = c.prefix + (discuz ? "common_member" : "members");
    // MembersSql needs at least one row, so the empty-table case leaves the table as LoadTables
    // made it.
    if (c.members > 0) {
      ASSERT_TRUE(Insert(db, MembersSql(members, c.members)));
    }
    // Three visible threads in pages of 2, exported alongside.
    ASSERT_TRUE(Insert(db, discuz ? "INSERT INTO " + c.prefix + "forum_thread (tid, fid, subject) VALUES (1,1,'a'),(2,1,'b'),(3,1,'c');"
                                  : "INSERT INTO " + c.prefix + "threads (tid, fid, subject, ifcheck, postdate) VALUES "
                                    "(1,1,'a',1,1500000000),(2,1,'b',1,1500000000),(3,1,'c',1,1500000000);"));

    Settings s;
    s.type = c.type;
    s.prefix = c.prefix;
    s.member_bulk = c.bulk;
    // Three threads in pages of 2 always make two batches, {2, 1}, whatever the member case is.
    // The checks on "content" and on the log count below rely on this.
    s.thread_bulk = 2;
    const DumpRun run = RunDump(srv, db, stub, s);
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    // Report takes the thread count first and the member count second.
    EXPECT_EQ(run.result.out, Report(3, static_cast<uint64_t>(c.members)));
    EXPECT_EQ(run.result.err, "");  // no progress lines without a terminal

    const auto user_batches = Notifications(stub, "user");
    EXPECT_EQ(SortedBatchSizes(user_batches), c.member_batches);
    std::vector<uint64_t> uids;
    for (const json& n : user_batches) {
      EXPECT_EQ(n["status"], 200);
      EXPECT_EQ(n["reply_code"], 0);
      for (const json& r : n["records"]) uids.push_back(r["id"].get<uint64_t>());
    }
    // Batches may arrive in any order, so the uids are sorted before they are compared with 1..n.
    // Equality of the full lists catches both a row skipped at a page boundary and one that is
    // sent in two pages.
    std::sort(uids.begin(), uids.end());
    std::vector<uint64_t> want(static_cast<size_t>(c.members));
    for (size_t i = 0; i < want.size(); ++i) want[i] = i + 1;
    EXPECT_EQ(uids, want);
    EXPECT_EQ(SortedBatchSizes(Notifications(stub, "content")), (std::vector<size_t>{2, 1}));
    // One info entry is expected per delivered batch. The 2 stands for the thread batches: 250
    // members by 100 give 3 + 2 = 5 entries, the empty member table 0 + 2.
    EXPECT_EQ(CountLines(run.log, {"level=info", "action=create", "task_id=task-"}), c.member_batches.size() + 2);
  }
}

TEST(DumpTest, SendSlotsBoundPostsInFlight) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  for (int64_t concurrency : {1, 3}) {
    SCOPED_TRACE("concurrency " + std::to_string(concurrency));
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    // Slow replies make the batches of both exporters overlap if they can.
    ASSERT_TRUE(stub.Start({"--delay-ms", "30"}));
    scratch::Db db(srv);
    ASSERT_TRUE(LoadTables(db, "discuz", "pre_"));
    ASSERT_TRUE(Insert(db, MembersSql("pre_common_member", 20)));
    std::string threads = "INSERT INTO pre_forum_thread (tid, fid, subject) VALUES ";
    // The conditional is wrapped in std::string because its result and the "(" that follows are
    // both plain character pointers, which + cannot join.
    for (int i = 1; i <= 20; ++i) threads += std::string(i > 1 ? "," : "") + "(" + std::to_string(i) + ",1,'t')";
    ASSERT_TRUE(Insert(db, threads + ";"));

    Settings s;
    // Twenty members and twenty threads in pages of 2 make 10 + 10 batches, the 20 notifications
    // expected below.
    s.member_bulk = 2;
    s.thread_bulk = 2;
    s.concurrency = concurrency;
    const DumpRun run = RunDump(srv, db, stub, s);
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(run.result.out, Report(20, 20));
    auto stats = stub.Stats();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ((*stats)["notifications"], 20);
    // How far the posts overlap depends on timing, so the test asks only that something was in
    // flight and does not demand that the limit is reached. With concurrency 1 the two bounds
    // together pin the value to 1.
    EXPECT_GE((*stats)["max_in_flight"].get<int64_t>(), 1);
    // The limit is shared by the member and thread exporters. If each had slots of its own, a
    // concurrency of 1 could show two posts in flight here.
    EXPECT_LE((*stats)["max_in_flight"].get<int64_t>(), concurrency);
  }
}

// Discuz rows for the document tests: two members (one without a profile,
// one with state -1), threads across post tables 0 and 2.
bool LoadDiscuzForum(scratch::Db& db) {
  // The order of the chain matters: post table 2 is copied from pre_forum_post, which LoadTables
  // has to create first, and the rows need both tables. Threads 2, 3 and 4 carry the negative
  // displayorder values -2, -1 and -3. Thread 5 has a reply but no first post, and thread 6 names
  // post table 2 while its first post lies in table 0, so both are expected to have empty content.
  return LoadTables(db, "discuz", "pre_") && db.Exec("CREATE TABLE pre_forum_post_2 LIKE pre_forum_post;") &&
         Insert(db,
                "INSERT INTO pre_common_member (uid, username, status, regdate) VALUES "
                "(1,'alice',0,1500000000),(2,'bob',-1,1600000000);"
                "INSERT INTO pre_common_member_profile (uid, gender) VALUES (1,2);"
                // tid, fid, posttableid, displayorder
                "INSERT INTO pre_forum_thread (tid, fid, posttableid, authorid, subject, dateline, views, replies,"
                " displayorder, recommend_add) VALUES "
                "(1,2,0,1,'first <one>',1500000100,10,3,0,5),"
                "(2,2,2,1,'two',1500000200,1,1,-2,0),"
                "(3,2,0,1,'three',1500000300,1,1,-1,0),"
                "(4,2,0,1,'four',1500000400,1,1,-3,0),"
                "(5,3,0,2,'no first post',1500000500,1,1,1,0),"
                "(6,3,2,2,'first post in the other table',1500000600,1,1,0,0),"
                "(7,3,2,2,'seven',1500000700,1,1,0,-1);"
                "INSERT INTO pre_forum_post (pid, tid, `first`, message, position) VALUES "
                "(1,1,1,'hello & <b>',1),(2,1,0,'a reply',2),(3,3,1,'three text',1),(4,4,1,'four text',1),"
                "(5,5,0,'only a reply',1),(6,6,1,'misplaced',1);"
                "INSERT INTO pre_forum_post_2 (pid, tid, `first`, message, position) VALUES "
                "(7,2,1,'two text',1),(8,7,1,'seven text',1);");
}

TEST(DumpTest, DiscuzDocuments) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  scratch::Db db(srv);
  ASSERT_TRUE(LoadDiscuzForum(db));

  struct Case {
    std::string name, condition;
    std::map<std::string, std::optional<int64_t>> status;  // exported thread id -> "status"
    std::map<std::string, std::string> content;
  };
  // By default the threads with a negative displayorder (2, 3 and 4) stay out. A configured
  // condition takes the place of that default instead of adding to it: "fid = 2" brings those
  // three in and drops 5, 6 and 7, which are in forum 3. The second case also shows how
  // displayorder becomes status: 0 gives 1, -2 gives 2, -1 gives 3, and -3 gives no status.
  const std::vector<Case> cases = {
      {"default condition",
       "",
       {{"thread-1", 1}, {"thread-5", 1}, {"thread-6", 1}, {"thread-7", 1}},
       {{"thread-1", "hello & <b>"}, {"thread-5", ""}, {"thread-6", ""}, {"thread-7", "seven text"}}},
      {"configured condition fid = 2",
       "fid = 2",
       {{"thread-1", 1}, {"thread-2", 2}, {"thread-3", 3}, {"thread-4", std::nullopt}},
       {{"thread-1", "hello & <b>"}, {"thread-2", "two text"}, {"thread-3", "three text"}, {"thread-4", "four text"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The forum is loaded once and serves both cases, but each case gets its own stub, so the
    // notifications counted below come from this run alone.
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    ASSERT_TRUE(stub.Start());
    Settings s;
    s.thread_condition = c.condition;
    const DumpRun run = RunDump(srv, db, stub, s);
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    // The status map also serves as the list of exported threads, so its size is the expected
    // thread count. Both members are exported under either condition.
    EXPECT_EQ(run.result.out, Report(c.status.size(), 2));

    // One page of threads from post tables 0 and 2: one notification.
    EXPECT_EQ(Notifications(stub, "content").size(), 1u);
    const auto threads = Documents(stub, "content");
    // Equal sizes, together with the contains check for each expected id, mean that no other
    // thread was exported. Both are ASSERTs because at() would throw on a missing id.
    ASSERT_EQ(threads.size(), c.status.size());
    for (const auto& [id, status] : c.status) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(threads.contains(id));
      const json& body = threads.at(id)["body"];
      EXPECT_EQ(threads.at(id)["action"], "index");
      EXPECT_EQ(body["content"], c.content.at(id));
      if (status) {
        EXPECT_EQ(body["status"], *status);
      } else {
        // std::nullopt in the case means that the key must be missing from the body; a null or a
        // zero would fail here. Only thread 4, with displayorder -3, takes this branch.
        EXPECT_FALSE(body.contains("status"));
      }
    }
    // The whole document of one thread, members in order, no version keys.
    const json want_thread = json::parse(
        R"({"id":"thread-1","action":"index","body":{"category_id":2,"content":"hello & <b>","created_at":1500000100,)"
        R"("like_num":5,"primary_id":1,"reply_num":3,"status":1,"title":"first <one>","type":1,"user_id":1,"view_num":10}})");
    // Thread 1 matches both conditions, so this holds in each case. Its row has views 10, replies
    // 3 and recommend_add 5, which come back as view_num, reply_num and like_num.
    EXPECT_EQ(threads.at("thread-1"), want_thread);

    const auto members = Documents(stub, "user");
    ASSERT_EQ(members.size(), 2u);
    // Alice's gender 2 comes from her row in the profile table, not from the member table.
    EXPECT_EQ(members.at("1"), MemberDocument(1, 2, 1500000000, "alice"));
    // No profile row: gender 0; state -1 is exported all the same.
    EXPECT_EQ(members.at("2"), MemberDocument(2, 0, 1600000000, "bob"));
  }
}

// First posts of several MB, in both post tables, arrive whole, and the
// documents beside them are as before.
TEST(DumpTest, LongFirstPostsArriveWhole) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  scratch::Db db(srv);
  ASSERT_TRUE(LoadDiscuzForum(db));
  // A multiple of 3, so that REPEAT('<x>', kLong / 3) yields exactly this many bytes. With the
  // prefixes "long one " and "long seven " the two posts are 3000009 and 3000011 bytes long.
  const size_t kLong = 3000000;
  // Post 1 opens thread 1 in the main post table and post 8 opens thread 7 in post table 2. Both
  // threads pass the default condition, so one run has to read a long text from each table.
  ASSERT_TRUE(db.Exec("UPDATE pre_forum_post SET message = CONCAT('long one ', REPEAT('<x>', " +
                      std::to_string(kLong / 3) + ")) WHERE pid = 1;"
                      "UPDATE pre_forum_post_2 SET message = CONCAT('long seven ', REPEAT('y', " +
                      std::to_string(kLong) + ")) WHERE pid = 8;"));
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start());
  const DumpRun run = RunDump(srv, db, stub, Settings{});
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  const auto threads = Documents(stub, "content");
  std::string one = "long one ";
  for (size_t i = 0; i < kLong / 3; ++i) one += "<x>";
  const std::map<std::string, std::string> want = {
      {"thread-1", one}, {"thread-5", ""}, {"thread-6", ""}, {"thread-7", "long seven " + std::string(kLong, 'y')}};
  // These are the four threads of the default condition. Threads 5 and 6 must keep their empty
  // content beside the long ones.
  ASSERT_EQ(threads.size(), want.size());
  for (const auto& [id, content] : want) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(threads.contains(id));
    const std::string got = threads.at(id)["body"]["content"];
    // The length is compared on its own so that a cut-off post reports how much of it arrived.
    EXPECT_EQ(got.size(), content.size());
    // EXPECT_EQ would print both strings, several MB each, on a mismatch. Comparing inside
    // EXPECT_TRUE limits the message to the first 20 characters.
    EXPECT_TRUE(got == content) << got.substr(0, 20);
  }
}

// A Discuz or Corvalle forum installed in a legacy character set: whatever
// the connection's character set ([mysql] charset), the documents carry
// UTF-8.
TEST(DumpTest, LegacyCharsetForumsGiveUtf8) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  struct Case {
    const char* layout;
    fixtures::LegacyCase charsets;
  };
  // Each case pairs the character set the forum's tables are stored in with the one dump is told
  // to connect with. Some pairs agree and some use utf8mb4 over legacy tables; the expected UTF-8
  // text is the same either way.
  const std::vector<Case> cases = {
      {"discuz", {fixtures::kGbk, "gbk"}},       {"discuz", {fixtures::kGbk, "utf8mb4"}},
      {"discuz", {fixtures::kBig5, "big5"}},     {"discuz", {fixtures::kLatin1, "latin1"}},
      {"corvalle", {fixtures::kGbk, "gbk"}},     {"corvalle", {fixtures::kGbk, "utf8mb4"}},
      {"corvalle", {fixtures::kBig5, "big5"}},   {"corvalle", {fixtures::kLatin1, "utf8mb4"}},
  };
  for (const Case& k : cases) {
    const fixtures::LegacyText& t = k.charsets.forum;
    SCOPED_TRACE(std::string(k.layout) + ", " + t.charset + " forum, " + k.charsets.connection + " connection");
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    ASSERT_TRUE(stub.Start());
    scratch::Db db(srv);
    // The std::string makes this a comparison of the text; two const char* would be compared by
    // address.
    const bool discuz = k.layout == std::string("discuz");
    // The legacy texts go into member 1 and into thread 1 (Discuz) or 2.
    const std::string thread_id = discuz ? "thread-1" : "thread-2";
    std::string sql = "SET SESSION sql_mode = ''; ";
    for (const char* table : discuz ? std::vector<const char*>{"pre_common_member", "pre_forum_thread", "pre_forum_post"}
                                    : std::vector<const char*>{"cv_members", "cv_threads", "cv_tmsgs"}) {
      // These statements are only collected here. The tables they alter are created further down,
      // by LoadDiscuzForum or LoadTables, and must exist by the time db.Exec runs the collected
      // text.
      sql += std::string("ALTER TABLE ") + table + " CONVERT TO CHARACTER SET " + t.charset + "; ";
    }
    // From here on the server reads string literals in the forum's own character set, so the
    // legacy bytes in t.name, t.subject and t.text are stored as they stand. Under another
    // connection character set the server would misread them and convert them on the way into the
    // tables.
    sql += std::string("SET NAMES ") + t.charset + "; ";
    if (discuz) {
      // The Discuz forum already has member 1, thread 1 and post 1, so their texts are updated.
      // The Corvalle tables start empty, so the other branch inserts its rows.
      ASSERT_TRUE(LoadDiscuzForum(db));
      sql += std::string("UPDATE pre_common_member SET username = '") + t.name +
             "' WHERE uid = 1; UPDATE pre_forum_thread SET subject = '" + t.subject +
             "' WHERE tid = 1; UPDATE pre_forum_post SET message = '" + t.text + "' WHERE pid = 1; ";
    } else {
      ASSERT_TRUE(LoadTables(db, "corvalle", "cv_"));
      sql += std::string("INSERT INTO cv_members (uid, username, gender, regdate) VALUES (1, '") + t.name +
             "', 1, 1500000000); INSERT INTO cv_threads (tid, fid, authorid, subject, ifcheck, postdate) "
             "VALUES (2, 5, 1, '" + t.subject + "', 1, 1500000000); INSERT INTO cv_tmsgs (tid, content) VALUES (2, '" +
             t.text + "'); ";
    }
    // Everything goes out in one call so that SET NAMES governs the literals after it. The last
    // statement puts the connection back to utf8mb4 for later use.
    ASSERT_TRUE(db.Exec(sql + "SET NAMES utf8mb4"));
    Settings s;
    s.type = k.layout;
    s.prefix = discuz ? "pre_" : "cv_";
    s.charset = k.charsets.connection;
    const DumpRun run = RunDump(srv, db, stub, s);
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    const auto members = Documents(stub, "user");
    ASSERT_TRUE(members.contains("1"));
    EXPECT_EQ(members.at("1")["body"]["username"], t.utf8_name);
    const auto threads = Documents(stub, "content");
    ASSERT_TRUE(threads.contains(thread_id));
    EXPECT_EQ(threads.at(thread_id)["body"]["title"], t.utf8_subject);
    EXPECT_EQ(threads.at(thread_id)["body"]["content"], t.utf8_text);
  }
}

TEST(DumpTest, CorvalleDocuments) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start());
  scratch::Db db(srv);
  // The site's tables under cv_; decoys under the usual pw_ must not be read.
  ASSERT_TRUE(LoadTables(db, "corvalle", "cv_"));
  // The decoy thread 9 would qualify by its fid, ifcheck and postdate, so reading the wrong prefix
  // would show up as an extra document and a wrong total.
  ASSERT_TRUE(LoadTables(db, "corvalle", "pw_"));
  // Of the six threads under cv_, only 2 and 5 may be exported. Thread 1 has postdate 1483200001,
  // one second too early; 1483200002 is the first that counts. Thread 3 is in board 444, thread 4
  // has ifcheck 0 and thread 6 is in board 0. Thread 5 has no row in cv_tmsgs and must still go
  // out.
  ASSERT_TRUE(Insert(db,
                     "INSERT INTO pw_members (uid, username) VALUES (9,'decoy');"
                     "INSERT INTO pw_threads (tid, fid, ifcheck, postdate) VALUES (9,5,1,1500000000);"
                     "INSERT INTO cv_members (uid, username, gender, regdate) VALUES (1,'ann',1,1500000000),(2,'ben',0,1500000000);"
                     // tid, fid, ifcheck, postdate
                     "INSERT INTO cv_threads (tid, fid, authorid, subject, ifcheck, postdate, hits, replies) VALUES "
                     "(1,5,1,'at the boundary',1,1483200001,1,1),"
                     "(2,5,1,'a second later',1,1483200002,7,4),"
                     "(3,444,1,'board 444',1,1500000000,1,1),"
                     "(4,5,1,'not checked',0,1500000000,1,1),"
                     "(5,5,2,'no text row',1,1500000000,1,1),"
                     "(6,0,2,'board 0',1,1500000000,1,1);"
                     "INSERT INTO cv_tmsgs (tid, content) VALUES (1,'x'),(2,'text of two'),(3,'x'),(4,'x'),(6,'x');"));
  Settings s;
  s.type = "corvalle";
  s.prefix = "cv_";
  // If this condition were applied, thread 3 would be exported, the one row with fid 444, and the
  // check for threads 2 and 5 would fail.
  s.thread_condition = "fid = 444";  // not read for this site
  const DumpRun run = RunDump(srv, db, stub, s);
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, Report(2, 2));

  const auto threads = Documents(stub, "content");
  ASSERT_EQ(threads.size(), 2u);
  // A Corvalle document has no like_num and no status, unlike a Discuz one. As the whole record is
  // compared, either key turning up would fail the test. The row's hits 7 and replies 4 become
  // view_num and reply_num.
  EXPECT_EQ(threads.at("thread-2"),
            json::parse(R"({"id":"thread-2","action":"index","body":{"category_id":5,"content":"text of two",)"
                        R"("created_at":1483200002,"primary_id":2,"reply_num":4,"title":"a second later","type":1,)"
                        R"("user_id":1,"view_num":7}})"));
  EXPECT_EQ(threads.at("thread-5")["body"]["content"], "");
  const auto members = Documents(stub, "user");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members.at("1"), MemberDocument(1, 1, 1500000000, "ann"));
}

// forum.type is looked up as replicate looks it up: any letter case runs the
// layout's exporters, and a type no layout has is refused before anything
// runs. (This test used to assert that "Discuz" exported nothing and exited 0.)
// So is a layout without exporters, in any letter case: it used to export
// nothing and exit 0.
TEST(DumpTest, ForumTypeInAnyLetterCaseAndUnknownTypeRefused) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  struct Case {
    const char* name;
    std::string type;
    int status;
    std::string out;     // standard output
    std::string err;     // standard error
    int notifications;   // batches the stub received
  };
  // An accepted type exports the three members in one batch and exits with 0. A refused one exits
  // with 2, prints nothing on standard output and posts nothing. The name is not trimmed, so
  // "discuz " with a space is unknown, and messages quote it in the letter case it was configured
  // with.
  const std::vector<Case> cases = {
      {"Discuz", "Discuz", 0, Report(0, 3), "", 1},
      {"DISCUZ", "DISCUZ", 0, Report(0, 3), "", 1},
      {"an unknown type", "discus", 2, "", "unsupported forum type \"discus\"\n", 0},
      {"a known type with a trailing space", "discuz ", 2, "", "unsupported forum type \"discuz \"\n", 0},
      {"phpwind, which has no exporter", "phpwind", 2, "",
       "[forum] type: \"phpwind\" has no exporter: dump exports corvalle and discuz forums; replicate -resync covers "
       "the other layouts\n",
       0},
      {"Tarnwick, which has none either", "Tarnwick", 2, "",
       "[forum] type: \"Tarnwick\" has no exporter: dump exports corvalle and discuz forums; replicate -resync covers "
       "the other layouts\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    ASSERT_TRUE(stub.Start());
    scratch::Db db(srv);
    ASSERT_TRUE(LoadTables(db, "discuz", "pre_"));
    ASSERT_TRUE(Insert(db, MembersSql("pre_common_member", 3)));
    Settings s;
    s.type = c.type;
    const DumpRun run = RunDump(srv, db, stub, s);
    EXPECT_EQ(run.result.exit_status, c.status) << run.result.err;
    EXPECT_EQ(run.result.out, c.out);
    EXPECT_EQ(run.result.err, c.err);
    if (c.status == 2) {
      EXPECT_TRUE(run.log.empty());  // refused before the log file exists
    }
    // The stub is started anew for each case, so its count covers this run only. For a refused
    // type the 0 shows that nothing was posted before the refusal.
    auto stats = stub.Stats();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ((*stats)["notifications"], c.notifications);
  }
}

TEST(DumpTest, UndeliveredBatchesAreReportedAndFailTheRun) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start({"--status", "503"}));
  scratch::Db db(srv);
  ASSERT_TRUE(LoadTables(db, "discuz", "pre_"));
  ASSERT_TRUE(Insert(db, MembersSql("pre_common_member", 3) +
                             "INSERT INTO pre_forum_thread (tid, fid, subject) VALUES (1,1,'t');"));
  Settings s;
  s.member_bulk = 2;  // two member batches and one thread batch
  const DumpRun run = RunDump(srv, db, stub, s);
  EXPECT_EQ(run.result.exit_status, 1);
  // The totals on standard output count rows read, not rows delivered, so they look the same as in
  // a run that succeeds. The exit status and standard error are what tell the two apart.
  EXPECT_EQ(run.result.out, Report(1, 3));  // rows read, as before
  // The member batches {1,2} and {3} and the thread batch {1} make 3 failed batches and 2 + 1 + 1
  // = 4 records. No exporter broke off its reading, hence stopped_early=none.
  EXPECT_EQ(run.result.err, "导入未完成 failed_batches=3 failed_records=4 stopped_early=none\n");
  // Three batches with three attempts each leave nine entries. The loop below checks that they are
  // spread evenly: retries counts from 0, and each value occurs once per batch.
  EXPECT_EQ(CountLines(run.log, {"level=error", "action=send", "none 200 status code: 503"}), 9u);
  for (const char* retries : {"retries=0", "retries=1", "retries=2"}) {
    EXPECT_EQ(CountLines(run.log, {"level=error", "action=send", retries}), 3u) << retries;
  }
  // The space after "table=" is part of the match: it asks for a table field with an empty value.
  EXPECT_EQ(CountLines(run.log, {"level=error", "action=create", "table= ", "task_id=nil"}), 3u);
  // Two member batches with three attempts each; Notifications counts attempts, not batches.
  EXPECT_EQ(Notifications(stub, "user").size(), 6u);
  // Each failed batch is named by its ids, after three attempts 1 s and 5 s apart.
  auto records = stub.Records();
  ASSERT_TRUE(records.has_value());
  const std::vector<dump_test::Batch> batches = dump_test::Batches(*records);
  ASSERT_EQ(batches.size(), 3u);
  for (const dump_test::Batch& b : batches) {
    SCOPED_TRACE(b.index + " batch from " + std::to_string(b.ids.front()));
    EXPECT_EQ(b.statuses, (std::vector<int>{503, 503, 503}));
    dump_test::ExpectSpacedAttempts(b);
  }
  // No rows_between is passed, so an entry that gave a span where a short list is expected would
  // fail here.
  dump_test::ExpectFailedBatchesLogged(run.log, batches);
  // A value with a comma is logged in quotes, a single id bare. In the two checks below, the space
  // after the number ends the match, so "ids=3 " cannot be satisfied by an id such as 30.
  EXPECT_EQ(CountLines(run.log, {"task_id=nil", "ids=\"1,2\"", "index=user", "count=2"}), 1u);
  EXPECT_EQ(CountLines(run.log, {"task_id=nil", "ids=3 ", "index=user", "count=1"}), 1u);
  EXPECT_EQ(CountLines(run.log, {"task_id=nil", "ids=1 ", "index=content", "count=1"}), 1u);
}

// A batch that fails for good is logged with what it held, enough to send
// it again: member ids and thread tids as a list of runs, or a batch too
// scattered for a bounded line by its first and last id (the rows between
// them being the batch).
TEST(DumpTest, FailedBatchesNameTheirIds) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start({"--status", "503"}));
  scratch::Db db(srv);
  ASSERT_TRUE(LoadTables(db, "discuz", "pre_"));
  // Members: 2000 odd uids (one batch, a list far too long for one line),
  // then three in a row. Threads: runs, gaps and a pair, three a batch.
  ASSERT_TRUE(Insert(db,
                     "INSERT INTO pre_common_member (uid, username) SELECT seq, CONCAT('m', seq) FROM seq_1_to_3999_step_2;"
                     "INSERT INTO pre_common_member (uid, username) VALUES (5000,'m5000'),(5001,'m5001'),(5002,'m5002');"
                     "INSERT INTO pre_forum_thread (tid, fid, subject) VALUES "
                     "(1,1,'t'),(2,1,'t'),(3,1,'t'),(5,1,'t'),(8,1,'t'),(9,1,'t'),(10,1,'t'),(20,1,'t'),(21,1,'t');"));
  Settings s;
  // The 2000 odd uids from 1 to 3999 fill the first page exactly and leave 5000 to 5002 for the
  // second. The nine threads by three give {1,2,3}, {5,8,9} and {10,20,21}. That makes 5 batches
  // and 2003 + 9 = 2012 records, as the failure line states.
  s.member_bulk = 2000;
  s.thread_bulk = 3;
  s.concurrency = 5;  // every batch at once: one run of the three attempts
  const DumpRun run = RunDump(srv, db, stub, s);
  EXPECT_EQ(run.result.exit_status, 1);
  EXPECT_EQ(run.result.out, Report(9, 2003));
  EXPECT_EQ(run.result.err, "导入未完成 failed_batches=5 failed_records=2012 stopped_early=none\n");

  struct Want {
    const char* index;
    const char* ids;
    int count;
  };
  // Three or more ids in a row are written as a run ("1-3"), while a pair is written out, as 8,9
  // and 20,21 show. Two dots mark a span, which gives the ends of a batch and not a gapless run:
  // 1..3999 stands for 2000 rows.
  const Want wants[] = {
      {"user", "ids=1..3999 ", 2000},    {"user", "ids=5000-5002 ", 3},    {"content", "ids=1-3 ", 3},
      {"content", "ids=\"5,8,9\"", 3}, {"content", "ids=\"10,20,21\"", 3},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.ids);
    EXPECT_EQ(CountLines(run.log, {"level=error", "task_id=nil", w.ids, std::string("index=") + w.index,
                                   "count=" + std::to_string(w.count)}),
              1u);
  }
  auto records = stub.Records();
  ASSERT_TRUE(records.has_value());
  const std::vector<dump_test::Batch> batches = dump_test::Batches(*records);
  ASSERT_EQ(batches.size(), 5u);
  // The rows are read from the database and not from the stub, because the point is that the span
  // covers no row outside the batch. If uid 2 existed, for example, the result would differ from
  // the batch's ids. ORDER BY is needed because the caller compares against a sorted list.
  auto uids_between = [&](const std::string& index, uint64_t first, uint64_t last) {
    EXPECT_EQ(index, "user");
    std::vector<uint64_t> ids;
    // All the uids come back as one string, about 9400 characters for 1 to 3999, so the server's
    // group_concat_max_len has to allow that length. A shortened result would look like missing
    // rows.
    std::istringstream list(scratch::Scalar(db.admin(), "SELECT GROUP_CONCAT(uid ORDER BY uid) FROM `" + db.name() +
                                                            "`.pre_common_member WHERE uid BETWEEN " +
                                                            std::to_string(first) + " AND " + std::to_string(last)));
    for (std::string id; std::getline(list, id, ',');) ids.push_back(std::stoull(id));
    return ids;
  };
  dump_test::ExpectFailedBatchesLogged(run.log, batches, uids_between);
}

TEST(DumpTest, FailedReadIsLoggedAndEndsItsExporterEarly) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start());
  scratch::Db db(srv);
  ASSERT_TRUE(LoadTables(db, "discuz", "pre_"));
  // Thread 1 names post table 2, which does not exist.
  ASSERT_TRUE(Insert(db, MembersSql("pre_common_member", 2) +
                             "INSERT INTO pre_forum_thread (tid, fid, posttableid, subject) VALUES "
                             "(1,1,2,'lost'),(2,1,0,'never read');"));
  Settings s;
  // With one thread per page, the read that fails concerns thread 1 alone, and thread 2 would need
  // another page. This is how the test can tell that the exporter stopped after the failed read.
  s.thread_bulk = 1;
  const DumpRun run = RunDump(srv, db, stub, s);
  EXPECT_EQ(run.result.exit_status, 1);
  // Thread 1 counts as read although its post table is missing; thread 2 does not count. The
  // member exporter is not affected and finishes both of its rows.
  EXPECT_EQ(run.result.out, Report(1, 2));
  // No batch failed to be delivered, yet the run exits with 1: an exporter that stopped early is
  // enough to make the export incomplete.
  EXPECT_EQ(run.result.err, "导入未完成 failed_batches=0 failed_records=0 stopped_early=discuzThread\n");
  EXPECT_EQ(CountLines(run.log, {"level=error", "action=read", "table=pre_forum_post_2"}), 1u);
  // The batch of the failed read is still posted, with empty content.
  const auto threads = Documents(stub, "content");
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.at("thread-1")["body"]["content"], "");
  EXPECT_EQ(Documents(stub, "user").size(), 2u);
}

// -log-dir DIR: the log is DIR/<hostname>.log (made when missing), as
// under the packaged unit's LogsDirectory=.
TEST(DumpTest, LogDirOptionPlacesTheLog) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start());
  scratch::Db db(srv);
  ASSERT_TRUE(LoadTables(db, "discuz", "pre_"));
  ASSERT_TRUE(Insert(db, MembersSql("pre_common_member", 3)));
  testenv::TempDir logs;
  Settings s;
  // The test does not create this subfolder, so dump has to do it before it can open its log.
  s.log_dir = logs.path() + "/forumsync";
  const DumpRun run = RunDump(srv, db, stub, s);
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, Report(0, 3));
  // Three members fit in one batch and there are no threads, so exactly one entry is expected. The
  // whole log is printed on a mismatch.
  EXPECT_EQ(CountLines(run.log, {"level=info", "action=create", "task_id=task-"}), 1u) << ::testing::PrintToString(run.log);
}

TEST(DumpTest, StartupRefusals) {
  struct Case {
    std::string name;
    Settings settings;
    std::vector<std::string> args;  // instead of -config-file <file>
    std::string err_has;
  };
  // Each of these settings departs from the defaults in one field only, so the refusal can be
  // traced to that field.
  Settings no_dump;
  no_dump.with_dump = false;
  Settings no_slots;
  no_slots.concurrency = 0;
  Settings no_members;
  no_members.member_bulk = 0;
  Settings negative_threads;
  negative_threads.thread_bulk = -1;
  Settings no_log_dir;
  // Folders cannot be created under /proc, even by root, so this path fails whatever user runs the
  // tests.
  no_log_dir.log_dir = "/proc/forumsync-none";
  // The last member is a piece of the expected standard error, not the whole of it. Cases with
  // arguments of their own use the default settings, since those arguments take the place of the
  // config file option.
  const std::vector<Case> cases = {
      {"no [dump] table", no_dump, {}, "[dump]"},
      {"concurrency 0", no_slots, {}, "[dump] concurrency must be at least 1, got 0"},
      {"member_bulk_size 0", no_members, {}, "[dump] member_bulk_size must be at least 1, got 0"},
      {"thread_bulk_size -1", negative_threads, {}, "[dump] thread_bulk_size must be at least 1, got -1"},
      {"undefined option", {}, {"-nope"}, "flag provided but not defined: -nope\nUsage of dump:\n"},
      {"help", {}, {"-h"}, "Usage of dump:\n  -config-file string"},
      {"missing file", {}, {"-config-file", "/nonexistent/dump.conf"}, "/nonexistent/dump.conf"},
      {"a log folder that cannot be made", no_log_dir, {}, "mkdir /proc/forumsync-none"},
  };
  FORUMSYNC_REQUIRE_MYSQL(srv);
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start());
  // No tables are loaded and the database is shared by all cases, as each run is expected to end
  // before it exports anything.
  scratch::Db db(srv);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DumpRun run = RunDump(srv, db, stub, c.settings, c.args);
    // Start-up refusals exit with 2, asking for help included. Status 1 is what the tests above
    // expect of a run that started but did not complete.
    EXPECT_EQ(run.result.exit_status, 2);
    EXPECT_NE(run.result.err.find(c.err_has), std::string::npos) << run.result.err;
    EXPECT_EQ(run.result.out, "");
    EXPECT_TRUE(run.log.empty());  // refused before the log file exists
  }
  // One stub serves all the cases, so a single check at the end covers them together: not one
  // request of any kind may have reached it.
  auto stats = stub.Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ((*stats)["requests"], 0);
}

}  // namespace
