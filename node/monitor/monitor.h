// The replicate service: logger, database session, binlog client, adapter,
// site client and heartbeat, and the run from the server's current position.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "lib/forumkit/forum_type.h"
#include "lib/forumkit/handler.h"
#include "lib/binlog/client.h"
#include "lib/mysql/session.h"
#include "lib/site/site_handler.h"
#include "lib/site/site_url.h"
#include "lib/util/logger.h"
#include "node/binlog/binlog.h"
#include "node/config/config.h"

namespace monitor {

// The adapter for `type` over `db` (unused by PHPWind); Tarnwick gets its
// fixed board list.
util::Result<std::unique_ptr<forumkit::ForumEventHandler>> NewForumAdapter(
    forumkit::ForumType type, const std::shared_ptr<mysql::Session>& db, const config::Config& c);

// One per process. Start-up happens in NewMonitorHandler; Serv runs the
// stream; Term (from any thread) ends Serv.
class MonitorHandler {
 public:
  // Opens the log file (next to `argv0`), then the database session, then
  // creates the binlog client and assembles the pipeline and heartbeat
  // (posting to `site_url`). Any failure is returned with its text.
  static util::Result<std::unique_ptr<MonitorHandler>> NewMonitorHandler(const config::Config& c,
                                                                         std::string_view argv0,
                                                                         site::SiteUrl site_url);
  ~MonitorHandler();

  // Streams from the server's current master position until Term or a
  // stream failure, then closes the binlog client. A failure (also of the
  // position request) is logged at level error and returned.
  util::Status Serv();

  // Raises the stop signal; idempotent, callable from any thread.
  void Term();

  util::Logger& log() { return *log_; }

 private:
  MonitorHandler() = default;
  util::Status initCanal(const config::Config& c);
  util::Status injectBinlogEventHandler(const config::Config& c);

  std::unique_ptr<util::Logger> log_;
  std::shared_ptr<mysql::Session> db_;
  std::unique_ptr<binlog::BinlogClient> canal_;
  std::unique_ptr<forumkit::ForumEventHandler> forum_;
  std::unique_ptr<site::SiteHandler> site_;
  std::unique_ptr<pipeline::SiteSender> sender_;
  std::unique_ptr<pipeline::binlogEventHandler> rows_;
  site::SiteUrl site_url_;
  std::jthread heartbeat_;

  // The stop signal and canalErrCh: room for one stream error.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::optional<util::Error> canalErr_;
};

}  // namespace monitor
