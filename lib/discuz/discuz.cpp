#include "lib/discuz/discuz.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <utility>

#include "lib/discuz/export.h"
#include "lib/forumkit/document.h"

#include "lib/forumkit/fields.h"
#include "lib/mysql/naming.h"
#include "model/discuz/model.h"

namespace discuz {
namespace {

using forumkit::Action;
using forumkit::Body;
using forumkit::ConvertUnsignedIntField;
using forumkit::HandledResp;
using forumkit::RowFields;
using forumkit::Rows;

// The columns read from each table, by the adapter's index, with their
// positions in the Discuz X3 tables.
enum MemberColumn : size_t { kMemberUid, kMemberUsername, kMemberStatus /* negative: the member leaves the index */ };
enum ProfileColumn : size_t { kProfileUid, kProfileGender };
enum ThreadColumn : size_t { kThreadTid, kThreadFid, kThreadSubject, kThreadDisplayorder /* negative: hidden */ };
enum PostColumn : size_t { kPostTid, kPostFirst /* 1 on a thread's first post */, kPostMessage };

// The order must match the enum above, since the code reads by enum value and not by table
// position: the member status is index 2 here and column 4 in the table.
std::vector<forumkit::Column> MemberColumns() { return {{"uid", 0}, {"username", 2}, {"status", 4}}; }
std::vector<forumkit::Column> ProfileColumns() { return {{"uid", 0}, {"gender", 2}}; }
std::vector<forumkit::Column> ThreadColumns() { return {{"tid", 0}, {"fid", 1}, {"subject", 9}, {"displayorder", 15}}; }
// The post positions differ from the indexes in the same way: tid is index 0 but column 2, and
// message is index 2 but column 8.
std::vector<forumkit::Column> PostColumns() { return {{"tid", 2}, {"first", 3}, {"message", 8}}; }

// "status" of a thread document sent by replicate: 1 shown (display order
// 0 or more), else 3.
int64_t ReplicatedThreadStatus(int64_t displayorder) { return displayorder >= 0 ? 1 : 3; }

// The body is created empty, so callers can write through Data at once. An absent id together with
// a false flag makes a record that stands for nothing to send.
HandledResp Record(const char* source, const char* action, util::Value id, bool replicate) {
  HandledResp r;
  r.Replicate = replicate;
  r.PrimaryId = std::move(id);
  r.DataSource = source;
  r.Action = action;
  r.Data.emplace();
  return r;
}

}  // namespace

DiscuzEventHandler::DiscuzEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName,
                                       std::string tablePrefix)
    : db_(std::move(db)),
      checks_(db_ && db_->database() == dbName),
      tablePrefix_(std::move(tablePrefix)),
      rules_([&] {
        const std::string base = dbName + "." + tablePrefix_;
        // Neither deletion reads a row: a profile row goes with its member,
        // and a post deletion yields a blank record that is never sent.
        return std::vector<forumkit::TableRule>{
            {base + "common_member", kMember, MemberColumns()},
            {base + "common_member_profile", kProfile, ProfileColumns(), Rows::kEach, Rows::kEach, Rows::kNone},
            {base + "forum_thread", kThread, ThreadColumns()},
            {base + "forum_post", kPost, PostColumns(), Rows::kEach, Rows::kEach, Rows::kBlank},
        };
      }()) {}

std::unique_ptr<forumkit::ForumEventHandler> NewDiscuzEventHandler(std::shared_ptr<const mysql::Session> db,
                                                                   std::string dbName, std::string tablePrefix) {
  return std::make_unique<DiscuzEventHandler>(std::move(db), std::move(dbName), std::move(tablePrefix));
}

const std::string& DiscuzEventHandler::memberTableName() const { return rules_.Table(kMember); }
const std::string& DiscuzEventHandler::memberProfileTableName() const { return rules_.Table(kProfile); }
const std::string& DiscuzEventHandler::threadTableName() const { return rules_.Table(kThread); }
const std::string& DiscuzEventHandler::threadContentTableName() const { return rules_.Table(kPost); }

std::string_view DiscuzEventHandler::WatchedName(std::string_view table) const {
  // Discuz moves posts into <prefix>forum_post_<n> (the thread's posttableid)
  // when the first table grows; their rows are those of forum_post.
  const std::string& post = threadContentTableName();
  // With a post table "db.pre_forum_post", the name "db.pre_forum_post_2" is mapped to it. The
  // plain name, a bare trailing underscore and a suffix such as "_2a" come back unchanged. The
  // length test runs first, so the character after the prefix exists when it is read and the
  // number is never empty.
  if (table.size() <= post.size() + 1 || !table.starts_with(post) || table[post.size()] != '_') return table;
  const std::string_view n = table.substr(post.size() + 1);
  return std::ranges::all_of(n, [](char c) { return c >= '0' && c <= '9'; }) ? std::string_view(post) : table;
}

util::Result<std::vector<HandledResp>> DiscuzEventHandler::Analysis(std::string_view table, std::string_view action,
                                                                    std::span<const std::string> columns,
                                                                    std::span<const std::string> charsets,
                                                                    std::span<const util::Row> rows) {
  table = WatchedName(table);
  auto out = rules_.Analyze(table, action, columns, charsets, rows,
                            [this](int role, Action a, const RowFields& row, const RowFields* after) {
                              return RowRecord(static_cast<Role>(role), a, row, after);
                            });
  if (out && action == "insert") {
    const int role = *rules_.RoleOf(table);
    for (HandledResp& r : *out) {
      if (r.Replicate) r.Note = role + 1;
    }
  }
  return out;
}

// `after` is dereferenced for updates only and may be null otherwise. Profiles and posts have no
// delete branch: the rules set up in the constructor keep their deletions from getting here. If
// those rules change, a deletion would fall into the update branch and read a missing after image.
util::Result<HandledResp> DiscuzEventHandler::RowRecord(Role role, Action action, const RowFields& row,
                                                     const RowFields* after) const {
  switch (role) {
    case kMember:
      return action == Action::kInsert   ? memberInsert(row)
             : action == Action::kUpdate ? memberUpdate(row, *after)
                                         : memberDelete(row);
    case kProfile:
      return action == Action::kInsert ? memberProfileInsert(row) : memberProfileUpdate(row, *after);
    case kThread:
      return action == Action::kInsert   ? threadInsert(row)
             : action == Action::kUpdate ? threadUpdate(row, *after)
                                         : threadDelete(row);
    case kPost:
      break;
  }
  return action == Action::kInsert ? threadContentInsert(row) : threadContentUpdate(row, *after);
}

util::Result<HandledResp> DiscuzEventHandler::memberInsert(const RowFields& row) const {
  auto name = row.Get<std::string>(kMemberUsername);
  if (!name) return util::Fail(name.error());
  auto uid = row.Unsigned(kMemberUid);
  if (!uid) return util::Fail(uid.error());
  HandledResp r = Record("user", "index", *uid, true);
  // The body already holds uid and name, but loading replaces it with the full member document
  // once the profile can be read.
  r.Data->Set("uid", *uid);
  r.Data->Set("username", **name);
  return r;
}

util::Result<HandledResp> DiscuzEventHandler::memberUpdate(const RowFields& before, const RowFields& after) const {
  auto old_name = before.Get<std::string>(kMemberUsername);
  if (!old_name) return util::Fail(old_name.error());
  auto new_name = after.Get<std::string>(kMemberUsername);
  if (!new_name) return util::Fail(new_name.error());
  auto status = after.Signed(kMemberStatus);
  if (!status) return util::Fail(status.error());
  auto uid = before.Unsigned(kMemberUid);
  if (!uid) return util::Fail(uid.error());
  HandledResp r = Record("user", "index", *uid, false);
  r.Data->Set("uid", *uid);
  if (*status < 0) {
    // Every update of a member in a negative state withdraws it, whatever changed.
    r.Replicate = true;
    r.Action = "delete";
  } else if (**old_name != **new_name) {
    r.Replicate = true;
    r.Data->Set("username", **new_name);
  }
  if (r.Replicate && checks_) forumkit::NoteChange(r.Check, kMember, kMemberUsername, before, after);
  return r;
}

util::Result<HandledResp> DiscuzEventHandler::memberDelete(const RowFields& row) const {
  auto uid = row.Unsigned(kMemberUid);
  if (!uid) return util::Fail(uid.error());
  HandledResp r = Record("user", "delete", *uid, true);
  r.Data->Set("uid", *uid);
  return r;
}

// Shares the "user" source and the uid with the member's own record, so both events lead to the
// same document. The profile's gender is not read here; it arrives when the member is loaded.
util::Result<HandledResp> DiscuzEventHandler::memberProfileInsert(const RowFields& row) const {
  auto uid = row.Unsigned(kProfileUid);
  if (!uid) return util::Fail(uid.error());
  HandledResp r = Record("user", "index", *uid, true);
  r.Data->Set("uid", *uid);
  return r;
}

util::Result<HandledResp> DiscuzEventHandler::memberProfileUpdate(const RowFields& before,
                                                                  const RowFields& after) const {
  auto old_gender = before.Signed(kProfileGender);
  if (!old_gender) return util::Fail(old_gender.error());
  auto new_gender = after.Signed(kProfileGender);
  if (!new_gender) return util::Fail(new_gender.error());
  auto uid = before.Unsigned(kProfileUid);
  if (!uid) return util::Fail(uid.error());
  HandledResp r = Record("user", "index", *uid, *old_gender != *new_gender);
  if (r.Replicate && checks_) forumkit::NoteChange(r.Check, kProfile, kProfileGender, before, after);
  return r;
}

util::Result<HandledResp> DiscuzEventHandler::threadInsert(const RowFields& row) const {
  auto order = row.Signed(kThreadDisplayorder);
  if (!order) return util::Fail(order.error());
  auto tid = row.Unsigned(kThreadTid);
  if (!tid) return util::Fail(tid.error());
  // A thread created hidden, for example with display order -1, gives an unmarked record; orders 0
  // and 1 give a marked one.
  return Record("content", "create", *tid, *order >= 0);
}

util::Result<HandledResp> DiscuzEventHandler::threadUpdate(const RowFields& before, const RowFields& after) const {
  auto old_order = before.Signed(kThreadDisplayorder);
  if (!old_order) return util::Fail(old_order.error());
  auto new_order = after.Signed(kThreadDisplayorder);
  if (!new_order) return util::Fail(new_order.error());
  auto old_subject = before.Get<std::string>(kThreadSubject);
  if (!old_subject) return util::Fail(old_subject.error());
  auto new_subject = after.Get<std::string>(kThreadSubject);
  if (!new_subject) return util::Fail(new_subject.error());
  auto tid = before.Unsigned(kThreadTid);
  if (!tid) return util::Fail(tid.error());
  auto old_fid = before.Unsigned(kThreadFid);
  if (!old_fid) return util::Fail(old_fid.error());
  auto new_fid = after.Unsigned(kThreadFid);
  if (!new_fid) return util::Fail(new_fid.error());
  HandledResp r = Record("content", "index", *tid, false);
  if (*old_order != *new_order) {
    // Entering the hidden range withdraws the thread, as does a move within it.
    r.Replicate = true;
    if (*new_order < 0) r.Action = "delete";
  } else if (**old_subject != **new_subject || *old_fid != *new_fid) {
    r.Replicate = true;
  }
  // A withdrawal reads nothing.
  if (r.Replicate && r.Action != "delete" && checks_) {
    for (size_t column : {kThreadDisplayorder, kThreadSubject, kThreadFid}) {
      forumkit::NoteChange(r.Check, kThread, column, before, after);
    }
  }
  return r;
}

util::Result<HandledResp> DiscuzEventHandler::threadDelete(const RowFields& row) const {
  auto tid = row.Unsigned(kThreadTid);
  if (!tid) return util::Fail(tid.error());
  return Record("content", "delete", *tid, true);
}

util::Result<HandledResp> DiscuzEventHandler::threadContentInsert(const RowFields& row) const {
  auto first = row.Signed(kPostFirst);
  if (!first) return util::Fail(first.error());
  // Only a first post carries the thread's text; replies are not indexed.
  if (*first != 1) return Record("content", "index", util::Absent{}, false);
  auto tid = row.Unsigned(kPostTid);
  if (!tid) return util::Fail(tid.error());
  // Uses the thread's id rather than the post's, so this record and the one from the thread row
  // point at the same document.
  return Record("content", "index", *tid, true);
}

util::Result<HandledResp> DiscuzEventHandler::threadContentUpdate(const RowFields& before,
                                                                  const RowFields& after) const {
  auto first = before.Signed(kPostFirst);
  if (!first) return util::Fail(first.error());
  if (*first != 1) return Record("content", "index", util::Absent{}, false);
  auto old_text = before.Get<util::Bytes>(kPostMessage);
  if (!old_text) return util::Fail(old_text.error());
  auto new_text = after.Get<util::Bytes>(kPostMessage);
  if (!new_text) return util::Fail(new_text.error());
  auto tid = before.Unsigned(kPostTid);
  if (!tid) return util::Fail(tid.error());
  HandledResp r = Record("content", "index", *tid, (*old_text)->data != (*new_text)->data);
  if (r.Replicate && checks_) forumkit::NoteChange(r.Check, kPost, kPostMessage, before, after);
  return r;
}

// Records from other sources pass through untouched. A failed read is returned as an error and
// leaves Replicate as it was, whereas a document that is still incomplete returns success with
// Replicate cleared.
util::Status DiscuzEventHandler::LoadRowData(HandledResp& record, std::stop_token stop) {
  if (record.DataSource == "user") return loadMember(record, stop);
  if (record.DataSource == "content") return loadThread(record, stop);
  return {};
}

util::Status DiscuzEventHandler::loadMember(HandledResp& record, const std::stop_token& stop) const {
  discuz_model::CommonMember m;
  const auto criteria =
      mysql::Criteria().Prefix(tablePrefix_).Where("uid=?", {record.PrimaryId}).Preload("Profile");
  // A new member's profile usually comes later, with its own event.
  const bool new_profile = isFresh(record, kProfile);
  const forumkit::ChangeCheck& check = record.Check;
  // What was read shows the record's change: the row an insert wrote is
  // there, or the row an update changed holds what it left (a row that is
  // gone was deleted since).
  auto shows = [&] {
    if (new_profile) return m.Profile.has_value();
    if (isFresh(record, kMember)) return m.Uid != 0;
    if (isChanged(record, kMember)) {
      return m.Uid == 0 || check.Shows(kMemberUsername, forumkit::Fingerprint::Text(m.Username));
    }
    if (isChanged(record, kProfile)) {
      return !m.Profile || check.Shows(kProfileGender, forumkit::Fingerprint::Integer(m.Profile->Gender));
    }
    return true;
  };
  forumkit::VisibleRowReader& reader = record.Check.empty() ? inserted_ : changed_;
  util::Status st;
  reader.Read(
      !record.Committed && (new_profile || isFresh(record, kMember) || !record.Check.empty()),
      [&] {
        st = mysql::First(*db_, criteria, m);
        return !st || shows();
      },
      stop);
  if (!st) return st;
  FillMember(record, m);
  return {};
}

util::Status DiscuzEventHandler::loadThread(HandledResp& record, const std::stop_token& stop) const {
  const uint64_t tid = ConvertUnsignedIntField(record.PrimaryId);
  if (record.Action == "delete") {
    // The row is gone or hidden: the id is all the service needs.
    record.PrimaryId = forumkit::ThreadDocumentId(tid);
    return {};
  }
  discuz_model::ForumThread t;
  const auto thread_criteria = mysql::Criteria().Prefix(tablePrefix_).Where("tid=?", {tid});
  util::Status thread_read;
  const forumkit::ChangeCheck& check = record.Check;
  // A thread and its first post are written by consecutive statements, so
  // a new first post may be seen just before its thread row. A changed
  // thread row shows its change unless it is gone (deleted since).
  const bool changed_thread = isChanged(record, kThread);
  (changed_thread ? changed_ : inserted_)
      .Read(
          !record.Committed && (isFresh(record, kThread) || isFresh(record, kPost) || changed_thread),
          [&] {
            thread_read = mysql::First(*db_, thread_criteria, t);
            if (!thread_read) return true;          // nothing to wait for
            if (t.Tid == 0) return changed_thread;  // not there yet, or deleted since its change
            return !changed_thread ||
                   (check.Shows(kThreadDisplayorder, forumkit::Fingerprint::Integer(t.Displayorder)) &&
                    check.Shows(kThreadSubject, forumkit::Fingerprint::Text(t.Subject)) &&
                    check.Shows(kThreadFid, forumkit::Fingerprint::Integer(t.Fid)));
          },
          stop);
  if (!thread_read) return thread_read;
  discuz_model::ForumPost post;
  mysql::Criteria first_post;
  first_post.Table(discuz_model::PostTableName(tablePrefix_, t.Posttableid)).Where("tid=? and first=1", {tid});
  util::Status read;
  const bool changed_post = isChanged(record, kPost);
  (changed_post ? changed_ : inserted_)
      .Read(
          !record.Committed && (isFresh(record, kPost) || changed_post),
          [&] {
            read = mysql::First(*db_, first_post, post);
            if (!read) return true;
            // Not written yet, or (an edited one) deleted since.
            if (post.Message.empty()) return changed_post;
            return !changed_post || check.Shows(kPostMessage, forumkit::Fingerprint::Text(post.Message));
          },
          stop);
  if (!read) return read;
  FillThread(record, tid, t, std::move(post.Message));
  return {};
}

forumkit::ForumEventHandler::Completed DiscuzEventHandler::LoadRowDataBatch(std::span<HandledResp> records,
                                                                            std::stop_token) {
  // Every read first, then the records in order: a failed read leaves them
  // all as they were.
  std::vector<util::Value> uids, tids;
  for (const HandledResp& r : records) {
    if (r.DataSource == "user") {
      uids.emplace_back(ConvertUnsignedIntField(r.PrimaryId));
    } else if (r.DataSource == "content" && r.Action != "delete") {
      tids.emplace_back(ConvertUnsignedIntField(r.PrimaryId));
    }
  }
  std::vector<discuz_model::CommonMember> members;
  if (!uids.empty()) {
    // Joined rather than preloaded: one query, the same profile (its key is
    // the member's).
    const auto q = mysql::Criteria()
                       .Prefix(tablePrefix_)
                       .Where(mysql::QuoteIdent(tablePrefix_ + "common_member") + ".uid in ?",
                              {mysql::Param::List(std::move(uids))})
                       .Join("Profile");
    if (auto st = mysql::Find(*db_, q, members); !st) return {0, std::move(st)};
  }
  std::vector<discuz_model::ForumThread> threads;
  if (!tids.empty()) {
    const auto q = mysql::Criteria().Prefix(tablePrefix_).Where("tid in ?", {mysql::Param::List(tids)});
    if (auto st = mysql::Find(*db_, q, threads); !st) return {0, std::move(st)};
  }
  std::unordered_map<uint64_t, size_t> member_at, thread_at;
  member_at.reserve(members.size());
  thread_at.reserve(threads.size());
  for (size_t i = 0; i < members.size(); ++i) member_at.emplace(members[i].Uid, i);
  for (size_t i = 0; i < threads.size(); ++i) thread_at.emplace(threads[i].Tid, i);
  // First posts, one read per post table: each thread's names its own, a
  // gone thread's is the main table (as a zero thread row gives).
  std::map<uint16_t, std::vector<util::Value>> by_table;
  for (const util::Value& v : tids) {
    auto it = thread_at.find(ConvertUnsignedIntField(v));
    by_table[it == thread_at.end() ? 0 : threads[it->second].Posttableid].push_back(v);
  }
  // Each text is moved into the last record that needs it.
  struct Text {
    std::string message;
    size_t uses = 0;
  };
  std::unordered_map<uint64_t, Text> messages;
  messages.reserve(tids.size());
  std::vector<discuz_model::ForumPost> posts;
  for (auto& [table, ids] : by_table) {
    mysql::Criteria q;
    q.Table(discuz_model::PostTableName(tablePrefix_, table)).Where("tid in ? and first=1",
                                                                  {mysql::Param::List(std::move(ids))});
    if (auto st = mysql::Find(*db_, q, posts); !st) return {0, std::move(st)};
    // The first of a thread's first posts, as a read of one row gives it.
    for (discuz_model::ForumPost& post : posts) messages.try_emplace(post.Tid, Text{std::move(post.Message)});
  }
  for (const util::Value& v : tids) {
    if (auto it = messages.find(ConvertUnsignedIntField(v)); it != messages.end()) ++it->second.uses;
  }
  // Each row is moved into its record; a second record of the same one
  // (none in a re-sync's chunk) gets a copy.
  std::vector<bool> member_used(members.size()), thread_used(threads.size());
  auto take = [](auto& rows, std::vector<bool>& used, size_t i) {
    auto row = used[i] ? rows[i] : std::move(rows[i]);
    used[i] = true;
    return row;
  };
  for (HandledResp& r : records) {
    const uint64_t id = ConvertUnsignedIntField(r.PrimaryId);
    if (r.DataSource == "user") {
      discuz_model::CommonMember m;
      if (auto it = member_at.find(id); it != member_at.end()) m = take(members, member_used, it->second);
      FillMember(r, m);
    } else if (r.DataSource == "content") {
      if (r.Action == "delete") {
        r.PrimaryId = forumkit::ThreadDocumentId(id);
        continue;
      }
      discuz_model::ForumThread t;
      if (auto it = thread_at.find(id); it != thread_at.end()) t = take(threads, thread_used, it->second);
      std::string message;
      if (auto it = messages.find(id); it != messages.end()) {
        message = --it->second.uses == 0 ? std::move(it->second.message) : it->second.message;
      }
      FillThread(r, id, t, std::move(message));
    }
  }
  return {records.size(), {}};
}

void DiscuzEventHandler::FillMember(HandledResp& record, discuz_model::CommonMember& m) {
  if (!m.Profile) {
    // A gone member (or one without a profile yet) can still be withdrawn,
    // with the body Analysis built; anything else waits for its profile.
    if (record.Action != "delete") record.Replicate = false;
    return;
  }
  forumkit::WriteMember(record.MutableData(), {.uid = uint64_t{m.Uid},
                                               .username = std::move(m.Username),
                                               .gender = m.Profile->Gender,
                                               .regdate = m.Regdate});
}

void DiscuzEventHandler::FillThread(HandledResp& record, uint64_t tid, discuz_model::ForumThread& t,
                                    std::string message) {
  // A thread whose first post is not written yet is sent when that post is.
  if (message.empty()) {
    record.Replicate = false;
    return;
  }
  record.PrimaryId = forumkit::ThreadDocumentId(tid);
  forumkit::WriteThread(record.MutableData(),
                        ThreadDocumentOf(t, std::move(message), ReplicatedThreadStatus(t.Displayorder)));
}

namespace {

// Unprefixed names, which must agree with those the constructor builds its rules from. Numbered
// post tables are not listed, as they are recognised by name during analysis.
constexpr std::array<std::string_view, 4> kTables = {"common_member", "common_member_profile", "forum_thread",
                                                     "forum_post"};

// A member in a negative state and a thread of a negative display order are
// off the site; the thread's document is completed from its first post.
constexpr std::array<forumkit::ResyncTable, 2> kResync = {{
    {"members", "common_member", "uid", forumkit::HiddenWhen{"status", forumkit::HiddenWhen::Test::kNegative, 0}},
    {"threads", "forum_thread", "tid",
     forumkit::HiddenWhen{"displayorder", forumkit::HiddenWhen::Test::kNegative, 0}},
}};

std::unique_ptr<forumkit::ForumEventHandler> MakeAdapter(forumkit::AdapterSettings s) {
  return NewDiscuzEventHandler(std::move(s.db), std::move(s.database), std::move(s.table_prefix));
}

}  // namespace

const forumkit::Layout& Layout() {
  static const forumkit::Layout layout{
      .name = "discuz", .tables = kTables, .adapter = MakeAdapter, .exports = Exports, .resync = kResync};
  return layout;
}

}  // namespace discuz
