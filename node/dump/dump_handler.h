// The bulk importer: runs the exporters of the configured forum layout, which
// page through its members and threads, and posts their pages to the site
// service batch by batch, with a bounded number of posts in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/forumkit/export.h"
#include "lib/forumkit/layout.h"
#include "lib/mysql/session.h"
#include "lib/site/site_handler.h"
#include "lib/site/site_url.h"
#include "lib/util/error.h"
#include "lib/util/logger.h"
#include "node/config/settings.h"
#include "node/dump/dispatch.h"

namespace dump {

// What the process supplies besides the configuration.
struct DumpEnv {
  std::string argv0;      // invocation path: the log file goes beside it
  std::string log_dir;    // the log file's folder instead (-log-dir); empty: beside argv0
  site::SiteUrl site_url;  // base address of the site service
  int progress_fd = -1;    // a terminal for progress lines, or -1 for none
};

// How a run ended, beyond the two totals.
struct DumpOutcome {
  uint64_t failed_batches = 0;  // batches not delivered after three attempts
  uint64_t failed_records = 0;  // records in them
  std::vector<std::string> stopped_early;  // exporters whose paging a failed read ended

  bool complete() const { return failed_batches == 0 && stopped_early.empty(); }
};

class DumpHandler {
 public:
  ~DumpHandler();
  DumpHandler(const DumpHandler&) = delete;
  DumpHandler& operator=(const DumpHandler&) = delete;

  // Runs the exporters of the configured layout ("discuz", "corvalle", in
  // any letter case) side by side and returns when they and all their send
  // tasks have ended. A layout without exporters runs nothing (the settings
  // refuse one: config::DumpSettingsFrom). Call once.
  void Start();

  // Rows fetched so far (whether or not their batches were delivered).
  uint64_t ThreadCount() const { return ThreadCount_.load(); }
  uint64_t MemberCount() const { return MemberCount_.load(); }

  // Failed batches and exporters that stopped early. Final after Start.
  DumpOutcome Outcome() const;

 private:
  friend util::Result<std::unique_ptr<DumpHandler>> NewDumpHandler(const config::DumpSettings&, const DumpEnv&);
  DumpHandler() = default;

  // The exporter frame: runs `e` with a sink that counts each page's rows
  // into ex.read, dispatches its records and logs failed reads, then marks
  // `ex` stopped early when `e` failed. Returns after every batch it
  // dispatched has been posted.
  void RunExporter(Exporter& ex, const forumkit::Export& e);

  // The estimated row count of `table` (table statistics), or -1.
  int64_t EstimateRows(std::string_view table) const;

  std::shared_ptr<mysql::Session> db_;
  util::Logger log_;
  std::unique_ptr<site::SiteHandler> siteHandler_;
  const forumkit::Layout* layout_ = nullptr;  // forum.type's, from the registry
  forumkit::ExportSettings settings_;
  int64_t concurrency_ = 0;
  std::unique_ptr<Dispatcher> ch_;  // the send slots
  std::atomic<uint64_t> ThreadCount_{0};
  std::atomic<uint64_t> MemberCount_{0};
  int progress_fd_ = -1;
  std::vector<forumkit::Export> exports_;           // the layout's exporters, made by Start
  std::vector<std::unique_ptr<Exporter>> exporters_;  // their bookkeeping, one each
};

// Opens the forum database session, then the log file (beside env.argv0, or
// in env.log_dir), then builds the site client and the send slots. Fails
// with the first step's error.
// REQUIRES: curl_global_init has run (site::CurlGlobal).
util::Result<std::unique_ptr<DumpHandler>> NewDumpHandler(const config::DumpSettings& s, const DumpEnv& env);

}  // namespace dump
