#include "lib/tarnwick/tarnwick.h"

#include <utility>

#include "lib/forumkit/fields.h"

namespace tarnwick {
namespace {

// The LEFT JOIN keeps a thread that has no text row; its content is then NULL.
constexpr std::string_view kThreadSql =
    "SELECT t.tid, t.fid, t.subject, t.authorid, t.hits, t.replies, t.ifcheck, t.postdate as created_at, "
    "p.content FROM pw_threads t LEFT JOIN pw_tmsgs p ON t.tid=p.tid WHERE t.tid=? LIMIT 1";

// A shown thread is 1, anything else (a gone thread included) 2.
int64_t ThreadStatusOf(const util::Value& ifcheck) { return forumkit::ConvertIntField(ifcheck) == 1 ? 1 : 2; }

// The result only refers to `fids`, so the ids must outlive whatever keeps the Site.
pwstyle::Site SiteOf(std::span<const uint64_t> fids) {
  return {.thread_sql = kThreadSql,
          .status = ThreadStatusOf,
          .boards = {.listed_only = true, .fids = fids, .on_update = true},
          .watch_text = true};
}

constexpr std::array<std::string_view, 3> kTables = {"members", "threads", "tmsgs"};

std::unique_ptr<forumkit::ForumEventHandler> MakeAdapter(forumkit::AdapterSettings s) {
  return NewTarnwickEventHandler(std::move(s.db), std::move(s.database), std::move(s.table_prefix), kBoardIds);
}

}  // namespace

TarnwickEventHandler::TarnwickEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName,
                                           std::string tablePrefix, std::vector<uint64_t> fids)
    : TarnwickEventHandler(std::move(db), std::move(dbName), std::move(tablePrefix),
                           std::make_shared<const std::vector<uint64_t>>(std::move(fids))) {}

// The base is initialised before fids_, so SiteOf reads the parameter before it is moved from.
// Moving the shared_ptr leaves the vector where it is, and the span stays valid.
TarnwickEventHandler::TarnwickEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName,
                                           std::string tablePrefix, std::shared_ptr<const std::vector<uint64_t>> fids)
    : PwEventHandler(std::move(db), std::move(dbName), std::move(tablePrefix), SiteOf(*fids)), fids_(std::move(fids)) {}

std::unique_ptr<forumkit::ForumEventHandler> NewTarnwickEventHandler(std::shared_ptr<const mysql::Session> db,
                                                                     std::string dbName, std::string tablePrefix,
                                                                     std::span<const uint64_t> fids) {
  // The ids are copied, so the caller's list need not outlive this call.
  return std::make_unique<TarnwickEventHandler>(std::move(db), std::move(dbName), std::move(tablePrefix),
                                                std::vector<uint64_t>(fids.begin(), fids.end()));
}

const forumkit::Layout& Layout() {
  static const forumkit::Layout layout{
      .name = "tarnwick", .tables = kTables, .adapter = MakeAdapter, .resync = pwstyle::kResyncTables};
  return layout;
}

}  // namespace tarnwick
