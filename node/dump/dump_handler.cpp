#include "node/dump/dump_handler.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "lib/layouts/registry.h"
#include "node/config/db_init.h"
#include "node/dump/progress.h"

namespace dump {

namespace {

constexpr std::chrono::milliseconds kProgressPeriod{500};

// Where one exporter's pages go: counted, dispatched, failed reads logged.
class FrameSink final : public forumkit::ExportSink {
 public:
  FrameSink(Exporter& ex, Dispatcher& ch, util::Logger& log) : ex_(ex), ch_(ch), log_(log) {}

  void Page(size_t rows, std::vector<forumkit::HandledResp> records) override {
    ex_.read.fetch_add(rows);
    // Dispatched even when part of the build failed: what it has is sent.
    if (!records.empty()) ch_.Dispatch(ex_, std::move(records));
  }
  void ReadFailed(std::string_view table, const util::Error& error) override {
    log_.Error(error.message(), {{"table", std::string(table)}, {"action", "read"}});
  }

 private:
  Exporter& ex_;
  Dispatcher& ch_;
  util::Logger& log_;
};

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
  // The type is looked up as replicate looks it up (any letter case).
  auto layout = layouts::Find(c.Forum.Type);
  if (!layout) return util::Fail(layout.error().message() + " \"" + c.Forum.Type + "\"");
  std::unique_ptr<DumpHandler> h(new DumpHandler());
  h->layout_ = *layout;
  // [replicate] sizes replicate's pool, not dump's.
  config::Config for_dump = c;
  for_dump.Replicate = {};
  auto db = config::initDb(for_dump);
  if (!db) return util::Fail(db.error());
  h->db_ = std::move(*db);
  if (auto st = config::initLogger(c, env.argv0, h->log_); !st) return util::Fail(st.error());
  h->settings_ = {.table_prefix = c.Forum.TablePrefix,
                  .member_bulk_size = c.Dump->MemberBulkSize,
                  .thread_bulk_size = c.Dump->ThreadBulkSize,
                  .thread_condition = c.Dump->ThreadCondition};
  h->concurrency_ = c.Dump->Concurrency;
  auto site = site::NewSiteHandler(c.Site.Hostname, c.Site.Token, c.Site.EnableGzip, h->log_, env.site_url);
  if (!site) return util::Fail(site.error());
  h->siteHandler_ = std::move(*site);
  h->ch_ = std::make_unique<Dispatcher>(static_cast<std::ptrdiff_t>(h->concurrency_), *h->siteHandler_, h->log_);
  h->progress_fd_ = env.progress_fd;
  return h;
}

DumpHandler::~DumpHandler() = default;

void DumpHandler::Start() {
  if (layout_->exports == nullptr) return;
  exports_ = layout_->exports(settings_);
  std::vector<const Exporter*> shown;
  for (const forumkit::Export& e : exports_) {
    auto& count = e.index == "user" ? MemberCount_ : ThreadCount_;
    shown.push_back(exporters_.emplace_back(std::make_unique<Exporter>(e.name, e.index, count)).get());
  }
  std::optional<Progress> progress;
  if (progress_fd_ >= 0) progress.emplace(progress_fd_, std::move(shown), kProgressPeriod);
  std::vector<std::jthread> runs;
  for (size_t i = 0; i < exports_.size(); ++i) {
    runs.emplace_back([this, i] { RunExporter(*exporters_[i], exports_[i]); });
  }
  // Joining the exporters is the wait: each returns only after its own send
  // tasks have ended.
  runs.clear();
}

void DumpHandler::RunExporter(Exporter& ex, const forumkit::Export& e) {
  if (progress_fd_ >= 0) ex.estimate.store(EstimateRows(e.table));
  ex.started = std::chrono::steady_clock::now();
  ex.running.store(true);
  FrameSink sink(ex, *ch_, log_);
  // A failed read was logged by the sink, with its table.
  if (auto st = e.run(*db_, sink); !st) ex.stopped_early.store(true);
  ex.group.Wait();
  ex.ended = std::chrono::steady_clock::now();
  // finished before running goes false: a reader that sees running false
  // after the start also sees finished.
  ex.finished.store(true);
  ex.running.store(false);
}

DumpOutcome DumpHandler::Outcome() const {
  DumpOutcome o;
  for (const auto& ex : exporters_) {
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
