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

}  // namespace

util::Result<std::unique_ptr<DumpHandler>> NewDumpHandler(const config::DumpSettings& s, const DumpEnv& env) {
  std::unique_ptr<DumpHandler> h(new DumpHandler());
  h->layout_ = s.forum.layout;
  auto db = config::initDb(s.db);
  if (!db) return util::Fail(db.error());
  h->db_ = std::move(*db);
  if (auto st = config::initLogger(s.site, env.argv0, h->log_, env.log_dir); !st) return util::Fail(st.error());
  h->settings_ = {.table_prefix = s.forum.table_prefix,
                  .member_bulk_size = s.member_bulk_size,
                  .thread_bulk_size = s.thread_bulk_size,
                  .thread_condition = s.thread_condition};
  h->concurrency_ = s.concurrency;
  auto site = site::NewSiteHandler(s.site.hostname, s.site.token, s.site.enable_gzip, h->log_, env.site_url);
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
    // Exporters of the same kind share a total: index "user" goes to MemberCount_, whatever else
    // the layout names to ThreadCount_.
    auto& count = e.index == "user" ? MemberCount_ : ThreadCount_;
    // Held by pointer, so that the address given to the display stays valid while the vector
    // grows.
    shown.push_back(exporters_.emplace_back(std::make_unique<Exporter>(e.name, e.index, count)).get());
  }
  // Its destructor draws the last lines. That happens after runs.clear() below has joined the
  // exporters, so those lines show the final state.
  std::optional<Progress> progress;
  if (progress_fd_ >= 0) progress.emplace(progress_fd_, std::move(shown), kProgressPeriod);
  std::vector<std::jthread> runs;
  for (size_t i = 0; i < exports_.size(); ++i) {
    // The threads index both vectors, so these must be complete before the first thread starts and
    // are not changed afterwards.
    runs.emplace_back([this, i] { RunExporter(*exporters_[i], exports_[i]); });
  }
  // Joining the exporters is the wait: each returns only after its own send
  // tasks have ended.
  runs.clear();
}

void DumpHandler::RunExporter(Exporter& ex, const forumkit::Export& e) {
  if (progress_fd_ >= 0) ex.estimate.store(EstimateRows(e.table));
  // Set before running: Snapshot uses the start time only once it has seen running or finished.
  ex.started = std::chrono::steady_clock::now();
  ex.running.store(true);
  FrameSink sink(ex, *ch_, log_);
  // A failed read was logged by the sink, with its table.
  if (auto st = e.run(*db_, sink); !st) ex.stopped_early.store(true);
  // Also reached after a failed read, as pages dispatched before it may still be in flight. The
  // end time below thus covers the posts as well.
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

// The count is only a statistic and serves for nothing but the time left. Whatever keeps it from
// being read as an integer, such as the NULL of a view, gives -1, and the display then leaves the
// time left out.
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
