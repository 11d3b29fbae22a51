#include "lib/tarnwick/tarnwick.h"

#include <utility>

#include "lib/corvalle/pw_layout.h"
#include "lib/forumkit/fields.h"

namespace tarnwick {
namespace {

using forumkit::HandledResp;

// Row positions of pw_tmsgs.
constexpr size_t kContentTid = 0;
constexpr size_t kContentText = 11;

constexpr std::string_view kThreadSql =
    "SELECT t.tid, t.fid, t.subject, t.authorid, t.hits, t.replies, t.ifcheck, t.postdate as created_at, "
    "p.content FROM pw_threads t LEFT JOIN pw_tmsgs p ON t.tid=p.tid WHERE t.tid=? LIMIT 1";

// A shown thread is 1, anything else (a gone thread included) 2.
int64_t ThreadStatusOf(const util::Value& ifcheck) { return forumkit::ConvertIntField(ifcheck) == 1 ? 1 : 2; }

}  // namespace

TarnwickEventHandler::TarnwickEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName,
                                           std::string tablePrefix, std::vector<uint64_t> fids)
    : db_(std::move(db)),
      dbName_(std::move(dbName)),
      tablePrefix_(std::move(tablePrefix)),
      fids_(std::move(fids)),
      member_table_(dbName_ + "." + tablePrefix_ + "members"),
      thread_table_(dbName_ + "." + tablePrefix_ + "threads"),
      thread_content_table_(dbName_ + "." + tablePrefix_ + "tmsgs") {}

std::unique_ptr<forumkit::ForumEventHandler> NewTarnwickEventHandler(std::shared_ptr<const mysql::Session> db,
                                                                     std::string dbName, std::string tablePrefix,
                                                                     std::span<const uint64_t> fids) {
  return std::make_unique<TarnwickEventHandler>(std::move(db), std::move(dbName), std::move(tablePrefix),
                                                std::vector<uint64_t>(fids.begin(), fids.end()));
}

util::Result<std::vector<HandledResp>> TarnwickEventHandler::Analysis(std::string_view table,
                                                                      std::string_view action,
                                                                      std::span<const util::Row> rows) {
  const bool member = table == member_table_;
  const bool thread = !member && table == thread_table_;
  const bool content = !member && !thread && table == thread_content_table_;
  if (!member && !thread && !content) return std::vector<HandledResp>{};
  // Thread text rows come and go with their thread; only edits matter.
  if (content ? action != "update" : action != "insert" && action != "update" && action != "delete") {
    return std::vector<HandledResp>{};
  }
  if (auto st = corvalle::CheckRows(action, rows); !st) return util::Fail(st.error());
  if (content) return corvalle::OneRecord(threadContentUpdate(rows[0], rows[1]));
  if (action == "insert") return corvalle::OneRecord(member ? memberInsert(rows[0]) : threadInsert(rows[0]));
  if (action == "delete") return corvalle::OneRecord(member ? memberDelete(rows[0]) : threadDelete(rows[0]));
  return corvalle::OneRecord(member ? memberUpdate(rows[0], rows[1]) : threadUpdate(rows[0], rows[1]));
}

void TarnwickEventHandler::LoadRowData(HandledResp& record) {
  if (record.DataSource == "user") {
    corvalle::LoadMember(*db_, inserted_, record);
  } else if (record.DataSource == "content") {
    corvalle::LoadThread(*db_, kThreadSql, ThreadStatusOf, inserted_, record);
  }
}

bool TarnwickEventHandler::listed(uint64_t fid) const { return forumkit::Uint64SliceContains(fids_, fid).found; }

util::Result<HandledResp> TarnwickEventHandler::memberInsert(const util::Row& row) const {
  return corvalle::MemberInsertRecord(row);
}

util::Result<HandledResp> TarnwickEventHandler::memberDelete(const util::Row& row) const {
  return corvalle::MemberDeleteRecord(row);
}

util::Result<HandledResp> TarnwickEventHandler::memberUpdate(const util::Row& before, const util::Row& after) const {
  return corvalle::MemberUpdateRecord(before, after);
}

util::Result<HandledResp> TarnwickEventHandler::threadInsert(const util::Row& row) const {
  auto t = corvalle::ReadThreadRow(row, false);
  if (!t) return util::Fail(t.error());
  return corvalle::ThreadRecord(t->tid, "create", t->ifcheck == 1 && listed(t->fid));
}

util::Result<HandledResp> TarnwickEventHandler::threadDelete(const util::Row& row) const {
  // Deletions go out whatever the board, so the index never keeps a stale thread.
  return corvalle::ThreadDeleteRecord(row);
}

util::Result<HandledResp> TarnwickEventHandler::threadUpdate(const util::Row& before, const util::Row& after) const {
  auto o = corvalle::ReadThreadRow(before, true);
  if (!o) return util::Fail(o.error());
  auto n = corvalle::ReadThreadRow(after, true);
  if (!n) return util::Fail(n.error());
  // A thread now outside the listed boards gives nothing, also when it moved out.
  if (!listed(n->fid)) return corvalle::ThreadRecord(o->tid, "update", false);
  return corvalle::ThreadUpdateRecord(*o, *n);
}

util::Result<HandledResp> TarnwickEventHandler::threadContentUpdate(const util::Row& before,
                                                                    const util::Row& after) const {
  auto old_text = forumkit::RowValue<util::Bytes>(before, kContentText);
  if (!old_text) return util::Fail(old_text.error());
  auto new_text = forumkit::RowValue<util::Bytes>(after, kContentText);
  if (!new_text) return util::Fail(new_text.error());
  // No board or ifcheck test: a text edit is sent for a thread in any board.
  return corvalle::ThreadRecord(forumkit::ConvertUnsignedIntField(before[kContentTid]), "index",
                                (*old_text)->data != (*new_text)->data);
}

}  // namespace tarnwick
