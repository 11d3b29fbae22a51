/*
 * Turns row events on a forum's member and thread tables into change records, using only the
 * values in the event. The constructor describes both tables to rules_; Analysis lets rules_ read
 * an event and call back with the table's role, and the callback picks the builder for that role
 * and action. A builder reads the fields it needs first and returns the error if one fails, so no
 * half-filled record leaves it. Layout offers the adapter's factory together with the tables to
 * re-sync.
 */
#include "lib/phpwind/phpwind.h"

#include <array>
#include <utility>

#include "lib/forumkit/fields.h"

namespace phpwind {
namespace {

using forumkit::Action;
using forumkit::HandledResp;
using forumkit::RowFields;

// Ties each table in rules_ to the branch in Analysis that handles it.
enum Role : int { kMember, kThread };

// The columns read from each table, by the adapter's index, with their
// positions in pw_members and pw_threads.
enum MemberColumn : size_t { kMemberUid, kMemberUsername };
// The order must match the column lists given to rules_: kThreadIfcheck is 1 because "ifcheck" is
// listed second there, although its position in the table is 9.
enum ThreadColumn : size_t { kThreadTid, kThreadIfcheck };

HandledResp Record(const char* source, const char* action, bool replicate) {
  HandledResp r;
  r.DataSource = source;
  r.Action = action;
  r.Replicate = replicate;
  // Creates the data the builders write to through `r.Data->`.
  r.Data.emplace();
  return r;
}

}  // namespace

// The database "forum" with the prefix "pw_" gives "forum.pw_members" and "forum.pw_threads". Both
// arguments are used twice, so neither is moved.
PHPWindEventHandler::PHPWindEventHandler(std::string dbName, std::string tablePrefix)
    : rules_({{dbName + "." + tablePrefix + "members", kMember, {{"uid", 0}, {"username", 1}}},
              {dbName + "." + tablePrefix + "threads", kThread, {{"tid", 0}, {"ifcheck", 9}}}}) {}

std::unique_ptr<forumkit::ForumEventHandler> NewPHPWindEventHandler(std::string dbName, std::string tablePrefix) {
  return std::make_unique<PHPWindEventHandler>(std::move(dbName), std::move(tablePrefix));
}

const std::string& PHPWindEventHandler::memberTableName() const { return rules_.Table(kMember); }
const std::string& PHPWindEventHandler::threadTableName() const { return rules_.Table(kThread); }

util::Result<std::vector<HandledResp>> PHPWindEventHandler::Analysis(std::string_view table, std::string_view action,
                                                                     std::span<const std::string> columns,
                                                                     std::span<const std::string> charsets,
                                                                     std::span<const util::Row> rows) {
  // Records carry the rows themselves: nothing is read back.
  (void)charsets;
  return rules_.Analyze(table, action, columns, {}, rows, [this](int role, Action a, const RowFields& row,
                                                             const RowFields* after) {
    if (role == kMember) {
      // `after` is dereferenced for updates only. An action that is neither update nor insert is
      // handled as a delete.
      return a == Action::kUpdate ? memberUpdate(row, *after) : a == Action::kInsert ? memberInsert(row) : memberDelete(row);
    }
    return a == Action::kUpdate ? threadUpdate(row, *after) : a == Action::kInsert ? threadInsert(row) : threadDelete(row);
  });
}

util::Status PHPWindEventHandler::LoadRowData(HandledResp&, std::stop_token) { return {}; }

util::Result<HandledResp> PHPWindEventHandler::memberInsert(const RowFields& row) const {
  auto uid = row.Integer(kMemberUid);
  if (!uid) return util::Fail(uid.error());
  auto name = row.Get<std::string>(kMemberUsername);
  if (!name) return util::Fail(name.error());
  HandledResp r = Record("user", "insert", true);
  r.Data->Set("uid", *uid);
  // The first * opens the Result, the second reaches the string it refers to.
  r.Data->Set("username", **name);
  return r;
}

// Reads the uid alone, so an unreadable username cannot block a deletion.
util::Result<HandledResp> PHPWindEventHandler::memberDelete(const RowFields& row) const {
  auto uid = row.Integer(kMemberUid);
  if (!uid) return util::Fail(uid.error());
  HandledResp r = Record("user", "delete", true);
  r.Data->Set("uid", *uid);
  return r;
}

// An update yields a record even when the name stayed the same, but then with Replicate false and
// no username. The uid comes from the row as it was before the change.
util::Result<HandledResp> PHPWindEventHandler::memberUpdate(const RowFields& before, const RowFields& after) const {
  auto uid = before.Integer(kMemberUid);
  if (!uid) return util::Fail(uid.error());
  auto old_name = before.Get<std::string>(kMemberUsername);
  if (!old_name) return util::Fail(old_name.error());
  auto new_name = after.Get<std::string>(kMemberUsername);
  if (!new_name) return util::Fail(new_name.error());
  HandledResp r = Record("user", "update", false);
  r.Data->Set("uid", *uid);
  if (**old_name != **new_name) {
    r.Replicate = true;
    r.Data->Set("username", **new_name);
  }
  return r;
}

util::Result<HandledResp> PHPWindEventHandler::threadInsert(const RowFields& row) const {
  auto tid = row.Integer(kThreadTid);
  if (!tid) return util::Fail(tid.error());
  auto ifcheck = row.Integer(kThreadIfcheck);
  if (!ifcheck) return util::Fail(ifcheck.error());
  // A thread inserted with an ifcheck other than 1 still gives a record, marked not to be
  // replicated.
  HandledResp r = Record("thread", "insert", *ifcheck == 1);
  r.Data->Set("tid", *tid);
  return r;
}

// Replicates without looking at ifcheck, so the deletion of a thread that was not shown goes out
// as well.
util::Result<HandledResp> PHPWindEventHandler::threadDelete(const RowFields& row) const {
  auto tid = row.Integer(kThreadTid);
  if (!tid) return util::Fail(tid.error());
  HandledResp r = Record("thread", "delete", true);
  r.Data->Set("tid", *tid);
  return r;
}

// Only a change of ifcheck is replicated. From 0 to 1 the record is an "update", from 1 to 0 a
// "delete"; from 1 to 1, as when only the title was edited, Replicate stays false.
util::Result<HandledResp> PHPWindEventHandler::threadUpdate(const RowFields& before, const RowFields& after) const {
  auto tid = before.Integer(kThreadTid);
  if (!tid) return util::Fail(tid.error());
  auto was = before.Integer(kThreadIfcheck);
  if (!was) return util::Fail(was.error());
  auto now = after.Integer(kThreadIfcheck);
  if (!now) return util::Fail(now.error());
  HandledResp r = Record("thread", "update", false);
  if (*was != *now) {
    r.Replicate = true;
    r.Action = *now == 1 ? "update" : "delete";
  }
  r.Data->Set("tid", *tid);
  return r;
}

namespace {

// Bare names without database or prefix, unlike the full names that rules_ matches.
constexpr std::array<std::string_view, 2> kTables = {"members", "threads"};

// A thread is shown while its ifcheck is 1; members are always shown. The
// records carry what the row holds (no enrichment).
constexpr std::array<forumkit::ResyncTable, 2> kResync = {{
    {"members", "members", "uid", std::nullopt},
    {"threads", "threads", "tid", forumkit::HiddenWhen{"ifcheck", forumkit::HiddenWhen::Test::kNotOne, 1}},
}};

// Has the form the layout's `adapter` field needs: one settings object in, a handler out.
std::unique_ptr<forumkit::ForumEventHandler> MakeAdapter(forumkit::AdapterSettings s) {
  return NewPHPWindEventHandler(std::move(s.database), std::move(s.table_prefix));
}

}  // namespace

const forumkit::Layout& Layout() {
  // Built on the first call, which C++ makes thread-safe for a local static; the returned
  // reference stays valid until the program exits.
  static const forumkit::Layout layout{.name = "phpwind", .tables = kTables, .adapter = MakeAdapter, .resync = kResync};
  return layout;
}

}  // namespace phpwind
