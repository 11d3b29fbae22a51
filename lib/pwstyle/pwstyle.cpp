#include "lib/pwstyle/pwstyle.h"

#include <array>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "lib/forumkit/document.h"
#include "lib/forumkit/fields.h"

namespace pwstyle {
namespace {

using forumkit::Action;
using forumkit::ConvertUnsignedIntField;
using forumkit::HandledResp;
using forumkit::RowFields;
using forumkit::Rows;

enum Role : int { kMember, kThread, kText };

// The columns read from each table, by the adapter's index, with their
// positions in pw_members, pw_threads and pw_tmsgs.
enum MemberColumn : size_t { kMemberUid, kMemberUsername, kMemberGender };
enum ThreadColumn : size_t { kThreadTid, kThreadFid, kThreadSubject, kThreadIfcheck };
enum TextColumn : size_t { kTextTid, kTextContent };

// The prefix of the tables the queries read, whatever the configured one.
constexpr std::string_view kReadPrefix = "pw_";

// The fixed member query: the sites keep their members in pw_members whatever
// prefix their other tables use.
constexpr std::string_view kMemberSql = "SELECT uid, username, gender, regdate FROM pw_members WHERE uid=? LIMIT 1";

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
util::Result<ThreadRow> ReadThreadRow(const forumkit::RowFields& row, bool with_subject) {
  ThreadRow t;
  auto ifcheck = row.Signed(kThreadIfcheck);
  if (!ifcheck) return util::Fail(ifcheck.error());
  auto tid = row.Unsigned(kThreadTid);
  if (!tid) return util::Fail(tid.error());
  auto fid = row.Unsigned(kThreadFid);
  if (!fid) return util::Fail(fid.error());
  t.tid = *tid, t.fid = *fid, t.ifcheck = *ifcheck;
  if (with_subject) {
    auto subject = row.Get<std::string>(kThreadSubject);
    if (!subject) return util::Fail(subject.error());
    t.subject = **subject;
  }
  return t;
}

// The result value of `column` of `row` (a RowMap or a ResultRow), moved
// out; absent when the query found no row.
template <class Row>
util::Value Take(Row& row, std::string_view column) {
  util::Value* v = row.Find(column);
  return v ? std::move(*v) : util::Value{};
}

// One row of a result of many rows seen as a RowMap: its values by column
// name; none for a row not found.
class ResultRow {
 public:
  ResultRow(std::span<const std::string> columns, util::Row* row) : columns_(columns), row_(row) {}
  util::Value* Find(std::string_view name) const {
    if (row_ == nullptr) return nullptr;
    for (size_t i = 0; i < columns_.size() && i < row_->size(); ++i) {
      if (columns_[i] == name) return &(*row_)[i];
    }
    return nullptr;
  }

 private:
  std::span<const std::string> columns_;
  util::Row* row_;
};

// The member document of `record` from the member query's row (values
// moved out).
template <class Row>
void FillMember(HandledResp& record, Row& row) {
  // regdate is int(10) unsigned in the PHPWind layout, so any integer kind
  // counts; a gone member (absent) reads as Unix time 0.
  const util::Value* regdate = row.Find("regdate");
  forumkit::WriteMember(record.MutableData(),
                        {.uid = Take(row, "uid"),
                         .username = Take(row, "username"),
                         .gender = Take(row, "gender"),
                         .regdate = regdate && util::IsInteger(*regdate) ? util::IntegerAsInt64(*regdate) : 0});
}

// The thread document of `record` from the site's thread query's row
// (values moved out).
template <class Row>
void FillThread(HandledResp& record, const Site& site, Row& row) {
  record.PrimaryId = forumkit::ThreadDocumentId(ConvertUnsignedIntField(record.PrimaryId));
  const util::Value* ifcheck = row.Find("ifcheck");
  const int64_t status = site.status(ifcheck ? *ifcheck : util::Value{});
  // Result values as read: a gone thread gives nulls.
  forumkit::WriteThread(record.MutableData(), {.category_id = Take(row, "fid"),
                                               .content = Take(row, "content"),
                                               .created_at = Take(row, "created_at"),
                                               .like_num = util::Value(int64_t{0}),
                                               .primary_id = Take(row, "tid"),
                                               .reply_num = Take(row, "replies"),
                                               .status = status,
                                               .title = Take(row, "subject"),
                                               .user_id = Take(row, "authorid"),
                                               .view_num = Take(row, "hits")});
}

// The one-row thread query ends so; the query of many rows ends in
// kManyThreads instead.
constexpr std::string_view kOneThread = " WHERE t.tid=? LIMIT 1";
constexpr std::string_view kManyThreads = " WHERE t.tid IN ?";
constexpr std::string_view kMemberBatchSql = "SELECT uid, username, gender, regdate FROM pw_members WHERE uid IN ?";

// The rows of `rows` by the integer value of column `key` (the first of
// each value).
std::unordered_map<uint64_t, size_t> RowsByKey(const mysql::Rows& rows, std::string_view key) {
  std::unordered_map<uint64_t, size_t> out;
  size_t k = 0;
  while (k < rows.columns.size() && rows.columns[k] != key) ++k;
  if (k == rows.columns.size()) return out;
  out.reserve(rows.rows.size());
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    const util::Value& v = rows.rows[i][k];
    if (util::IsInteger(v)) out.try_emplace(static_cast<uint64_t>(util::IntegerAsInt64(v)), i);
  }
  return out;
}

}  // namespace

bool BoardRule::Passes(uint64_t fid) const { return forumkit::Uint64SliceContains(fids, fid).found == listed_only; }

PwEventHandler::PwEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName, std::string tablePrefix,
                               Site site)
    : db_(std::move(db)),
      site_(site),
      rules_([&] {
        const std::string base = dbName + "." + tablePrefix;
        std::vector<forumkit::TableRule> tables = {
            {base + "members", kMember, {{"uid", 0}, {"username", 1}, {"gender", 9}}},
            {base + "threads", kThread, {{"tid", 0}, {"fid", 1}, {"subject", 6}, {"ifcheck", 9}}}};
        if (site.watch_text) {
          tables.push_back({base + "tmsgs", kText, {{"tid", 0}, {"content", 11}}, Rows::kNone, Rows::kEach, Rows::kNone});
        }
        return tables;
      }()),
      checks_(tablePrefix == kReadPrefix && db_ && db_->database() == dbName) {
  if (site_.thread_sql.ends_with(kOneThread)) {
    thread_batch_sql_ = site_.thread_sql.substr(0, site_.thread_sql.size() - kOneThread.size());
    thread_batch_sql_ += kManyThreads;
  }
}

const std::string& PwEventHandler::memberTableName() const { return rules_.Table(kMember); }
const std::string& PwEventHandler::threadTableName() const { return rules_.Table(kThread); }
const std::string& PwEventHandler::threadContentTableName() const { return rules_.Table(kText); }

util::Result<std::vector<HandledResp>> PwEventHandler::Analysis(std::string_view table, std::string_view action,
                                                                std::span<const std::string> columns,
                                                                std::span<const std::string> charsets,
                                                                std::span<const util::Row> rows) {
  return rules_.Analyze(table, action, columns, charsets, rows,
                        [this](int role, Action a, const RowFields& row, const RowFields* after) {
                          return Record(role, a, row, after);
                        });
}

util::Result<HandledResp> PwEventHandler::Record(int role, Action action, const RowFields& row,
                                                 const RowFields* after) const {
  if (role == kMember) return MemberRecord(action, row, after);
  if (role == kThread) return ThreadRecord(action, row, after);
  return TextRecord(row, *after);
}

util::Result<HandledResp> PwEventHandler::MemberRecord(Action action, const RowFields& row,
                                                       const RowFields* after) const {
  auto uid = row.Unsigned(kMemberUid);
  if (action == Action::kDelete) {
    if (!uid) return util::Fail(uid.error());
    HandledResp r = NewRecord("user", *uid, "delete", true);
    r.Data->Set("uid", *uid);
    return r;
  }
  const RowFields& image = after ? *after : row;
  for (const RowFields* r : {&row, &image}) {
    if (auto v = r->Value(kMemberGender); !v) return util::Fail(v.error());
  }
  auto old_name = row.Get<std::string>(kMemberUsername);
  if (!old_name) return util::Fail(old_name.error());
  auto new_name = image.Get<std::string>(kMemberUsername);
  if (!new_name) return util::Fail(new_name.error());
  if (!uid) return util::Fail(uid.error());
  HandledResp r = NewRecord("user", *uid, after ? "update" : "create", true);
  r.Data->Set("uid", *uid);
  if (after) {
    auto old_gender = row.Signed(kMemberGender);
    if (!old_gender) return util::Fail(old_gender.error());
    auto new_gender = image.Signed(kMemberGender);
    if (!new_gender) return util::Fail(new_gender.error());
    r.Replicate = **old_name != **new_name || *old_gender != *new_gender;
    r.Data->Set("gender", *new_gender);
    if (r.Replicate && checks_) {
      for (size_t column : {kMemberUsername, kMemberGender}) forumkit::NoteChange(r.Check, kMember, column, row, image);
    }
  } else {
    // Read unsigned as the sites always did: the signed column gives 0 here,
    // and enrichment replaces it with the stored value.
    auto gender = row.Unsigned(kMemberGender);
    if (!gender) return util::Fail(gender.error());
    r.Data->Set("gender", *gender);
  }
  r.Data->Set("username", **new_name);
  return r;
}

util::Result<HandledResp> PwEventHandler::ThreadRecord(Action action, const RowFields& row,
                                                       const RowFields* after) const {
  if (action == Action::kDelete) {
    // Deletions go out whatever the board, so the index never keeps a stale thread.
    auto tid = row.Unsigned(kThreadTid);
    if (!tid) return util::Fail(tid.error());
    return NewRecord("content", *tid, "delete", true);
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
  if (r.Replicate && checks_) {
    for (size_t column : {kThreadFid, kThreadSubject, kThreadIfcheck}) {
      forumkit::NoteChange(r.Check, kThread, column, row, *after);
    }
  }
  return r;
}

util::Result<HandledResp> PwEventHandler::TextRecord(const RowFields& before, const RowFields& after) const {
  auto old_text = before.Get<util::Bytes>(kTextContent);
  if (!old_text) return util::Fail(old_text.error());
  auto new_text = after.Get<util::Bytes>(kTextContent);
  if (!new_text) return util::Fail(new_text.error());
  auto tid = before.Unsigned(kTextTid);
  if (!tid) return util::Fail(tid.error());
  // No board or ifcheck test: a text edit is sent for a thread in any board.
  HandledResp r = NewRecord("content", *tid, "index", (*old_text)->data != (*new_text)->data);
  if (r.Replicate && checks_) forumkit::NoteChange(r.Check, kText, kTextContent, before, after);
  return r;
}

util::Status PwEventHandler::LoadRowData(HandledResp& record, std::stop_token stop) {
  if (record.DataSource == "user") return LoadMember(record, std::move(stop));
  if (record.DataSource == "content") return LoadThread(record, std::move(stop));
  return {};
}

namespace {

// A column an update's check may name, and the result column of the member
// or thread query that holds it.
using Checked = std::pair<size_t, std::string_view>;
constexpr std::array<Checked, 2> kMemberChecked = {{{kMemberUsername, "username"}, {kMemberGender, "gender"}}};
constexpr std::array<Checked, 3> kThreadChecked = {
    {{kThreadFid, "fid"}, {kThreadSubject, "subject"}, {kThreadIfcheck, "ifcheck"}}};
constexpr std::array<Checked, 1> kTextChecked = {{{kTextContent, "content"}}};

std::span<const Checked> ColumnsChecked(int table) {
  switch (table) {
    case kMember:
      return kMemberChecked;
    case kThread:
      return kThreadChecked;
    default:
      return kTextChecked;
  }
}

// Whether `row` (a result of the member or thread query) shows what the
// record's update left in the row it changed. A row that is gone was
// deleted since.
bool ShowsChange(const HandledResp& record, const mysql::RowMap& row) {
  const forumkit::ChangeCheck& check = record.Check;
  if (check.empty() || row.empty()) return true;
  for (const auto& [column, name] : ColumnsChecked(check.table())) {
    const util::Value* v = row.Find(name);
    if (v && !check.Shows(static_cast<int>(column), *v)) return false;
  }
  return true;
}

// Runs `sql` for the record's id; a "create" record's row may need a moment
// to become visible, and an update's row to show its change.
util::Result<mysql::RowMap> ReadRecordRow(const mysql::Session& db, std::string_view sql,
                                          forumkit::VisibleRowReader& inserted, forumkit::VisibleRowReader& changed,
                                          const HandledResp& record, std::stop_token stop) {
  util::Result<mysql::RowMap> row;
  const bool create = record.Action == "create";
  (create ? inserted : changed)
      .Read(
          !record.Committed && (create || !record.Check.empty()),
          [&] {
            row = db.QueryMap(sql, {record.PrimaryId});
            if (!row) return true;  // an error ends the waiting too
            return create ? !row->empty() : ShowsChange(record, *row);
          },
          std::move(stop));
  return row;
}

}  // namespace

util::Status PwEventHandler::LoadMember(HandledResp& record, std::stop_token stop) {
  auto row = ReadRecordRow(*db_, kMemberSql, inserted_, changed_, record, std::move(stop));
  if (!row) return util::Fail(row.error());
  FillMember(record, *row);
  return {};
}

util::Status PwEventHandler::LoadThread(HandledResp& record, std::stop_token stop) {
  auto row = ReadRecordRow(*db_, site_.thread_sql, inserted_, changed_, record, std::move(stop));
  if (!row) return util::Fail(row.error());
  FillThread(record, site_, *row);
  return {};
}

forumkit::ForumEventHandler::Completed PwEventHandler::LoadRowDataBatch(std::span<HandledResp> records,
                                                                        std::stop_token stop) {
  if (thread_batch_sql_.empty()) return ForumEventHandler::LoadRowDataBatch(records, std::move(stop));
  // Both reads first, then the records in order: a failed read leaves them
  // all as they were.
  std::vector<util::Value> uids, tids;
  for (const HandledResp& r : records) {
    if (r.DataSource == "user") uids.push_back(r.PrimaryId);
    if (r.DataSource == "content") tids.push_back(r.PrimaryId);
  }
  mysql::Rows members, threads;
  for (auto [ids, sql, out] : {std::tuple(&uids, std::string_view(kMemberBatchSql), &members),
                               std::tuple(&tids, std::string_view(thread_batch_sql_), &threads)}) {
    if (ids->empty()) continue;
    const mysql::Param list = mysql::Param::List(std::move(*ids));
    auto rows = db_->QueryRows(sql, mysql::Params(&list, 1));
    if (!rows) return {0, util::Fail(rows.error())};
    *out = std::move(*rows);
  }
  const auto member_at = RowsByKey(members, "uid"), thread_at = RowsByKey(threads, "tid");
  // Each row's values are moved into its record; a second record of the
  // same row (none in a re-sync's chunk) gets a copy.
  std::vector<bool> member_used(members.rows.size()), thread_used(threads.rows.size());
  auto fill = [](HandledResp& r, mysql::Rows& rows, const std::unordered_map<uint64_t, size_t>& at,
                 std::vector<bool>& used, auto&& write) {
    auto it = at.find(ConvertUnsignedIntField(r.PrimaryId));
    if (it == at.end()) {
      ResultRow none(rows.columns, nullptr);
      write(r, none);
      return;
    }
    util::Row copy;
    util::Row* row = &rows.rows[it->second];
    if (used[it->second]) {
      copy = *row;
      row = &copy;
    }
    used[it->second] = true;
    ResultRow view(rows.columns, row);
    write(r, view);
  };
  for (HandledResp& r : records) {
    if (r.DataSource == "user") {
      fill(r, members, member_at, member_used, [](HandledResp& rec, ResultRow& row) { FillMember(rec, row); });
    } else if (r.DataSource == "content") {
      fill(r, threads, thread_at, thread_used,
           [this](HandledResp& rec, ResultRow& row) { FillThread(rec, site_, row); });
    }
  }
  return {records.size(), {}};
}

}  // namespace pwstyle
