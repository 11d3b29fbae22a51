#include "lib/discuz/discuz.h"

#include <utility>

#include "lib/forumkit/fields.h"
#include "model/discuz/model.h"

namespace discuz {
namespace {

using forumkit::Body;
using forumkit::ConvertIntField;
using forumkit::ConvertUnsignedIntField;
using forumkit::HandledResp;
using forumkit::RowValue;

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
      dbName_(std::move(dbName)),
      tablePrefix_(std::move(tablePrefix)),
      member_table_(dbName_ + "." + tablePrefix_ + "common_member"),
      member_profile_table_(member_table_ + "_profile"),
      thread_table_(dbName_ + "." + tablePrefix_ + "forum_thread"),
      thread_content_table_(dbName_ + "." + tablePrefix_ + "forum_post") {}

std::unique_ptr<forumkit::ForumEventHandler> NewDiscuzEventHandler(std::shared_ptr<const mysql::Session> db,
                                                                   std::string dbName, std::string tablePrefix) {
  return std::make_unique<DiscuzEventHandler>(std::move(db), std::move(dbName), std::move(tablePrefix));
}

util::Result<std::vector<HandledResp>> DiscuzEventHandler::Analysis(std::string_view table, std::string_view action,
                                                                    std::span<const util::Row> rows) {
  fresh_.reset();
  Role role;
  if (table == member_table_) {
    role = Role::kMember;
  } else if (table == member_profile_table_) {
    role = Role::kProfile;
  } else if (table == thread_table_) {
    role = Role::kThread;
  } else if (table == thread_content_table_) {
    role = Role::kPost;
  } else {
    return std::vector<HandledResp>{};
  }
  const bool insert = action == "insert";
  const bool update = action == "update";
  std::vector<HandledResp> out;
  if (!insert && !update && action != "delete") return out;
  // Neither deletion reads a row: a profile row goes with its member, and a
  // post deletion yields a blank record that is never sent.
  if (!insert && !update && role == Role::kProfile) return out;
  if (!insert && !update && role == Role::kPost) {
    out.emplace_back();
    return out;
  }
  if (rows.empty() || (update && rows.size() < 2)) {
    return util::Fail(update ? "update event without a before/after pair" : "event without rows");
  }
  if (update && role == Role::kThread) {
    // Every pair counts (moderators hide or move many threads in one
    // statement); a last image without its partner is ignored.
    out.reserve(rows.size() / 2);
    for (size_t i = 0; i + 1 < rows.size(); i += 2) {
      auto r = threadUpdate(rows[i], rows[i + 1]);
      if (!r) return util::Fail(r.error().Context("pair " + std::to_string(i / 2)));
      out.push_back(std::move(*r));
    }
    return out;
  }
  util::Result<HandledResp> r;
  switch (role) {
    case Role::kMember:
      r = insert ? memberInsert(rows[0]) : update ? memberUpdate(rows[0], rows[1]) : memberDelete(rows[0]);
      break;
    case Role::kProfile:
      r = insert ? memberProfileInsert(rows[0]) : memberProfileUpdate(rows[0], rows[1]);
      break;
    case Role::kThread:
      r = insert ? threadInsert(rows[0]) : threadDelete(rows[0]);
      break;
    case Role::kPost:
      r = insert ? threadContentInsert(rows[0]) : threadContentUpdate(rows[0], rows[1]);
      break;
  }
  if (!r) return util::Fail(std::move(r.error()));
  if (insert && r->Replicate) fresh_ = FreshRow{role, ConvertUnsignedIntField(r->PrimaryId)};
  out.push_back(std::move(*r));
  return out;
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

void DiscuzEventHandler::LoadRowData(HandledResp& record) {
  if (record.DataSource == "user") {
    loadMember(record);
  } else if (record.DataSource == "content") {
    loadThread(record);
  }
}

void DiscuzEventHandler::loadMember(HandledResp& record) const {
  discuz_model::CommonMember m;
  const auto criteria = mysql::Criteria().Where("uid=?", {record.PrimaryId}).Preload("Profile");
  const uint64_t uid = ConvertUnsignedIntField(record.PrimaryId);
  // A new member's profile usually comes later, with its own event.
  const bool new_profile = isFresh(Role::kProfile, uid);
  util::Status st;
  inserted_.Read(new_profile || isFresh(Role::kMember, uid), [&] {
    st = mysql::First(*db_, criteria, m);
    return !st || (new_profile ? m.Profile.has_value() : m.Uid != 0);
  });
  if (!st) {
    record.Replicate = false;
    return;
  }
  if (!m.Profile) {
    // A gone member (or one without a profile yet) can still be withdrawn,
    // with the body Analysis built; anything else waits for its profile.
    if (record.Action != "delete") record.Replicate = false;
    return;
  }
  Body& body = record.MutableData();
  body.Set("gender", m.Profile->Gender);
  body.Set("regdate", forumkit::DateText(m.Regdate));
  body.Set("uid", uint64_t{m.Uid});
  body.Set("username", std::move(m.Username));
}

void DiscuzEventHandler::loadThread(HandledResp& record) const {
  const uint64_t tid = ConvertUnsignedIntField(record.PrimaryId);
  if (record.Action == "delete") {
    // The row is gone or hidden: the id is all the service needs.
    record.PrimaryId = forumkit::ThreadDocumentId(tid);
    return;
  }
  discuz_model::ForumThread t;
  const auto thread_criteria = mysql::Criteria().Where("tid=?", {tid});
  util::Status thread_read;
  inserted_.Read(isFresh(Role::kThread, tid), [&] {
    thread_read = mysql::First(*db_, thread_criteria, t);
    return !thread_read || t.Tid != 0;
  });
  if (!thread_read) {
    record.Replicate = false;
    return;
  }
  discuz_model::ForumPost post;
  mysql::Criteria first_post;
  first_post.Table(discuz_model::PostTableName(tablePrefix_, t.Posttableid)).Where("tid=? and first=1", {tid});
  util::Status read;
  inserted_.Read(isFresh(Role::kPost, tid), [&] {
    read = mysql::First(*db_, first_post, post);
    return !read || !post.Message.empty();
  });
  // A thread whose first post is not written yet is sent when that post is.
  if (!read || post.Message.empty()) {
    record.Replicate = false;
    return;
  }
  record.PrimaryId = forumkit::ThreadDocumentId(tid);
  Body& body = record.MutableData();
  body.reserve(body.size() + 11);
  // Keys in ascending order, so each Set appends.
  body.Set("category_id", uint64_t{t.Fid});
  body.Set("content", std::move(post.Message));
  body.Set("created_at", uint64_t{t.Dateline});
  body.Set("like_num", int64_t{t.RecommendAdd});
  body.Set("primary_id", uint64_t{t.Tid});
  body.Set("reply_num", uint64_t{t.Replies});
  body.Set("status", int64_t{t.Displayorder >= 0 ? 1 : 3});
  body.Set("title", std::move(t.Subject));
  body.Set("type", int64_t{1});
  body.Set("user_id", uint64_t{t.Authorid});
  body.Set("view_num", uint64_t{t.Views});
}

}  // namespace discuz
