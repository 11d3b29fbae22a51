#include "lib/pwstyle/pwstyle.h"

#include <string>
#include <utility>

#include "lib/forumkit/document.h"
#include "lib/forumkit/fields.h"

namespace pwstyle {
namespace {

using forumkit::Action;
using forumkit::ConvertIntField;
using forumkit::ConvertUnsignedIntField;
using forumkit::HandledResp;
using forumkit::Rows;

enum Role : int { kMember, kThread, kText };

// Row positions of pw_members, pw_threads and pw_tmsgs.
constexpr size_t kMemberUid = 0, kMemberUsername = 1, kMemberGender = 9;
constexpr size_t kThreadTid = 0, kThreadFid = 1, kThreadSubject = 6, kThreadIfcheck = 9;
constexpr size_t kTextTid = 0, kTextContent = 11;

// The fixed member query: the sites keep their members in pw_members whatever
// prefix their other tables use.
constexpr std::string_view kMemberSql = "SELECT uid, username, gender, regdate FROM pw_members WHERE uid=? LIMIT 1";

util::Status NeedColumns(const util::Row& row, size_t pos) {
  if (pos < row.size()) return {};
  return util::Fail("row has " + std::to_string(row.size()) + " columns, column " + std::to_string(pos) +
                    " is needed");
}

HandledResp NewRecord(const char* source, uint64_t id, const char* action, bool replicate) {
  HandledResp r;
  r.Replicate = replicate;
  r.PrimaryId = id;
  r.DataSource = source;
  r.Action = action;
  r.Data.emplace();
  return r;
}

// The columns of a threads row image that the thread rules read.
struct ThreadRow {
  uint64_t tid = 0;
  uint64_t fid = 0;      // the board
  int64_t ifcheck = 0;   // 1 when the thread is shown
  std::string_view subject;  // only read with `with_subject`
};

// Reads a threads row image; `with_subject` also reads the subject, which
// must be text. Valid while `row` lives.
util::Result<ThreadRow> ReadThreadRow(const util::Row& row, bool with_subject) {
  if (auto st = NeedColumns(row, kThreadIfcheck); !st) return util::Fail(st.error());
  ThreadRow t;
  t.tid = ConvertUnsignedIntField(row[kThreadTid]);
  t.fid = ConvertUnsignedIntField(row[kThreadFid]);
  t.ifcheck = ConvertIntField(row[kThreadIfcheck]);
  if (with_subject) {
    auto subject = forumkit::RowValue<std::string>(row, kThreadSubject);
    if (!subject) return util::Fail(subject.error());
    t.subject = **subject;
  }
  return t;
}

// The result value of `column`, moved out; absent when the query found no row.
util::Value Take(mysql::RowMap& row, std::string_view column) {
  util::Value* v = row.Find(column);
  return v ? std::move(*v) : util::Value{};
}

}  // namespace

bool BoardRule::Passes(uint64_t fid) const { return forumkit::Uint64SliceContains(fids, fid).found == listed_only; }

PwEventHandler::PwEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName, std::string tablePrefix,
                               Site site)
    : db_(std::move(db)),
      site_(site),
      rules_([&] {
        const std::string base = dbName + "." + tablePrefix;
        std::vector<forumkit::TableRule> tables = {{base + "members", kMember}, {base + "threads", kThread}};
        if (site.watch_text) tables.push_back({base + "tmsgs", kText, Rows::kNone, Rows::kFirst, Rows::kNone});
        return tables;
      }()) {}

const std::string& PwEventHandler::memberTableName() const { return rules_.Table(kMember); }
const std::string& PwEventHandler::threadTableName() const { return rules_.Table(kThread); }
const std::string& PwEventHandler::threadContentTableName() const { return rules_.Table(kText); }

util::Result<std::vector<HandledResp>> PwEventHandler::Analysis(std::string_view table, std::string_view action,
                                                                std::span<const util::Row> rows) {
  return rules_.Analyze(table, action, rows, [this](int role, Action a, const util::Row& row, const util::Row* after) {
    return Record(role, a, row, after);
  });
}

util::Result<HandledResp> PwEventHandler::Record(int role, Action action, const util::Row& row,
                                                 const util::Row* after) const {
  if (role == kMember) return MemberRecord(action, row, after);
  if (role == kThread) return ThreadRecord(action, row, after);
  return TextRecord(row, *after);
}

util::Result<HandledResp> PwEventHandler::MemberRecord(Action action, const util::Row& row,
                                                       const util::Row* after) const {
  if (action == Action::kDelete) {
    if (auto st = NeedColumns(row, kMemberUid); !st) return util::Fail(st.error());
    HandledResp r = NewRecord("user", ConvertUnsignedIntField(row[kMemberUid]), "delete", true);
    r.Data->Set("uid", ConvertUnsignedIntField(row[kMemberUid]));
    return r;
  }
  const util::Row& image = after ? *after : row;
  for (const util::Row* r : {&row, &image}) {
    if (auto st = NeedColumns(*r, kMemberGender); !st) return util::Fail(st.error());
  }
  auto old_name = forumkit::RowValue<std::string>(row, kMemberUsername);
  if (!old_name) return util::Fail(old_name.error());
  auto new_name = forumkit::RowValue<std::string>(image, kMemberUsername);
  if (!new_name) return util::Fail(new_name.error());
  const uint64_t uid = ConvertUnsignedIntField(row[kMemberUid]);
  HandledResp r = NewRecord("user", uid, after ? "update" : "create", true);
  r.Data->Set("uid", uid);
  if (after) {
    const int64_t old_gender = ConvertIntField(row[kMemberGender]);
    const int64_t new_gender = ConvertIntField(image[kMemberGender]);
    r.Replicate = **old_name != **new_name || old_gender != new_gender;
    r.Data->Set("gender", new_gender);
  } else {
    // Read unsigned as the sites always did: the signed column gives 0 here,
    // and enrichment replaces it with the stored value.
    r.Data->Set("gender", ConvertUnsignedIntField(row[kMemberGender]));
  }
  r.Data->Set("username", **new_name);
  return r;
}

util::Result<HandledResp> PwEventHandler::ThreadRecord(Action action, const util::Row& row,
                                                       const util::Row* after) const {
  if (action == Action::kDelete) {
    // Deletions go out whatever the board, so the index never keeps a stale thread.
    if (auto st = NeedColumns(row, kThreadTid); !st) return util::Fail(st.error());
    return NewRecord("content", ConvertUnsignedIntField(row[kThreadTid]), "delete", true);
  }
  auto o = ReadThreadRow(row, after != nullptr);
  if (!o) return util::Fail(o.error());
  if (!after) return NewRecord("content", o->tid, "create", o->ifcheck == 1 && site_.boards.Passes(o->fid));
  auto n = ReadThreadRow(*after, true);
  if (!n) return util::Fail(n.error());
  HandledResp r = NewRecord("content", o->tid, "update", false);
  if (site_.boards.on_update && !site_.boards.Passes(n->fid)) return r;
  if (o->ifcheck != n->ifcheck) {
    r.Replicate = true;
    if (n->ifcheck != 1) r.Action = "delete";
  } else if (o->fid != n->fid || o->subject != n->subject) {
    r.Replicate = true;
  }
  return r;
}

util::Result<HandledResp> PwEventHandler::TextRecord(const util::Row& before, const util::Row& after) const {
  auto old_text = forumkit::RowValue<util::Bytes>(before, kTextContent);
  if (!old_text) return util::Fail(old_text.error());
  auto new_text = forumkit::RowValue<util::Bytes>(after, kTextContent);
  if (!new_text) return util::Fail(new_text.error());
  // No board or ifcheck test: a text edit is sent for a thread in any board.
  return NewRecord("content", ConvertUnsignedIntField(before[kTextTid]), "index",
                   (*old_text)->data != (*new_text)->data);
}

util::Status PwEventHandler::LoadRowData(HandledResp& record, std::stop_token stop) {
  if (record.DataSource == "user") return LoadMember(record, std::move(stop));
  if (record.DataSource == "content") return LoadThread(record, std::move(stop));
  return {};
}

namespace {

// Runs `sql` for the record's id; a "create" record's row may need a moment
// to become visible.
util::Result<mysql::RowMap> ReadRecordRow(const mysql::Session& db, std::string_view sql,
                                          forumkit::InsertedRowReader& inserted, const HandledResp& record,
                                          std::stop_token stop) {
  util::Result<mysql::RowMap> row;
  inserted.Read(
      record.Action == "create",
      [&] {
        row = db.QueryMap(sql, {record.PrimaryId});
        return !row || !row->empty();  // an error ends the waiting too
      },
      std::move(stop));
  return row;
}

}  // namespace

util::Status PwEventHandler::LoadMember(HandledResp& record, std::stop_token stop) {
  auto row = ReadRecordRow(*db_, kMemberSql, inserted_, record, std::move(stop));
  if (!row) return util::Fail(row.error());
  // regdate is int(10) unsigned in the PHPWind layout, so any integer kind
  // counts; a gone member (absent) reads as Unix time 0.
  const util::Value* regdate = row->Find("regdate");
  forumkit::WriteMember(record.MutableData(),
                        {.uid = Take(*row, "uid"),
                         .username = Take(*row, "username"),
                         .gender = Take(*row, "gender"),
                         .regdate = regdate && util::IsInteger(*regdate) ? util::IntegerAsInt64(*regdate) : 0});
  return {};
}

util::Status PwEventHandler::LoadThread(HandledResp& record, std::stop_token stop) {
  auto row = ReadRecordRow(*db_, site_.thread_sql, inserted_, record, std::move(stop));
  if (!row) return util::Fail(row.error());
  record.PrimaryId = forumkit::ThreadDocumentId(ConvertUnsignedIntField(record.PrimaryId));
  const util::Value* ifcheck = row->Find("ifcheck");
  const int64_t status = site_.status(ifcheck ? *ifcheck : util::Value{});
  // Result values as read: a gone thread gives nulls.
  forumkit::WriteThread(record.MutableData(), {.category_id = Take(*row, "fid"),
                                               .content = Take(*row, "content"),
                                               .created_at = Take(*row, "created_at"),
                                               .like_num = util::Value(int64_t{0}),
                                               .primary_id = Take(*row, "tid"),
                                               .reply_num = Take(*row, "replies"),
                                               .status = status,
                                               .title = Take(*row, "subject"),
                                               .user_id = Take(*row, "authorid"),
                                               .view_num = Take(*row, "hits")});
  return {};
}

}  // namespace pwstyle
