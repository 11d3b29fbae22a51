#include "node/dump/dump_handler.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "node/config/db_init.h"
#include "node/dump/progress.h"

namespace dump {

namespace {

constexpr std::chrono::milliseconds kProgressPeriod{500};

util::Status AtLeastOne(std::string_view key, int64_t value) {
  if (value >= 1) return {};
  return util::Fail("[dump] " + std::string(key) + " must be at least 1, got " + std::to_string(value));
}

}  // namespace

util::Status CheckDumpConfig(const config::Config& c) {
  if (!c.Dump) return util::Fail("the configuration has no [dump] table (member_bulk_size, thread_bulk_size, concurrency)");
  if (auto st = AtLeastOne("concurrency", c.Dump->Concurrency); !st) return st;
  if (auto st = AtLeastOne("member_bulk_size", c.Dump->MemberBulkSize); !st) return st;
  return AtLeastOne("thread_bulk_size", c.Dump->ThreadBulkSize);
}

util::Result<std::unique_ptr<DumpHandler>> NewDumpHandler(const config::Config& c, const DumpEnv& env) {
  if (auto st = CheckDumpConfig(c); !st) return util::Fail(st.error());
  std::unique_ptr<DumpHandler> h(new DumpHandler());
  auto db = config::initDb(c);
  if (!db) return util::Fail(db.error());
  h->db_ = std::move(*db);
  if (auto st = config::initLogger(c, env.argv0, h->log_); !st) return util::Fail(st.error());
  h->forumType_ = c.Forum.Type;
  h->tablePrefix_ = c.Forum.TablePrefix;
  h->concurrency_ = c.Dump->Concurrency;
  h->memberBulkSize_ = c.Dump->MemberBulkSize;
  h->threadBulkSize_ = c.Dump->ThreadBulkSize;
  h->threadCondition_ = c.Dump->ThreadCondition;
  auto site = site::NewSiteHandler(c.Site.Hostname, c.Site.Token, c.Site.EnableGzip, h->log_, env.site_url);
  if (!site) return util::Fail(site.error());
  h->siteHandler_ = std::move(*site);
  h->ch_ = std::make_unique<Dispatcher>(static_cast<std::ptrdiff_t>(h->concurrency_), *h->siteHandler_, h->log_);
  h->progress_fd_ = env.progress_fd;
  return h;
}

DumpHandler::~DumpHandler() = default;

void DumpHandler::Start() {
  const bool corvalle = forumType_ == "corvalle";
  if (!corvalle && forumType_ != "discuz") return;
  member_ = std::make_unique<Exporter>(corvalle ? "corvalleMember" : "discuzMember", "user", MemberCount_);
  thread_ = std::make_unique<Exporter>(corvalle ? "corvalleThread" : "discuzThread", "content", ThreadCount_);
  std::optional<Progress> progress;
  if (progress_fd_ >= 0) {
    progress.emplace(progress_fd_, std::vector<const Exporter*>{member_.get(), thread_.get()}, kProgressPeriod);
  }
  std::jthread m([this, corvalle] { corvalle ? corvalleMember() : discuzMember(); });
  std::jthread t([this, corvalle] { corvalle ? corvalleThread() : discuzThread(); });
  // Joining both exporters is the wait: each returns only after its own
  // send tasks have ended.
  m.join();
  t.join();
}

DumpOutcome DumpHandler::Outcome() const {
  DumpOutcome o;
  for (const Exporter* ex : {member_.get(), thread_.get()}) {
    if (ex == nullptr) continue;
    o.failed_batches += ex->failed_batches.load();
    o.failed_records += ex->failed_records.load();
    if (ex->stopped_early.load()) o.stopped_early.emplace_back(ex->name);
  }
  return o;
}

int64_t DumpHandler::EstimateRows(std::string_view table) const {
  auto row = db_->QueryMap(
      "SELECT TABLE_ROWS AS n FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
      {table});
  if (!row) return -1;
  const util::Value* n = row->Find("n");
  if (n == nullptr || !util::IsInteger(*n)) return -1;
  return util::IntegerAsInt64(*n);
}

}  // namespace dump
