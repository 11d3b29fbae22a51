#include "lib/corvalle/corvalle.h"

#include <array>
#include <utility>

#include "lib/corvalle/export.h"

namespace corvalle {
namespace {

constexpr std::array<uint64_t, 2> kExcludedBoards = {0, 444};

// The LEFT JOIN keeps a thread that has no text row, with NULL content. Both table names are
// written out, so the configured prefix does not reach this query.
constexpr std::string_view kThreadSql =
    "SELECT t.tid, t.fid, t.subject, t.authorid, t.hits, t.replies, t.postdate as created_at, t.ifcheck, "
    "p.content FROM pw_threads t LEFT JOIN pw_tmsgs p ON t.tid=p.tid WHERE t.tid=? LIMIT 1";

// A shown thread is 1, anything else (a gone thread included) 3.
int64_t ThreadStatusOf(const util::Value& ifcheck) {
  // The type check comes before the conversion: NULL gives 3, integer 1 gives 1, integer 2 gives
  // 3.
  return util::IsInteger(ifcheck) && util::IntegerAsInt64(ifcheck) == 1 ? 1 : 3;
}

constexpr pwstyle::Site kSite{
    .thread_sql = kThreadSql,
    .status = ThreadStatusOf,
    .boards = {.listed_only = false, .fids = kExcludedBoards, .on_update = false},
    .watch_text = false,
};

constexpr std::array<std::string_view, 2> kTables = {"members", "threads"};

std::unique_ptr<forumkit::ForumEventHandler> MakeAdapter(forumkit::AdapterSettings s) {
  return NewCorvalleEventHandler(std::move(s.db), std::move(s.database), std::move(s.table_prefix));
}

}  // namespace

CorvalleEventHandler::CorvalleEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName,
                                           std::string tablePrefix)
    : PwEventHandler(std::move(db), std::move(dbName), std::move(tablePrefix), kSite) {}

std::unique_ptr<forumkit::ForumEventHandler> NewCorvalleEventHandler(std::shared_ptr<const mysql::Session> db,
                                                                     std::string dbName, std::string tablePrefix) {
  return std::make_unique<CorvalleEventHandler>(std::move(db), std::move(dbName), std::move(tablePrefix));
}

const forumkit::Layout& Layout() {
  static const forumkit::Layout layout{.name = "corvalle",
                                       .tables = kTables,
                                       .adapter = MakeAdapter,
                                       .exports = Exports,
                                       .resync = pwstyle::kResyncTables};
  return layout;
}

}  // namespace corvalle
