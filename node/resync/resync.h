// The re-sync of replicate: sends every member and thread document of the
// forum again beside the live stream, exact against live changes, as asked
// through the state directory's control channel (-resync). One request at a
// time, in the order asked; each walks its tables in key order, one chunk at
// a time (read in a window, handed over to the stream, delivered through
// the live path), keeping its progress in the state directory so that a
// restart resumes where it stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "lib/forumkit/handler.h"
#include "lib/forumkit/resync.h"
#include "lib/mysql/options.h"
#include "lib/state/resync_state.h"
#include "lib/util/logger.h"
#include "lib/util/thread_annotations.h"
#include "node/binlog/binlog.h"
#include "node/binlog/delivery.h"
#include "node/binlog/version_clock.h"
#include "node/control/control.h"
#include "node/resync/handover.h"
#include "node/resync/observer.h"
#include "node/resync/reader.h"
#include "node/resync/request.h"

namespace resync {

struct Options {
  std::string state_dir;     // held by this process
  std::string database;      // the forum's schema
  std::string table_prefix;  // [forum] table_prefix
  std::span<const forumkit::ResyncTable> tables;  // the layout's
  mysql::Options connection;  // the re-sync's own connection (its database the forum's)
  size_t chunk_rows = 1000;   // the most rows in one chunk
  size_t chunk_bytes = size_t{4} << 20;  // about the most row data in one chunk
  // How far behind the stream is, in seconds; above kMaxLag chunks wait.
  std::function<double()> lag;
  // Called between a window's low end and its read (tests).
  std::function<void()> before_read;
  // How often progress is logged.
  std::chrono::seconds log_every{10};
};

// Completes `records` from the front through `adapter`, a group at a time
// (ForumEventHandler::LoadRowDataBatch), while the documents completed hold
// less than `text_bytes` of text: each group as many records (1000 at most)
// as what is left of `text_bytes` holds at `text_per_record`, the text per
// record of those completed before (at least 1; 0: none known, and the
// first group is 64), which it updates. So long texts stop it near the bound rather than a
// thousand records past it. How many were completed, and the read that
// failed when it stopped on one (the records from there on are left as
// they were).
forumkit::ForumEventHandler::Completed CompleteInGroups(forumkit::ForumEventHandler& adapter,
                                                       std::span<forumkit::HandledResp> records, size_t text_bytes,
                                                       size_t& text_per_record, const std::stop_token& stop);

class Service {
 public:
  // Chunks wait while the stream is this far behind.
  static constexpr double kMaxLag = 1.0;

  // Reads the stored state (one that cannot be read is kept aside as
  // resync.json.damaged and logged; the re-sync starts empty). `analysis` is
  // an adapter of the layout for the re-sync's own use (its Analysis is not
  // shared with the stream's); records go to `rows` through `sender`,
  // stamped by `versions`. Everything must outlive the service; `observer`
  // may be null.
  static util::Result<std::unique_ptr<Service>> Open(Options options,
                                                     std::unique_ptr<forumkit::ForumEventHandler> analysis,
                                                     pipeline::binlogEventHandler& rows,
                                                     pipeline::VersionClock& versions,
                                                     pipeline::RecordSender& sender, util::Logger& log,
                                                     Observer* observer);
  ~Service();

  // The tap to install in `rows` (binlogEventHandler::SetTap) before the
  // stream runs.
  pipeline::StreamTap& tap() { return handover_; }
  // Answers -resync, -resync-cancel and -resync-status through `server`.
  void Register(control::Server& server);

  // Works on the queued requests on a thread of its own until `stop` (or
  // Stop).
  void Start(std::stop_token stop);
  // Stops and joins the thread. Records already handed to the pipeline are
  // the pipeline's (drain it afterwards); their chunk is read again after a
  // restart unless it was done.
  void Stop();

  // The answers to the control channel's requests (also for tests).
  state::ControlReply AskFor(const std::string& body) EXCLUDES(mu_);
  state::ControlReply Cancel() EXCLUDES(mu_);
  state::ControlReply Status() EXCLUDES(mu_);

 private:
  struct Rate;
  Service(Options options, std::unique_ptr<forumkit::ForumEventHandler> analysis, pipeline::binlogEventHandler& rows,
          pipeline::VersionClock& versions, pipeline::RecordSender& sender, util::Logger& log, Observer* observer);

  void Run(std::stop_token stop);
  // Works on request `r` (a copy of the front one, of generation `gen`);
  // false when stopped or cancelled before it finished.
  bool RunRequest(state::ResyncRequest& r, uint64_t gen, std::stop_token stop);
  // One table of `r`; false when stopped or cancelled.
  bool RunTable(state::ResyncRequest& r, size_t table, uint64_t gen, std::stop_token stop);
  // Stores `r` as the front request's progress unless it was cancelled.
  void Save(const state::ResyncRequest& r, uint64_t gen) EXCLUDES(mu_);
  util::Status WriteState() REQUIRES(mu_);
  // The layout's table a request's table `name` stands for; null when the
  // layout has none of that name.
  const forumkit::ResyncTable* Definition(std::string_view name) const;
  void Tell(const state::ResyncRequest& r, bool running) EXCLUDES(mu_);
  bool Cancelled(uint64_t gen) EXCLUDES(mu_);
  // Pauses while the stream lags; false when stopped or cancelled.
  bool WaitForStream(uint64_t gen, const std::stop_token& stop);
  // A reader, connecting when there is none (after a failure too).
  util::Result<Reader*> Connected();
  // CompleteInGroups with chunk_bytes of text and `text_per_record` (the
  // table's so far); the number completed, from the front. A failed read is
  // logged: delivery completes those left one at a time.
  size_t Complete(std::span<forumkit::HandledResp> records, const std::string& qualified, size_t& text_per_record,
                  const std::stop_token& stop);

  const Options options_;
  std::unique_ptr<forumkit::ForumEventHandler> analysis_;
  util::Logger& log_;
  Observer* observer_;
  Handover handover_;
  std::optional<Reader> reader_;

  util::Mutex mu_;
  util::CondVar asked_;  // a request was queued or cancelled
  state::ResyncState state_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // goes up with each cancel
  std::map<std::string, double, std::less<>> rates_ GUARDED_BY(mu_);  // of the running request's tables
  std::jthread thread_;
};

}  // namespace resync
