#include "lib/corvalle/corvalle.h"

#include <utility>

#include "lib/corvalle/pw_layout.h"
#include "lib/forumkit/fields.h"

namespace corvalle {
namespace {

using forumkit::HandledResp;

// Boards whose new threads never reach the index: 0 holds no real board and
// 444 is the site's internal one.
constexpr uint64_t kNoBoard = 0;
constexpr uint64_t kInternalBoard = 444;

constexpr std::string_view kThreadSql =
    "SELECT t.tid, t.fid, t.subject, t.authorid, t.hits, t.replies, t.postdate as created_at, t.ifcheck, "
    "p.content FROM pw_threads t LEFT JOIN pw_tmsgs p ON t.tid=p.tid WHERE t.tid=? LIMIT 1";

// A shown thread is 1, anything else (a gone thread included) 3.
int64_t ThreadStatusOf(const util::Value& ifcheck) {
  return util::IsInteger(ifcheck) && util::IntegerAsInt64(ifcheck) == 1 ? 1 : 3;
}

}  // namespace

CorvalleEventHandler::CorvalleEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName,
                                           std::string tablePrefix)
    : db_(std::move(db)),
      dbName_(std::move(dbName)),
      tablePrefix_(std::move(tablePrefix)),
      member_table_(dbName_ + "." + tablePrefix_ + "members"),
      thread_table_(dbName_ + "." + tablePrefix_ + "threads") {}

std::unique_ptr<forumkit::ForumEventHandler> NewCorvalleEventHandler(std::shared_ptr<const mysql::Session> db,
                                                                     std::string dbName, std::string tablePrefix) {
  return std::make_unique<CorvalleEventHandler>(std::move(db), std::move(dbName), std::move(tablePrefix));
}

util::Result<std::vector<HandledResp>> CorvalleEventHandler::Analysis(std::string_view table,
                                                                      std::string_view action,
                                                                      std::span<const util::Row> rows) {
  const bool member = table == member_table_;
  if (!member && table != thread_table_) return std::vector<HandledResp>{};
  if (action != "insert" && action != "update" && action != "delete") return std::vector<HandledResp>{};
  if (auto st = CheckRows(action, rows); !st) return util::Fail(st.error());
  if (action == "insert") return OneRecord(member ? memberInsert(rows[0]) : threadInsert(rows[0]));
  if (action == "delete") return OneRecord(member ? memberDelete(rows[0]) : threadDelete(rows[0]));
  return OneRecord(member ? memberUpdate(rows[0], rows[1]) : threadUpdate(rows[0], rows[1]));
}

void CorvalleEventHandler::LoadRowData(HandledResp& record) {
  if (record.DataSource == "user") {
    LoadMember(*db_, inserted_, record);
  } else if (record.DataSource == "content") {
    LoadThread(*db_, kThreadSql, ThreadStatusOf, inserted_, record);
  }
}

util::Result<HandledResp> CorvalleEventHandler::memberInsert(const util::Row& row) const {
  return MemberInsertRecord(row);
}

util::Result<HandledResp> CorvalleEventHandler::memberDelete(const util::Row& row) const {
  return MemberDeleteRecord(row);
}

util::Result<HandledResp> CorvalleEventHandler::memberUpdate(const util::Row& before, const util::Row& after) const {
  return MemberUpdateRecord(before, after);
}

util::Result<HandledResp> CorvalleEventHandler::threadInsert(const util::Row& row) const {
  auto t = ReadThreadRow(row, false);
  if (!t) return util::Fail(t.error());
  return ThreadRecord(t->tid, "create", t->ifcheck == 1 && t->fid != kNoBoard && t->fid != kInternalBoard);
}

util::Result<HandledResp> CorvalleEventHandler::threadDelete(const util::Row& row) const {
  return ThreadDeleteRecord(row);
}

util::Result<HandledResp> CorvalleEventHandler::threadUpdate(const util::Row& before, const util::Row& after) const {
  auto o = ReadThreadRow(before, true);
  if (!o) return util::Fail(o.error());
  auto n = ReadThreadRow(after, true);
  if (!n) return util::Fail(n.error());
  // No board filter on updates: a move into board 0 or 444 is still sent.
  return ThreadUpdateRecord(*o, *n);
}

}  // namespace corvalle
