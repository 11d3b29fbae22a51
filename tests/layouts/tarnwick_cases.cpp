// The Tarnwick cases of the adapter table: row events of the PHPWind-style
// tables and the records they give, completed from a real forum database,
// with the site's board list.
#include "lib/tarnwick/tarnwick.h"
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

// Threads as the fixture holds them (boards 247, 305 and 300 listed, 181
// not; thread 20 in pwsite), and a thread that is gone.
const std::string kThread22 =
    R"({"category_id":305,"content":"Text of 22","created_at":1615230500,"like_num":0,"primary_id":22,)"
    R"("reply_num":0,"status":1,"title":"Last board","type":1,"user_id":1,"view_num":1})";
// ifcheck is 0 for this thread, which appears here as status 2. The same body is expected when it
// moves into a listed board, as an update, and when ifcheck goes from 1 to 0, as a delete.
const std::string kThread23 =
    R"({"category_id":300,"content":"Text of 23","created_at":1615230600,"like_num":0,"primary_id":23,)"
    R"("reply_num":0,"status":2,"title":"Pending","type":1,"user_id":2,"view_num":0})";
// Board 181 is unlisted, so inserts and updates of the thread row go unsent and this body is
// reached through a text edit alone. Its title differs from the "s" in the thread images, and the
// text event carries no title at all: it comes from the database.
const std::string kThread24 =
    R"({"category_id":181,"content":"Edited text of 24","created_at":1615230700,"like_num":0,"primary_id":24,)"
    R"("reply_num":1,"status":1,"title":"Shown, unlisted","type":1,"user_id":1,"view_num":2})";
// The body for thread 31, which has no row left to read. The deleted image still has a board, a
// subject and an ifcheck of 1, but none of them reach the body: looked-up fields are null, while
// like_num, status and type keep fixed values. The thread's id survives in the record's own id,
// "thread-31", taken from the event.
const std::string kGoneThread =
    R"({"category_id":null,"content":null,"created_at":null,"like_num":0,"primary_id":null,"reply_num":null,)"
    R"("status":2,"title":null,"type":1,"user_id":null,"view_num":null})";

// As in the PHPWind table, a wrong adapter type gives a single line of text that cannot equal the
// expected list. The text table comes third, matching {M, T, C}.
std::vector<std::string> TableNames(const forumkit::ForumEventHandler& adapter) {
  const auto* h = dynamic_cast<const tarnwick::TarnwickEventHandler*>(&adapter);
  if (!h) return {"not a TarnwickEventHandler"};
  return {h->memberTableName(), h->threadTableName(), h->threadContentTableName()};
}

}  // namespace

LayoutCases TarnwickCases(const Forum& forum) {
  const std::string& db = forum.db;
  const std::string M = db + ".pw_members", T = db + ".pw_threads", C = db + ".pw_tmsgs";
  LayoutCases c;
  c.table_names = TableNames;
  c.want_table_names = {M, T, C};
  c.events = {
      // Members, as at Corvalle; regdate is int(10) unsigned, read as the registration time.
      {"member insert", M, "insert", {Member(1, "alice", 2)}, Sent("user", "1", "create", kAlice)},
      {"member rename", M, "update", {Member(1, "alyce", 2), Member(1, "alice", 2)},
       Sent("user", "1", "update", kAlice)},
      {"regdate follows the host's zone", M, "update", {Member(1, "alice", 1), Member(1, "alice", 2)},
       Sent("user", "1", "update", R"({"gender":2,"regdate":"2021-03-09","uid":1,"username":"alice"})"), "CST-8"},
      {"other member columns only", M, "update", {Member(1, "alice", 2, 0), Member(1, "alice", 2)},
       Unsent("user", "1", "update", R"({"gender":2,"uid":1,"username":"alice"})")},
      {"member deletion", M, "delete", {Member(9, "gone")},
       Sent("user", "9", "delete", R"({"gender":null,"regdate":"1970-01-01","uid":null,"username":null})")},
      // Thread creation: ifcheck 1 in a listed board.
      {"created in the first listed board", T, "insert", {Thread(20, 247, "Listed <b>", 1)},
       Sent("content", R"("thread-20")", "create", kThread20)},
      {"created in the last listed board", T, "insert", {Thread(22, 305, "Last board", 1)},
       Sent("content", R"("thread-22")", "create", kThread22)},
      {"created in board 444", T, "insert", {Thread(20, 444, "s", 1)}, Unsent("content", "20", "create")},
      {"created in board 0", T, "insert", {Thread(20, 0, "s", 1)}, Unsent("content", "20", "create")},
      {"created in an unlisted board", T, "insert", {Thread(24, 181, "s", 1)}, Unsent("content", "24", "create")},
      {"created awaiting moderation", T, "insert", {Thread(23, 300, "Pending", 0)}, Unsent("content", "23", "create")},
      // Thread updates: nothing unless the new board is listed.
      {"moved out of the listed boards", T, "update", {Thread(20, 247, "s", 1), Thread(20, 181, "s", 1)},
       Unsent("content", "20", "update")},
      {"moved into a listed board, ifcheck 0 unchanged", T, "update",
       {Thread(23, 181, "Pending", 0), Thread(23, 300, "Pending", 0)},
       Sent("content", R"("thread-23")", "update", kThread23)},
      {"moved between listed boards", T, "update", {Thread(22, 247, "Last board", 1), Thread(22, 305, "Last board", 1)},
       Sent("content", R"("thread-22")", "update", kThread22)},
      {"ifcheck change in an unlisted board", T, "update", {Thread(24, 181, "s", 0), Thread(24, 181, "s", 1)},
       Unsent("content", "24", "update")},
      {"ifcheck 0 to 1 in a listed board", T, "update", {Thread(20, 247, "s", 0), Thread(20, 247, "s", 1)},
       Sent("content", R"("thread-20")", "update", kThread20)},
      {"ifcheck 1 to 0 sends the full body", T, "update",
       {Thread(23, 300, "Pending", 1), Thread(23, 300, "Pending", 0)},
       Sent("content", R"("thread-23")", "delete", kThread23)},
      {"subject change", T, "update", {Thread(20, 247, "Old", 1), Thread(20, 247, "Listed <b>", 1)},
       Sent("content", R"("thread-20")", "update", kThread20)},
      {"view counter only", T, "update", {Thread(20, 247, "s", 1, 8), Thread(20, 247, "s", 1, 9)},
       Unsent("content", "20", "update")},
      {"thread deletion in an unlisted board", T, "delete", {Thread(31, 181, "Gone", 1)},
       Sent("content", R"("thread-31")", "delete", kGoneThread)},
      // Thread text: edits count in any board.
      {"text edit in an unlisted board", C, "update", {Tmsg(24, "Old text"), Tmsg(24, "Edited text of 24")},
       Sent("content", R"("thread-24")", "index", kThread24)},
      {"text row rewritten unchanged", C, "update", {Tmsg(24, "Same"), Tmsg(24, "Same")},
       Unsent("content", "24", "index")},
      {"two text edits in one statement", C, "update",
       {Tmsg(24, "Old text"), Tmsg(24, "Edited text of 24"), Tmsg(20, "Same"), Tmsg(20, "Same")},
       Sent("content", R"("thread-24")", "index", kThread24) + "\n" + Unsent("content", "20", "index")},
      {"text edit with an added column", C, "update",
       {Added(Tmsg(24, "Old text"), 2), Added(Tmsg(24, "Edited text of 24"), 2)},
       Sent("content", R"("thread-24")", "index", kThread24), "UTC", AddedName(forum.ColumnNames("pw_tmsgs"), 2)},
      {"text row insert", C, "insert", {Tmsg(24, "t")}, ""},
      {"text row delete", C, "delete", {Tmsg(24, "t")}, ""},
      // Tables and actions that are not the adapter's.
      {"other prefix", db + ".cv_members", "insert", {Member(1, "alice")}, ""},
      {"other database", "other.pw_threads", "insert", {Thread(20, 247, "s", 1)}, ""},
      {"action compared exactly", T, "Delete", {Thread(20, 247, "s", 1)}, ""},
      // Events the adapter cannot read.
      {"no rows", T, "delete", {}, "error: event without rows"},
      {"text update without after image", C, "update", {Tmsg(24, "t")},
       "error: update event without a before/after pair"},
      {"short member row", M, "update", {Member(1, "a"), Cut(Member(1, "a"), 5)},
       "error: row has 5 columns, column 9 is needed"},
      {"text not a byte string", C, "update", {Tmsg(24, "a"), With(Tmsg(24, "b"), 11, std::string("b"))},
       "error: column 11 holds text, expected bytes"},
      {"short text row", C, "update", {Cut(Tmsg(24, "a"), 11), Tmsg(24, "b")},
       "error: row has 11 columns, column 11 is needed"},
  };
  // No late-visible insert cases.
  c.legacy = pwsite::Legacy({{fixtures::kGbk, "gbk"},
                             {fixtures::kGbk, "utf8mb4"},
                             {fixtures::kBig5, "utf8mb4"},
                             {fixtures::kLatin1, "latin1"}},
                            M, T);
  const std::string gbk_text = fixtures::kGbk.text;
  c.held_changes = {
      {"text edited", {"pw_tmsgs"}, C, {Tmsg(20, "Text of 20 & more"), Tmsg(20, "New text of 20")},
       "UPDATE pw_tmsgs SET content = 'New text of 20' WHERE tid = 20", R"("content":"New text of 20")"},
      {"thread retitled", {"pw_threads"}, T, {Thread(20, 247, "Listed <b>", 1), Thread(20, 247, "Relisted", 1)},
       "UPDATE pw_threads SET `subject` = 'Relisted' WHERE tid = 20", R"("title":"Relisted")"},
      {"thread hidden", {"pw_threads"}, T, {Thread(22, 305, "Last board", 1), Thread(22, 305, "Last board", 0)},
       "UPDATE pw_threads SET ifcheck = 0 WHERE tid = 22", R"("status":2,)"},
      {"member renamed", {"pw_members"}, M, {Member(1, "alice", 2), Member(1, "alicia", 2)},
       "UPDATE pw_members SET username = 'alicia' WHERE uid = 1", R"("username":"alicia")"},
      {"text edited in a gbk forum", {"pw_tmsgs"}, C, {Tmsg(20, "Text of 20 & more"), Tmsg(20, gbk_text)},
       "SET NAMES gbk; UPDATE pw_tmsgs SET content = '" + gbk_text + "' WHERE tid = 20; SET NAMES utf8mb4",
       R"("content":"第一帖内容")", "ALTER TABLE pw_tmsgs CONVERT TO CHARACTER SET gbk"},
  };
  c.batch = pwsite::Batch();
  c.long_text = pwsite::kLongText;
  return c;
}

}  // namespace adapters
