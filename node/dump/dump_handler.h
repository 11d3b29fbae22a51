// The bulk importer: pages through all members and threads of a Discuz or
// Corvalle forum database and posts them to the site service batch by batch,
// with a bounded number of posts in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/forumkit/record.h"
#include "lib/mysql/model.h"
#include "lib/mysql/session.h"
#include "lib/site/site_handler.h"
#include "lib/site/site_url.h"
#include "lib/util/error.h"
#include "lib/util/logger.h"
#include "node/config/config.h"
#include "node/dump/dispatch.h"

namespace dump {

// What the process supplies besides the configuration.
struct DumpEnv {
  std::string argv0;      // invocation path: the log file goes beside it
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

// Refuses a configuration `dump` cannot run with: no [dump] table, or a
// concurrency, member_bulk_size or thread_bulk_size below 1. The error names
// the key.
util::Status CheckDumpConfig(const config::Config& c);

class DumpHandler {
 public:
  ~DumpHandler();
  DumpHandler(const DumpHandler&) = delete;
  DumpHandler& operator=(const DumpHandler&) = delete;

  // Runs the member and thread exporters of the forum type ("discuz" or
  // "corvalle", compared exactly) side by side and returns when they and all
  // their send tasks have ended. Any other forum type runs nothing.
  // Call once.
  void Start();

  // Rows fetched so far (whether or not their batches were delivered).
  uint64_t ThreadCount() const { return ThreadCount_.load(); }
  uint64_t MemberCount() const { return MemberCount_.load(); }

  // Failed batches and exporters that stopped early. Final after Start.
  DumpOutcome Outcome() const;

 private:
  friend util::Result<std::unique_ptr<DumpHandler>> NewDumpHandler(const config::Config&, const DumpEnv&);
  DumpHandler() = default;

  void discuzMember();
  void discuzThread();
  void corvalleMember();
  void corvalleThread();

  // The exporter frame: reads `q` in batches of `bulk` rows ordered by
  // primary key; per batch counts the rows into ex.read, lets `build` turn
  // the page into records and dispatches them. `build(page, records)`
  // returns util::Status; a failure (already logged by it) ends the paging
  // after the batch has been dispatched. A failed page read is logged with
  // `table`. Returns after every batch it dispatched has been posted.
  template <mysql::Model T, class Build>
  void RunExporter(Exporter& ex, std::string_view table, const mysql::Criteria& q, int64_t bulk, Build&& build);

  // The estimated row count of `table` (table statistics), or -1.
  int64_t EstimateRows(std::string_view table) const;

  std::shared_ptr<mysql::Session> db_;
  util::Logger log_;
  std::unique_ptr<site::SiteHandler> siteHandler_;
  std::string tablePrefix_;
  std::string forumType_;
  int64_t concurrency_ = 0;
  int64_t memberBulkSize_ = 0;
  int64_t threadBulkSize_ = 0;
  std::string threadCondition_;
  std::unique_ptr<Dispatcher> ch_;  // the send slots
  std::atomic<uint64_t> ThreadCount_{0};
  std::atomic<uint64_t> MemberCount_{0};
  int progress_fd_ = -1;
  std::unique_ptr<Exporter> member_;  // the exporters of this run, made by Start
  std::unique_ptr<Exporter> thread_;
};

// Checks the configuration (CheckDumpConfig), then opens the forum database
// session, then the log file beside env.argv0, then builds the site client
// and the send slots. Fails with the first step's error.
// REQUIRES: curl_global_init has run (site::CurlGlobal).
util::Result<std::unique_ptr<DumpHandler>> NewDumpHandler(const config::Config& c, const DumpEnv& env);

}  // namespace dump
