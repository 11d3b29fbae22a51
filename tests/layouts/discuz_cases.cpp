// The Discuz X3 cases of the adapter table: row events of the X3 tables and
// the records they give, completed from a real forum database through the
// record models.
#include "lib/discuz/discuz.h"
#include "tests/fixtures/discuz_x3_images.h"
#include "tests/layouts/adapters.h"

namespace adapters {
namespace {

using fixtures::Added;
using fixtures::AddedName;
using fixtures::Cut;
using fixtures::Sent;
using fixtures::Unsent;
using fixtures::With;
using fixtures::discuz::Member;
using fixtures::discuz::Post;
using fixtures::discuz::Profile;
using fixtures::discuz::Thread;
using util::Bytes;

// Documents of the fixture's members and threads.
const std::string kAlice = R"({"gender":2,"regdate":"2021-03-08","uid":1,"username":"alice"})";
// Used for member events and profile events alike: either one leads to the same document, joined
// from both tables. Keys stand in alphabetical order, and since the comparison is on text, a new
// field has to be put in its sorted place.
const std::string kBob = R"({"gender":1,"regdate":"1970-01-01","uid":2,"username":"bob"})";
const std::string kThread10 =
    R"({"category_id":2,"content":"First post of 10","created_at":1615230100,"like_num":5,"primary_id":10,)"
    R"("reply_num":1,"status":1,"title":"Hello \u003call\u003e \u0026 welcome","type":1,"user_id":1,"view_num":7})";
// Hidden, its posts in pre_forum_post_3.
const std::string kThread11 =
    R"({"category_id":2,"content":"First post of 11","created_at":1615230400,"like_num":0,"primary_id":11,)"
    R"("reply_num":0,"status":3,"title":"Hidden","type":1,"user_id":1,"view_num":0})";
// Only its first post is left.
const std::string kThread14 =
    R"({"category_id":0,"content":"Orphan post","created_at":0,"like_num":0,"primary_id":0,"reply_num":0,)"
    R"("status":1,"title":"","type":1,"user_id":0,"view_num":0})";
// Thread 10's subject unescaped, as a row image holds it. Cases that must not count as a subject
// change use it on both sides of the pair: with views going from 6 to 7 and this subject twice,
// the record stays unsent. With "Hi" before and this after, it is sent.
const std::string kHello = "Hello <all> & welcome";

// Reaches the getters that only the concrete adapter has; EventsToRecords calls it through a
// function pointer and compares the result with want_table_names.
std::vector<std::string> TableNames(const forumkit::ForumEventHandler& adapter) {
  // A mismatch gives null here, not an exception, so the check below must come before any use of
  // h.
  const auto* h = dynamic_cast<const discuz::DiscuzEventHandler*>(&adapter);
  // A single explanatory entry differs in length from the four wanted names, so the comparison
  // fails and prints the reason.
  if (!h) return {"not a DiscuzEventHandler"};
  // The order is member, profile, thread, post, the same as M, P, T, F in want_table_names;
  // swapping two on one side only would fail the test.
  return {h->memberTableName(), h->memberProfileTableName(), h->threadTableName(), h->threadContentTableName()};
}

// Converts the member, thread and post tables to `text`'s character set and
// writes its name, subject and text into member 1 and thread 10.
bool WriteLegacyRows(fixtures::ForumDb& forum, const fixtures::LegacyText& text) {
  // The split table pre_forum_post_3 is converted along with the others though no row of it is
  // rewritten. The three strings go between single quotes as they are, so they must not contain a
  // quote. The condition on `first` limits the new text to the opening post and leaves replies of
  // thread 10 alone. Member 1 and thread 10 must stay the ids used by the legacy images in
  // DiscuzCases, or the documents read back would not carry these texts. The result is asserted by
  // the test.
  return forum.Legacy({"pre_common_member", "pre_forum_thread", "pre_forum_post", "pre_forum_post_3"}, text.charset,
                      std::string("UPDATE pre_common_member SET username = '") + text.name +
                          "' WHERE uid = 1; UPDATE pre_forum_thread SET subject = '" + text.subject +
                          "' WHERE tid = 10; UPDATE pre_forum_post SET message = '" + text.text +
                          "' WHERE tid = 10 AND `first` = 1");
}

}  // namespace

LayoutCases DiscuzCases(const Forum& forum) {
  const std::string& db = forum.db;
  const std::string M = db + ".pre_common_member", P = db + ".pre_common_member_profile",
                    T = db + ".pre_forum_thread", F = db + ".pre_forum_post";
  LayoutCases c;
  c.images = {{"pre_common_member", Member(1, "a")},
              {"pre_common_member_profile", Profile(1, 0)},
              {"pre_forum_thread", Thread(1, 2, "s")},
              {"pre_forum_post", Post(1, 2, 1, "m")}};
  c.table_names = TableNames;
  c.want_table_names = {M, P, T, F};
  c.handled = {F + "_1", F + "_127"};
  c.not_handled = {F + "_", F + "_1a", F + "_-1", F + "s_1"};
  c.events = {
      // Members.
      {"member insert", M, "insert", {Member(1, "alice")}, Sent("user", "1", "index", kAlice)},
      {"three member rows give three records", M, "insert",
       {Member(1, "alice"), Member(2, "bob"), Member(3, "carol")},
       Sent("user", "1", "index", kAlice) + "\n" + Sent("user", "2", "index", kBob) + "\n" +
           Unsent("user", "3", "index", R"({"uid":3,"username":"carol"})")},
      {"member rename", M, "update", {Member(1, "alyce"), Member(1, "alice")}, Sent("user", "1", "index", kAlice)},
      {"regdate follows the host's zone", M, "update", {Member(1, "alyce"), Member(1, "alice")},
       Sent("user", "1", "index", R"({"gender":2,"regdate":"2021-03-09","uid":1,"username":"alice"})"), "CST-8"},
      {"other member columns only", M, "update", {Member(1, "alice", 0, 0), Member(1, "alice", 0, 1)},
       Unsent("user", "1", "index", R"({"uid":1})")},
      {"state turning negative sends the full body", M, "update", {Member(2, "bob", 0), Member(2, "bob", -1)},
       Sent("user", "2", "delete", kBob)},
      {"negative state without a profile", M, "update", {Member(3, "carol", -1), Member(3, "carol", -1)},
       Sent("user", "3", "delete", R"({"uid":3})")},
      {"rename without a profile waits for it", M, "update", {Member(3, "karol"), Member(3, "carol")},
       Unsent("user", "3", "index", R"({"uid":3,"username":"carol"})")},
      {"member deletion", M, "delete", {Member(9, "gone")}, Sent("user", "9", "delete", R"({"uid":9})")},
      // Profiles.
      {"profile insert", P, "insert", {Profile(1, 2)}, Sent("user", "1", "index", kAlice)},
      {"gender change", P, "update", {Profile(1, 0), Profile(1, 2)}, Sent("user", "1", "index", kAlice)},
      {"other profile columns only", P, "update", {Profile(1, 2, "A"), Profile(1, 2, "B")},
       Unsent("user", "1", "index")},
      {"profile deletion", P, "delete", {Profile(1, 2)}, ""},
      // Threads.
      {"thread insert visible", T, "insert", {Thread(10, 2, kHello)},
       Sent("content", R"("thread-10")", "create", kThread10)},
      {"thread insert hidden", T, "insert", {Thread(11, 2, "Hidden", -2)}, Unsent("content", "11", "create")},
      {"first post not yet written", T, "insert", {Thread(12, 3, "Draft")}, Unsent("content", "12", "create")},
      {"display order 0 to -1", T, "update", {Thread(10, 2, kHello, 0), Thread(10, 2, kHello, -1)},
       Sent("content", R"("thread-10")", "delete", "{}")},
      {"display order -1 to 0", T, "update", {Thread(10, 2, kHello, -1), Thread(10, 2, kHello, 0)},
       Sent("content", R"("thread-10")", "index", kThread10)},
      {"display order -1 to -2", T, "update", {Thread(10, 2, kHello, -1), Thread(10, 2, kHello, -2)},
       Sent("content", R"("thread-10")", "delete", "{}")},
      {"hidden thread subject change, post table 3", T, "update",
       {Thread(11, 2, "Hiden", -3, 0, 3), Thread(11, 2, "Hidden", -3, 0, 3)},
       Sent("content", R"("thread-11")", "index", kThread11)},
      {"board move", T, "update", {Thread(10, 1, kHello), Thread(10, 2, kHello)},
       Sent("content", R"("thread-10")", "index", kThread10)},
      {"view counter only", T, "update", {Thread(10, 2, kHello, 0, 6), Thread(10, 2, kHello, 0, 7)},
       Unsent("content", "10", "index")},
      {"one record per pair, odd image ignored", T, "update",
       {Thread(10, 2, kHello, 0), Thread(10, 2, kHello, -1), Thread(11, 2, "Hiden", -3), Thread(11, 2, "Hidden", -3),
        Thread(12, 3, "Draft", 0)},
       Sent("content", R"("thread-10")", "delete", "{}") + "\n" +
           Sent("content", R"("thread-11")", "index", kThread11)},
      {"thread deletion", T, "delete", {Thread(10, 2, kHello)}, Sent("content", R"("thread-10")", "delete", "{}")},
      // Statements that change several rows: one record per row (pair).
      {"two members banned", M, "update",
       {Member(1, "alice", 0), Member(1, "alice", -1), Member(2, "bob", 0), Member(2, "bob", -1)},
       Sent("user", "1", "delete", kAlice) + "\n" + Sent("user", "2", "delete", kBob)},
      {"two members deleted", M, "delete", {Member(9, "gone"), Member(8, "went")},
       Sent("user", "9", "delete", R"({"uid":9})") + "\n" + Sent("user", "8", "delete", R"({"uid":8})")},
      {"two profiles inserted", P, "insert", {Profile(1, 2), Profile(2, 1)},
       Sent("user", "1", "index", kAlice) + "\n" + Sent("user", "2", "index", kBob)},
      {"two genders changed", P, "update", {Profile(1, 0), Profile(1, 2), Profile(2, 2), Profile(2, 1)},
       Sent("user", "1", "index", kAlice) + "\n" + Sent("user", "2", "index", kBob)},
      {"two threads inserted", T, "insert", {Thread(10, 2, kHello), Thread(11, 2, "Hidden", -2)},
       Sent("content", R"("thread-10")", "create", kThread10) + "\n" + Unsent("content", "11", "create")},
      {"two threads deleted", T, "delete", {Thread(10, 2, kHello), Thread(11, 2, "Hidden")},
       Sent("content", R"("thread-10")", "delete", "{}") + "\n" + Sent("content", R"("thread-11")", "delete", "{}")},
      {"first post and a reply inserted", F, "insert", {Post(1, 10, 1, "First post of 10"), Post(2, 10, 0, "Re")},
       Sent("content", R"("thread-10")", "index", kThread10) + "\n" + Unsent("content", "null", "index")},
      {"two first posts edited", F, "update",
       {Post(1, 10, 1, "a"), Post(1, 10, 1, "First post of 10"), Post(3, 11, 1, "b"), Post(3, 11, 1, "c")},
       Sent("content", R"("thread-10")", "index", kThread10) + "\n" +
           Sent("content", R"("thread-11")", "index", kThread11)},
      // Posts moved to a split table: the thread's posttableid names it.
      {"first post edit in a split table", F + "_3", "update",
       {Post(3, 11, 1, "First post"), Post(3, 11, 1, "First post of 11")},
       Sent("content", R"("thread-11")", "index", kThread11)},
      {"first post insert in a split table", F + "_3", "insert", {Post(3, 11, 1, "First post of 11")},
       Sent("content", R"("thread-11")", "index", kThread11)},
      {"not a split table", F + "_3a", "update", {Post(3, 11, 1, "a"), Post(3, 11, 1, "b")}, ""},
      // A forum plugin's column in the middle of each table: the same records.
      {"member rename with an added column", M, "update",
       {Added(Member(1, "alyce"), 1), Added(Member(1, "alice"), 1)}, Sent("user", "1", "index", kAlice), "UTC",
       AddedName(forum.ColumnNames("pre_common_member"), 1)},
      {"gender change with an added column", P, "update", {Added(Profile(1, 0), 1), Added(Profile(1, 2), 1)},
       Sent("user", "1", "index", kAlice), "UTC", AddedName(forum.ColumnNames("pre_common_member_profile"), 1)},
      {"thread hidden with an added column", T, "update",
       {Added(Thread(10, 2, kHello, 0), 2), Added(Thread(10, 2, kHello, -1), 2)},
       Sent("content", R"("thread-10")", "delete", "{}"), "UTC",
       AddedName(forum.ColumnNames("pre_forum_thread"), 2)},
      {"subject change with an added column", T, "update",
       {Added(Thread(10, 2, "Hi"), 5), Added(Thread(10, 2, kHello), 5)},
       Sent("content", R"("thread-10")", "index", kThread10), "UTC",
       AddedName(forum.ColumnNames("pre_forum_thread"), 5)},
      {"first post edit with an added column", F, "update",
       {Added(Post(1, 10, 1, "a"), 1), Added(Post(1, 10, 1, "First post of 10"), 1)},
       Sent("content", R"("thread-10")", "index", kThread10), "UTC",
       AddedName(forum.ColumnNames("pre_forum_post"), 1)},
      // Widened integer columns.
      {"widened tid and display order", T, "update",
       {With(With(Thread(10, 2, kHello, 0), 0, uint64_t{10}), 15, int16_t{0}),
        With(With(Thread(10, 2, kHello, 0), 0, uint64_t{10}), 15, int16_t{-1})},
       Sent("content", R"("thread-10")", "delete", "{}")},
      {"widened uid and status", M, "update",
       {With(With(Member(2, "bob"), 0, uint64_t{2}), 4, int32_t{0}),
        With(With(Member(2, "bob"), 0, uint64_t{2}), 4, int32_t{-1})},
       Sent("user", "2", "delete", kBob)},
      // A column the adapter reads is gone or changed kind.
      {"display order column dropped", T, "update", {Thread(10, 2, kHello), Thread(10, 2, kHello)},
       "error: the table has no column \"displayorder\"", "UTC", {"tid", "fid", "subject"}},
      {"subject no longer text", T, "update", {Thread(10, 2, kHello), With(Thread(10, 2, kHello), 9, uint32_t{1})},
       "error: column \"subject\" holds uint32, expected text", "UTC", forum.ColumnNames("pre_forum_thread")},
      // Posts: only a thread's first post counts.
      {"first post insert", F, "insert", {Post(1, 10, 1, "First post of 10")},
       Sent("content", R"("thread-10")", "index", kThread10)},
      {"reply insert", F, "insert", {Post(2, 10, 0, "A reply to 10")}, Unsent("content", "null", "index")},
      {"first post edit", F, "update", {Post(1, 10, 1, "Frist post"), Post(1, 10, 1, "First post of 10")},
       Sent("content", R"("thread-10")", "index", kThread10)},
      {"first post rewritten unchanged", F, "update", {Post(1, 10, 1, "Same"), Post(1, 10, 1, "Same")},
       Unsent("content", "10", "index")},
      {"reply edit", F, "update", {Post(2, 10, 0, "A reply"), Post(2, 10, 0, "A reply to 10")},
       Unsent("content", "null", "index")},
      {"first post of a gone thread", F, "insert", {Post(5, 14, 1, "Orphan post")},
       Sent("content", R"("thread-14")", "index", kThread14)},
      {"post deletion", F, "delete", {Post(1, 10, 1, "x")}, R"( false [{"id":null,"action":"","body":null}])"},
      // Tables and actions that are not the adapter's.
      {"unprefixed table", db + ".common_member", "insert", {Member(1, "alice")}, ""},
      {"schema name case differs", "Forum" + db + ".pre_common_member", "insert", {Member(1, "alice")}, ""},
      {"longer table name", M + "_count", "insert", {Member(1, "alice")}, ""},
      {"action compared exactly", M, "INSERT", {Member(1, "alice")}, ""},
      // Events the adapter cannot read.
      {"no rows", M, "insert", {}, "error: event without rows"},
      {"update without after image", P, "update", {Profile(1, 2)}, "error: update event without a before/after pair"},
      {"short member row", M, "update", {Member(1, "a"), Cut(Member(1, "b"), 4)},
       "error: row has 4 columns, column 4 is needed"},
      {"username not text", M, "insert", {With(Member(1, "alice"), 2, Bytes{"alice"})},
       "error: column 2 holds bytes, expected text"},
      {"subject not text in the second pair", T, "update",
       {Thread(10, 2, kHello), Thread(10, 2, kHello), Thread(11, 2, "s"), With(Thread(11, 2, "s"), 9, Bytes{"s"})},
       "error: pair 1: column 9 holds bytes, expected text"},
      {"post text not a byte string", F, "update",
       {Post(1, 10, 1, "a"), With(Post(1, 10, 1, "b"), 8, std::string("b"))},
       "error: column 8 holds text, expected bytes"},
  };
  c.late_inserts = {
      {"profile of a member without one", db + ".pre_common_member_profile", Profile(3, 2),
       "INSERT INTO pre_common_member_profile (uid, realname, gender) VALUES (3, 'Carol C.', 2)",
       R"("username":"carol")"},
      {"first post of a thread", db + ".pre_forum_post", Post(6, 12, 1, "Late post"),
       "INSERT INTO pre_forum_post (pid, fid, tid, `first`, message) VALUES (6, 3, 12, 1, 'Late post')",
       R"("content":"Late post")"},
      {"thread whose post came first", db + ".pre_forum_thread", Thread(20, 2, "Late thread"),
       "INSERT INTO pre_forum_thread (tid, fid, posttableid, `subject`) VALUES (20, 2, 0, 'Late thread')",
       R"("title":"Late thread")",
       // Its first post is there before its thread row.
       "INSERT INTO pre_forum_post (pid, fid, tid, `first`, message) VALUES (7, 2, 20, 1, 'Post of 20')"},
  };
  const std::string gbk_name = fixtures::kGbk.name, gbk_text = fixtures::kGbk.text;
  // InnoDB keeps an AUTO_INCREMENT column only first in a key: forums moved
  // to InnoDB drop it from position.
  const std::string kPostsForInnodb = "ALTER TABLE pre_forum_post MODIFY position int(8) unsigned NOT NULL";
  c.held_changes = {
      {"member renamed", {"pre_common_member"}, M, {Member(1, "alice"), Member(1, "alicia")},
       "UPDATE pre_common_member SET username = 'alicia' WHERE uid = 1", R"("username":"alicia")"},
      {"gender changed", {"pre_common_member_profile"}, P, {Profile(1, 2), Profile(1, 1)},
       "UPDATE pre_common_member_profile SET gender = 1 WHERE uid = 1", R"("gender":1,)"},
      {"thread retitled", {"pre_forum_thread"}, T, {Thread(10, 2, kHello), Thread(10, 2, "Welcome back")},
       "UPDATE pre_forum_thread SET `subject` = 'Welcome back' WHERE tid = 10", R"("title":"Welcome back")"},
      {"thread shown again", {"pre_forum_thread"}, T, {Thread(10, 2, kHello, -1), Thread(10, 2, kHello, 0)},
       "UPDATE pre_forum_thread SET displayorder = 0 WHERE tid = 10", R"("status":1,)",
       "UPDATE pre_forum_thread SET displayorder = -1 WHERE tid = 10"},
      {"thread moved", {"pre_forum_thread"}, T, {Thread(10, 2, kHello), Thread(10, 7, kHello)},
       "UPDATE pre_forum_thread SET fid = 7 WHERE tid = 10", R"("category_id":7,)"},
      {"first post edited", {"pre_forum_post"}, F,
       {Post(1, 10, 1, "First post of 10"), Post(1, 10, 1, "Edited post of 10")},
       "UPDATE pre_forum_post SET message = 'Edited post of 10' WHERE pid = 1", R"("content":"Edited post of 10")",
       kPostsForInnodb},
      // Binlog text of a CHAR/VARCHAR column arrives as UTF-8, a TEXT
      // column's as the bytes of its character set.
      {"member renamed in a gbk forum", {"pre_common_member"}, M, {Member(1, "alice"), Member(1, "爱丽丝")},
       "SET NAMES gbk; UPDATE pre_common_member SET username = '" + gbk_name + "' WHERE uid = 1; SET NAMES utf8mb4",
       R"("username":"爱丽丝")", "ALTER TABLE pre_common_member CONVERT TO CHARACTER SET gbk"},
      {"first post edited in a gbk forum", {"pre_forum_post"}, F,
       {Post(1, 10, 1, "First post of 10"), Post(1, 10, 1, gbk_text)},
       "SET NAMES gbk; UPDATE pre_forum_post SET message = '" + gbk_text + "' WHERE pid = 1; SET NAMES utf8mb4",
       R"("content":"第一帖内容")", kPostsForInnodb + "; ALTER TABLE pre_forum_post CONVERT TO CHARACTER SET gbk"},
  };
  using S = std::string;
  // Members: shown, hidden (bob), without a profile (carol), gone since
  // read (5). Threads: shown, shown in the read while hidden now with its
  // posts in post table 3 (11), without a first post (12), hidden (13), gone
  // since read (20).
  c.batch = {
      {"members",
       {{uint32_t{1}, S("alice"), int8_t{0}}, {uint32_t{2}, S("bob"), int8_t{-1}}, {uint32_t{3}, S("carol"), int8_t{0}},
        {uint32_t{5}, S("eve"), int8_t{0}}},
       {9}},
      {"threads",
       {{uint32_t{10}, uint32_t{2}, S(kHello), int8_t{0}}, {uint32_t{11}, uint32_t{2}, S("Hidden"), int8_t{0}},
        {uint32_t{12}, uint32_t{3}, S("Draft"), int8_t{0}}, {uint32_t{13}, uint32_t{2}, S("Gone"), int8_t{-1}},
        {uint32_t{20}, uint32_t{2}, S("Gone since"), int8_t{0}}},
       {14}},
  };
  c.long_text =
      "UPDATE pre_forum_post SET message = REPEAT('A long first post <p>&amp; \xE9\x95\xB7\xE3\x81\x84 ', 40000) "
      "WHERE tid = 10 AND `first` = 1";
  c.legacy = {.forums = {{fixtures::kGbk, "gbk"}, {fixtures::kGbk, "utf8mb4"}, {fixtures::kLatin1, "latin1"}},
              .write = WriteLegacyRows,
              .members = M,
              .member = {Member(1, "x"), Member(1, "y")},
              .threads = T,
              .thread = {Thread(10, 1, "x"), Thread(10, 2, "x")}};
  return c;
}

}  // namespace adapters
