#include "lib/discuz/discuz.h"

#include <array>
#include <utility>

#include "lib/discuz/export.h"
#include "lib/forumkit/document.h"

#include "lib/forumkit/fields.h"
#include "model/discuz/model.h"

namespace discuz {
namespace {

using forumkit::Action;
using forumkit::Body;
using forumkit::ConvertIntField;
using forumkit::ConvertUnsignedIntField;
using forumkit::HandledResp;
using forumkit::RowValue;
using forumkit::Rows;

// Row positions in the Discuz X3 tables.
constexpr size_t kMemberUid = 0;
constexpr size_t kMemberUsername = 2;
constexpr size_t kMemberStatus = 4;  // negative: the member leaves the index
constexpr size_t kProfileUid = 0;
constexpr size_t kProfileGender = 2;
constexpr size_t kThreadTid = 0;
constexpr size_t kThreadFid = 1;
constexpr size_t kThreadSubject = 9;
constexpr size_t kThreadDisplayorder = 15;  // negative: hidden
constexpr size_t kPostTid = 2;
constexpr size_t kPostFirst = 3;  // 1 on a thread's first post
constexpr size_t kPostMessage = 8;

util::Status NeedColumns(const util::Row& row, size_t pos) {
  if (pos < row.size()) return {};
  return util::Fail("row has " + std::to_string(row.size()) + " columns, column " + std::to_string(pos) +
                    " is needed");
}

// "status" of a thread document sent by replicate: 1 shown (display order
// 0 or more), else 3.
int64_t ReplicatedThreadStatus(int64_t displayorder) { return displayorder >= 0 ? 1 : 3; }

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
      tablePrefix_(std::move(tablePrefix)),
      rules_([&] {
        const std::string base = dbName + "." + tablePrefix_;
        // Neither deletion reads a row: a profile row goes with its member,
        // and a post deletion yields a blank record that is never sent.
        // Every pair of a thread update counts (moderators hide or move many
        // threads in one statement).
        return std::vector<forumkit::TableRule>{
            {base + "common_member", kMember},
            {base + "common_member_profile", kProfile, Rows::kFirst, Rows::kFirst, Rows::kNone},
            {base + "forum_thread", kThread, Rows::kFirst, Rows::kEach, Rows::kFirst},
            {base + "forum_post", kPost, Rows::kFirst, Rows::kFirst, Rows::kBlank},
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

util::Result<std::vector<HandledResp>> DiscuzEventHandler::Analysis(std::string_view table, std::string_view action,
                                                                    std::span<const util::Row> rows) {
  fresh_.reset();
  auto out = rules_.Analyze(table, action, rows,
                            [this](int role, Action a, const util::Row& row, const util::Row* after) {
                              return RowRecord(static_cast<Role>(role), a, row, after);
                            });
  if (out && action == "insert" && out->size() == 1 && (*out)[0].Replicate) {
    fresh_ = FreshRow{static_cast<Role>(*rules_.RoleOf(table)), ConvertUnsignedIntField((*out)[0].PrimaryId)};
  }
  return out;
}

util::Result<HandledResp> DiscuzEventHandler::RowRecord(Role role, Action action, const util::Row& row,
                                                     const util::Row* after) const {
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

util::Result<HandledResp> DiscuzEventHandler::memberInsert(const util::Row& row) const {
  auto name = RowValue<std::string>(row, kMemberUsername);
  if (!name) return util::Fail(name.error());
  const uint64_t uid = ConvertUnsignedIntField(row[kMemberUid]);
  HandledResp r = Record("user", "index", uid, true);
  r.Data->Set("uid", uid);
  r.Data->Set("username", **name);
  return r;
}

util::Result<HandledResp> DiscuzEventHandler::memberUpdate(const util::Row& before, const util::Row& after) const {
  auto old_name = RowValue<std::string>(before, kMemberUsername);
  if (!old_name) return util::Fail(old_name.error());
  auto new_name = RowValue<std::string>(after, kMemberUsername);
  if (!new_name) return util::Fail(new_name.error());
  if (auto st = NeedColumns(after, kMemberStatus); !st) return util::Fail(st.error());
  const uint64_t uid = ConvertUnsignedIntField(before[kMemberUid]);
  HandledResp r = Record("user", "index", uid, false);
  r.Data->Set("uid", uid);
  if (ConvertIntField(after[kMemberStatus]) < 0) {
    // Every update of a member in a negative state withdraws it, whatever changed.
    r.Replicate = true;
    r.Action = "delete";
  } else if (**old_name != **new_name) {
    r.Replicate = true;
    r.Data->Set("username", **new_name);
  }
  return r;
}

util::Result<HandledResp> DiscuzEventHandler::memberDelete(const util::Row& row) const {
  if (auto st = NeedColumns(row, kMemberUid); !st) return util::Fail(st.error());
  const uint64_t uid = ConvertUnsignedIntField(row[kMemberUid]);
  HandledResp r = Record("user", "delete", uid, true);
  r.Data->Set("uid", uid);
  return r;
}

util::Result<HandledResp> DiscuzEventHandler::memberProfileInsert(const util::Row& row) const {
  if (auto st = NeedColumns(row, kProfileUid); !st) return util::Fail(st.error());
  const uint64_t uid = ConvertUnsignedIntField(row[kProfileUid]);
  HandledResp r = Record("user", "index", uid, true);
  r.Data->Set("uid", uid);
  return r;
}

util::Result<HandledResp> DiscuzEventHandler::memberProfileUpdate(const util::Row& before,
                                                                  const util::Row& after) const {
  for (const util::Row* row : {&before, &after}) {
    if (auto st = NeedColumns(*row, kProfileGender); !st) return util::Fail(st.error());
  }
  return Record("user", "index", ConvertUnsignedIntField(before[kProfileUid]),
                ConvertIntField(before[kProfileGender]) != ConvertIntField(after[kProfileGender]));
}

util::Result<HandledResp> DiscuzEventHandler::threadInsert(const util::Row& row) const {
  if (auto st = NeedColumns(row, kThreadDisplayorder); !st) return util::Fail(st.error());
  return Record("content", "create", ConvertUnsignedIntField(row[kThreadTid]),
                ConvertIntField(row[kThreadDisplayorder]) >= 0);
}

util::Result<HandledResp> DiscuzEventHandler::threadUpdate(const util::Row& before, const util::Row& after) const {
  for (const util::Row* row : {&before, &after}) {
    if (auto st = NeedColumns(*row, kThreadDisplayorder); !st) return util::Fail(st.error());
  }
  auto old_subject = RowValue<std::string>(before, kThreadSubject);
  if (!old_subject) return util::Fail(old_subject.error());
  auto new_subject = RowValue<std::string>(after, kThreadSubject);
  if (!new_subject) return util::Fail(new_subject.error());
  const int64_t old_order = ConvertIntField(before[kThreadDisplayorder]);
  const int64_t new_order = ConvertIntField(after[kThreadDisplayorder]);
  HandledResp r = Record("content", "index", ConvertUnsignedIntField(before[kThreadTid]), false);
  if (old_order != new_order) {
    // Entering the hidden range withdraws the thread, as does a move within it.
    r.Replicate = true;
    if (new_order < 0) r.Action = "delete";
  } else if (**old_subject != **new_subject ||
             ConvertUnsignedIntField(before[kThreadFid]) != ConvertUnsignedIntField(after[kThreadFid])) {
    r.Replicate = true;
  }
  return r;
}

util::Result<HandledResp> DiscuzEventHandler::threadDelete(const util::Row& row) const {
  if (auto st = NeedColumns(row, kThreadTid); !st) return util::Fail(st.error());
  return Record("content", "delete", ConvertUnsignedIntField(row[kThreadTid]), true);
}

util::Result<HandledResp> DiscuzEventHandler::threadContentInsert(const util::Row& row) const {
  if (auto st = NeedColumns(row, kPostFirst); !st) return util::Fail(st.error());
  // Only a first post carries the thread's text; replies are not indexed.
  if (ConvertIntField(row[kPostFirst]) != 1) return Record("content", "index", util::Absent{}, false);
  return Record("content", "index", ConvertUnsignedIntField(row[kPostTid]), true);
}

util::Result<HandledResp> DiscuzEventHandler::threadContentUpdate(const util::Row& before,
                                                                  const util::Row& after) const {
  if (auto st = NeedColumns(before, kPostFirst); !st) return util::Fail(st.error());
  if (ConvertIntField(before[kPostFirst]) != 1) return Record("content", "index", util::Absent{}, false);
  auto old_text = RowValue<util::Bytes>(before, kPostMessage);
  if (!old_text) return util::Fail(old_text.error());
  auto new_text = RowValue<util::Bytes>(after, kPostMessage);
  if (!new_text) return util::Fail(new_text.error());
  return Record("content", "index", ConvertUnsignedIntField(before[kPostTid]),
                (*old_text)->data != (*new_text)->data);
}

util::Status DiscuzEventHandler::LoadRowData(HandledResp& record, std::stop_token stop) {
  if (record.DataSource == "user") return loadMember(record, stop);
  if (record.DataSource == "content") return loadThread(record, stop);
  return {};
}

util::Status DiscuzEventHandler::loadMember(HandledResp& record, const std::stop_token& stop) const {
  discuz_model::CommonMember m;
  const auto criteria =
      mysql::Criteria().Prefix(tablePrefix_).Where("uid=?", {record.PrimaryId}).Preload("Profile");
  const uint64_t uid = ConvertUnsignedIntField(record.PrimaryId);
  // A new member's profile usually comes later, with its own event.
  const bool new_profile = isFresh(kProfile, uid);
  util::Status st;
  inserted_.Read(
      new_profile || isFresh(kMember, uid),
      [&] {
        st = mysql::First(*db_, criteria, m);
        return !st || (new_profile ? m.Profile.has_value() : m.Uid != 0);
      },
      stop);
  if (!st) return st;
  if (!m.Profile) {
    // A gone member (or one without a profile yet) can still be withdrawn,
    // with the body Analysis built; anything else waits for its profile.
    if (record.Action != "delete") record.Replicate = false;
    return {};
  }
  forumkit::WriteMember(record.MutableData(), {.uid = uint64_t{m.Uid},
                                               .username = std::move(m.Username),
                                               .gender = m.Profile->Gender,
                                               .regdate = m.Regdate});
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
  inserted_.Read(
      isFresh(kThread, tid),
      [&] {
        thread_read = mysql::First(*db_, thread_criteria, t);
        return !thread_read || t.Tid != 0;
      },
      stop);
  if (!thread_read) return thread_read;
  discuz_model::ForumPost post;
  mysql::Criteria first_post;
  first_post.Table(discuz_model::PostTableName(tablePrefix_, t.Posttableid)).Where("tid=? and first=1", {tid});
  util::Status read;
  inserted_.Read(
      isFresh(kPost, tid),
      [&] {
        read = mysql::First(*db_, first_post, post);
        return !read || !post.Message.empty();
      },
      stop);
  if (!read) return read;
  // A thread whose first post is not written yet is sent when that post is.
  if (post.Message.empty()) {
    record.Replicate = false;
    return {};
  }
  record.PrimaryId = forumkit::ThreadDocumentId(tid);
  forumkit::WriteThread(record.MutableData(),
                        ThreadDocumentOf(t, std::move(post.Message), ReplicatedThreadStatus(t.Displayorder)));
  return {};
}

namespace {

constexpr std::array<std::string_view, 4> kTables = {"common_member", "common_member_profile", "forum_thread",
                                                     "forum_post"};

std::unique_ptr<forumkit::ForumEventHandler> MakeAdapter(forumkit::AdapterSettings s) {
  return NewDiscuzEventHandler(std::move(s.db), std::move(s.database), std::move(s.table_prefix));
}

}  // namespace

const forumkit::Layout& Layout() {
  static const forumkit::Layout layout{
      .name = "discuz", .tables = kTables, .adapter = MakeAdapter, .exports = Exports};
  return layout;
}

}  // namespace discuz
