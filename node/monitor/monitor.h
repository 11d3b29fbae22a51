// The replicate service: logger, database session, binlog client, adapter,
// site client and heartbeat, and the run from the server's current position.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/forumkit/handler.h"
#include "lib/binlog/client.h"
#include "lib/mysql/session.h"
#include "lib/site/site_handler.h"
#include "lib/site/site_url.h"
#include "lib/util/logger.h"
#include "lib/util/thread_annotations.h"
#include "node/binlog/binlog.h"
#include "node/config/settings.h"
#include "node/control/control.h"
#include "node/durable/durable.h"
#include "node/resync/resync.h"
#include "node/resync/stream_watch.h"
#include "node/schema/history.h"
#include "node/status/service.h"

namespace monitor {

// The adapter of the layout [forum] type names, over `db`.
util::Result<std::unique_ptr<forumkit::ForumEventHandler>> NewForumAdapter(const std::shared_ptr<mysql::Session>& db,
                                                                           const config::ForumSettings& forum);

// How replicate was asked to start.
struct StartOptions {
  // Durable mode: start from the server's current position even when the
  // checkpoint says otherwise (the changes in between are not sent).
  bool from_current = false;
  // The log file's folder (-log-dir); empty: log/ beside `argv0`.
  std::string log_dir;
  // Logged at level warning as soon as the log file is open (the state
  // directory the service manager gave, unused).
  std::vector<std::string> warnings;
  // Called by the re-sync between a window's low end and its read (tests).
  std::function<void()> resync_before_read;
};

// One per process. Start-up happens in NewMonitorHandler; Serv runs the
// stream; Term (from any thread) ends Serv. No thread of its own outlives
// Serv, except the heartbeat and the status service's threads (endpoint,
// ticker) when Serv is never called (the destructor stops and joins them
// then).
class MonitorHandler {
 public:
  // Opens the log file (next to `argv0`, or in options.log_dir) and logs
  // options.warnings, then, with [replicate] state_dir,
  // the state directory (refused while another process holds it), then the
  // database session, then refuses a server that would lose changes
  // (preflight::CheckBeforeStart, logged too), starts the status service
  // (with its endpoint when [monitor] listen is set), creates the binlog
  // client and assembles the pipeline and heartbeat (posting to
  // `site_url`); with a state directory it also decides where the stream
  // starts (see durable::PlanStart). Any failure is returned with its text.
  static util::Result<std::unique_ptr<MonitorHandler>> NewMonitorHandler(const config::ReplicateSettings& s,
                                                                         std::string_view argv0,
                                                                         site::SiteUrl site_url,
                                                                         StartOptions options = {});
  ~MonitorHandler();

  // Streams from the server's current master position (with a state
  // directory: from where PlanStart decided, with the spool's drainer
  // running beside the stream) until Term or a stream failure, then stops
  // in this order: the service manager is told (STOPPING=1) and the status
  // endpoint stopped, the stop signal cuts short
  // the wait of an event in progress (a site request, an enrichment pause),
  // the binlog client is closed, the stream's thread joined, the heartbeat
  // stopped and joined. A failure (also of the position request) is logged
  // at level error and returned; an orderly stop logs "replication stopped".
  // Call at most once.
  util::Status Serv();

  // Raises the stop signal; idempotent, callable from any thread.
  void Term();

  util::Logger& log() { return *log_; }

 private:
  MonitorHandler() = default;
  util::Status initCanal(const config::ReplicateSettings& c);
  util::Status injectBinlogEventHandler(const config::ReplicateSettings& c);
  util::Status planStart(const StartOptions& options);
  // Where a restart would resume: the checkpoint on disk, if any.
  std::optional<binlog::BinlogPosition> checkpointed() const;
  util::Status startResync(const config::ReplicateSettings& c);

  std::unique_ptr<util::Logger> log_;
  // Declared before everything it observes: it goes last.
  std::unique_ptr<status::Service> status_;
  std::unique_ptr<status::PipelineProbe> probe_;
  // Durable mode: the stream's observer that also tells the pipeline where
  // the stream is (for the re-sync's hand-over); outlives the binlog client.
  std::unique_ptr<resync::StreamWatch> watch_;
  std::shared_ptr<mysql::Session> db_;
  // Durable mode: the table layouts kept across restarts; outlives canal_.
  std::unique_ptr<schema::History> history_;
  std::unique_ptr<binlog::BinlogClient> canal_;
  std::unique_ptr<forumkit::ForumEventHandler> forum_;
  std::unique_ptr<site::SiteHandler> site_;
  std::unique_ptr<pipeline::RecordSender> sender_;
  pipeline::VersionClock versions_;  // before the parts that stamp with it
  std::optional<state::StateDir> state_dir_;  // until the durable delivery takes it
  std::unique_ptr<durable::Delivery> durable_;
  pipeline::DropAfterAttempts drop_policy_;     // the default mode's
  pipeline::DeliveryPolicy* policy_ = nullptr;  // durable_ or drop_policy_
  // Durable mode: where to start (inside its transaction, with its done row
  // events, where the checkpoint is), with the GTID position there.
  std::optional<binlog::StreamPoint> start_;
  durable::ServerFacts facts_;
  // Durable mode: the re-sync and the control channel it answers through.
  // Before rows_, so that it outlives the records it handed to the pipeline.
  std::unique_ptr<pipeline::RecordSender> background_sender_;
  std::unique_ptr<resync::Service> resync_;
  std::unique_ptr<control::Server> control_;
  std::function<void()> resync_before_read_;
  std::unique_ptr<pipeline::binlogEventHandler> rows_;
  site::SiteUrl site_url_;
  std::jthread heartbeat_;
  // Durable mode: reads the server's binlog expiry once a minute for the
  // checkpoint's purge headroom (never on the stream's thread).
  void WatchPurgeHeadroom(std::stop_token stop);
  mysql::LinkOptions lookup_options_;
  std::jthread headroom_;

  // The stop signal, handed to the pipeline; and canalErrCh: room for one
  // stream error (set by the runner, or by the pipeline's failure listener
  // under its own lock: binlogEventHandler::failed_mu_ -> mu_).
  std::stop_source stop_;
  util::Mutex mu_;
  util::CondVar cv_;  // canalErr_ was set
  std::optional<util::Error> canalErr_ GUARDED_BY(mu_);
};

}  // namespace monitor
