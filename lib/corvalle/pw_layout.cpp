/*
 * Turns row images of the members and threads tables into index records, then completes those
 * records from the database. The first step works on the images alone, by fixed column positions,
 * and marks a record with Replicate when the change matters to the index. The second step looks
 * the row up by the record's numeric id and fills the body from the current row, so what is sent
 * can be newer than the event. It must run after the first, and once per record for threads,
 * because it replaces the numeric id with a document id.
 */
#include "lib/corvalle/pw_layout.h"

#include <string>
#include <utility>

#include "lib/forumkit/fields.h"

namespace corvalle {
namespace {

using forumkit::Body;
using forumkit::ConvertIntField;
using forumkit::ConvertUnsignedIntField;
using forumkit::HandledResp;

// Row positions of pw_members and pw_threads.
constexpr size_t kMemberUid = 0;
// These are positions in the row image, not names: a column added to the table ahead of one of
// them shifts it, and the constant has to follow.
constexpr size_t kMemberUsername = 1;
constexpr size_t kMemberGender = 9;
constexpr size_t kThreadTid = 0;
constexpr size_t kThreadFid = 1;
constexpr size_t kThreadSubject = 6;
constexpr size_t kThreadIfcheck = 9;

// The fixed member query: the sites keep their members in pw_members whatever
// prefix their other tables use.
constexpr std::string_view kMemberSql = "SELECT uid, username, gender, regdate FROM pw_members WHERE uid=? LIMIT 1";

// Checking the highest position a caller reads covers the lower ones too: position 9 needs at
// least 10 columns.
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
  // The body exists from the start, so callers can write through Data without testing it first.
  r.Data.emplace();
  return r;
}

HandledResp MemberRecord(uint64_t uid, const char* action, bool replicate) {
  HandledResp r = NewRecord("user", uid, action, replicate);
  r.Data->Set("uid", uid);
  return r;
}

// The result value of `column`, moved out; absent when the query found no row.
util::Value Take(mysql::RowMap& row, std::string_view column) {
  // A column that is found is left moved-from, so each one can be taken only once per row.
  util::Value* v = row.Find(column);
  return v ? std::move(*v) : util::Value{};
}

}  // namespace

util::Status CheckRows(std::string_view action, std::span<const util::Row> rows) {
  if (action == "update") {
    // A single row is enough for an insert or a delete, but would leave an update without its
    // after image.
    if (rows.size() < 2) return util::Fail("update event without a before/after pair");
  } else if (rows.empty()) {
    return util::Fail("event without rows");
  }
  return {};
}

util::Result<std::vector<HandledResp>> OneRecord(util::Result<HandledResp> r) {
  if (!r) return util::Fail(std::move(r.error()));
  std::vector<HandledResp> out;
  out.push_back(std::move(*r));
  return out;
}

util::Result<HandledResp> MemberInsertRecord(const util::Row& row) {
  if (auto st = NeedColumns(row, kMemberGender); !st) return util::Fail(st.error());
  auto name = forumkit::RowValue<std::string>(row, kMemberUsername);
  if (!name) return util::Fail(name.error());
  HandledResp r = MemberRecord(ConvertUnsignedIntField(row[kMemberUid]), "create", true);
  // Read unsigned as the sites always did: the signed column gives 0 here,
  // and enrichment replaces it with the stored value.
  r.Data->Set("gender", ConvertUnsignedIntField(row[kMemberGender]));
  r.Data->Set("username", **name);
  return r;
}

util::Result<HandledResp> MemberDeleteRecord(const util::Row& row) {
  if (auto st = NeedColumns(row, kMemberUid); !st) return util::Fail(st.error());
  return MemberRecord(ConvertUnsignedIntField(row[kMemberUid]), "delete", true);
}

util::Result<HandledResp> MemberUpdateRecord(const util::Row& before, const util::Row& after) {
  for (const util::Row* row : {&before, &after}) {
    if (auto st = NeedColumns(*row, kMemberGender); !st) return util::Fail(st.error());
  }
  auto old_name = forumkit::RowValue<std::string>(before, kMemberUsername);
  if (!old_name) return util::Fail(old_name.error());
  auto new_name = forumkit::RowValue<std::string>(after, kMemberUsername);
  if (!new_name) return util::Fail(new_name.error());
  const int64_t old_gender = ConvertIntField(before[kMemberGender]);
  const int64_t new_gender = ConvertIntField(after[kMemberGender]);
  // The id comes from the before image. An update that changes neither name nor gender still
  // returns a record, only unmarked.
  HandledResp r = MemberRecord(ConvertUnsignedIntField(before[kMemberUid]), "update",
                               **old_name != **new_name || old_gender != new_gender);
  r.Data->Set("gender", new_gender);
  r.Data->Set("username", **new_name);
  return r;
}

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

HandledResp ThreadRecord(uint64_t tid, const char* action, bool replicate) {
  return NewRecord("content", tid, action, replicate);
}

util::Result<HandledResp> ThreadDeleteRecord(const util::Row& row) {
  if (auto st = NeedColumns(row, kThreadTid); !st) return util::Fail(st.error());
  return ThreadRecord(ConvertUnsignedIntField(row[kThreadTid]), "delete", true);
}

// The ifcheck test comes first and decides alone: 1 to 0 gives a marked "delete", 0 to 1 a marked
// "update", and 0 to 2 "delete" again, even if the board changed as well. Both rows must have been
// read with their subject; otherwise both subjects are empty and a changed title goes unnoticed.
HandledResp ThreadUpdateRecord(const ThreadRow& before, const ThreadRow& after) {
  HandledResp r = ThreadRecord(before.tid, "update", false);
  if (before.ifcheck != after.ifcheck) {
    r.Replicate = true;
    if (after.ifcheck != 1) r.Action = "delete";
  } else if (before.fid != after.fid || before.subject != after.subject) {
    r.Replicate = true;
  }
  return r;
}

namespace {

// Runs `sql` for the record's id; a "create" record's row may need a moment
// to become visible.
util::Result<mysql::RowMap> ReadRecordRow(const mysql::Session& db, std::string_view sql,
                                          forumkit::InsertedRowReader& inserted, const HandledResp& record) {
  // Each attempt overwrites the result, so the caller gets the last one: a row, an empty map for a
  // missing row, or the query's error.
  util::Result<mysql::RowMap> row;
  inserted.Read(record.Action == "create", [&] {
    row = db.QueryMap(sql, {record.PrimaryId});
    return !row || !row->empty();  // an error ends the waiting too
  });
  return row;
}

}  // namespace

void LoadMember(const mysql::Session& db, forumkit::InsertedRowReader& inserted, HandledResp& record) {
  auto row = ReadRecordRow(db, kMemberSql, inserted, record);
  if (!row) {
    record.Replicate = false;
    return;
  }
  // regdate is int(10) unsigned in the PHPWind layout, so any integer kind
  // counts; a gone member (absent) reads as Unix time 0.
  const util::Value* regdate = row->Find("regdate");
  const int64_t registered = regdate && util::IsInteger(*regdate) ? util::IntegerAsInt64(*regdate) : 0;
  // A missing row does not clear Replicate. The body values become absent while PrimaryId stays as
  // it was, so the record of a deleted member still names its member.
  Body& body = record.MutableData();
  body.Set("gender", Take(*row, "gender"));
  body.Set("regdate", forumkit::DateText(registered));
  body.Set("uid", Take(*row, "uid"));
  body.Set("username", Take(*row, "username"));
}

void LoadThread(const mysql::Session& db, std::string_view sql, ThreadStatus status,
                forumkit::InsertedRowReader& inserted, HandledResp& record) {
  auto row = ReadRecordRow(db, sql, inserted, record);
  if (!row) {
    record.Replicate = false;
    return;
  }
  // The query above needs the numeric id, so the id is replaced only afterwards. After a failed
  // query the record keeps the numeric form.
  record.PrimaryId = forumkit::ThreadDocumentId(ConvertUnsignedIntField(record.PrimaryId));
  const util::Value* ifcheck = row->Find("ifcheck");
  // A missing row passes an empty value to the site's rule, which therefore has to accept a value
  // that is not an integer.
  const int64_t shown = status(ifcheck ? *ifcheck : util::Value{});
  Body& body = record.MutableData();
  // Room for the 11 keys set below; adjust the number when a key is added or removed.
  body.reserve(body.size() + 11);
  // Keys in ascending order, so each Set appends.
  body.Set("category_id", Take(*row, "fid"));
  body.Set("content", Take(*row, "content"));
  body.Set("created_at", Take(*row, "created_at"));
  body.Set("like_num", int64_t{0});
  body.Set("primary_id", Take(*row, "tid"));
  body.Set("reply_num", Take(*row, "replies"));
  body.Set("status", shown);
  body.Set("title", Take(*row, "subject"));
  body.Set("type", int64_t{1});
  body.Set("user_id", Take(*row, "authorid"));
  body.Set("view_num", Take(*row, "hits"));
}

}  // namespace corvalle
