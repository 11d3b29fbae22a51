#include "node/monitor/monitor.h"

#include <chrono>

#include "lib/forumkit/forum_type.h"
#include "lib/corvalle/corvalle.h"
#include "lib/discuz/discuz.h"
#include "lib/phpwind/phpwind.h"
#include "lib/tarnwick/tarnwick.h"
#include "node/config/db_init.h"

namespace monitor {

util::Result<std::unique_ptr<forumkit::ForumEventHandler>> NewForumAdapter(
    forumkit::ForumType type, const std::shared_ptr<mysql::Session>& db, const config::Config& c) {
  switch (type) {
    case forumkit::ForumType::kCorvalle:
      return corvalle::NewCorvalleEventHandler(db, c.Forum.Database, c.Forum.TablePrefix);
    case forumkit::ForumType::kPhpwind:
      return phpwind::NewPHPWindEventHandler(c.Forum.Database, c.Forum.TablePrefix);
    case forumkit::ForumType::kDiscuz:
      return discuz::NewDiscuzEventHandler(db, c.Forum.Database, c.Forum.TablePrefix);
    case forumkit::ForumType::kTarnwick:
      return tarnwick::NewTarnwickEventHandler(db, c.Forum.Database, c.Forum.TablePrefix, tarnwick::kBoardIds);
  }
  return util::Fail("unsupported forum type");
}

util::Result<std::unique_ptr<MonitorHandler>> MonitorHandler::NewMonitorHandler(const config::Config& c,
                                                                                std::string_view argv0,
                                                                                site::SiteUrl site_url) {
  std::unique_ptr<MonitorHandler> m(new MonitorHandler());
  m->site_url_ = std::move(site_url);
  m->log_ = std::make_unique<util::Logger>();
  if (auto st = config::initLogger(c, argv0, *m->log_); !st) return util::Fail(st.error());
  auto db = config::initDb(c);
  if (!db) return util::Fail(db.error());
  m->db_ = std::move(*db);
  if (auto st = m->initCanal(c); !st) return util::Fail(st.error());
  return m;
}

MonitorHandler::~MonitorHandler() {
  if (canal_) canal_->Close();
}

util::Status MonitorHandler::initCanal(const config::Config& c) {
  binlog::BinlogSettings s;
  s.addr = c.Mysql.Host + ":" + std::to_string(c.Mysql.Port);
  s.user = c.Mysql.User;
  s.password = c.Mysql.Password;
  s.charset = c.Mysql.Charset;
  s.flavor = "mysql";
  s.server_id = c.Mysql.ServerId;
  s.include_table_regex = c.Watch.IncludeTableRegex;
  s.semi_sync = true;
  s.log = log_.get();
  auto canal = binlog::BinlogClient::Create(std::move(s));
  if (!canal) return util::Fail(canal.error());
  canal_ = std::move(*canal);
  return injectBinlogEventHandler(c);
}

util::Status MonitorHandler::injectBinlogEventHandler(const config::Config& c) {
  auto type = forumkit::ParseForumType(c.Forum.Type);
  if (!type) return util::Fail(type.error());
  auto forum = NewForumAdapter(*type, db_, c);
  if (!forum) return util::Fail(forum.error());
  forum_ = std::move(*forum);
  auto site = site::NewSiteHandler(c.Site.Hostname, c.Site.Token, c.Site.EnableGzip, *log_, site_url_);
  if (!site) return util::Fail(site.error());
  site_ = std::move(*site);
  sender_ = std::make_unique<pipeline::SiteSender>(*site_);
  rows_ = std::make_unique<pipeline::binlogEventHandler>(*log_, *forum_, *sender_);
  canal_->SetEventHandler(rows_.get());
  heartbeat_ = std::jthread([site = site_.get()](std::stop_token stop) { site->HealthReport(stop); });
  return {};
}

void MonitorHandler::Term() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

util::Status MonitorHandler::Serv() {
  auto pos = canal_->MasterPosition();
  if (!pos) {
    const util::Error e = pos.error().Context("read the master position");
    log_->Error(e.message());
    canal_->Close();
    return util::Fail(e);
  }
  log_->Info("replication started", {{"file", pos->file}, {"pos", pos->offset}});

  std::jthread runner([this, start = *pos] {
    auto st = canal_->RunFrom(start);
    std::lock_guard lock(mu_);
    if (!st && !canalErr_) canalErr_ = st.error();
    // A run that ends without an error after Close is the orderly stop.
    if (st) stopped_ = true;
    cv_.notify_all();
  });

  std::optional<util::Error> err;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopped_ || canalErr_.has_value(); });
    err = canalErr_;
  }
  canal_->Close();
  // Close ends a blocked run within a moment; a record in the middle of its
  // send may hold the runner longer, and the process does not wait for it.
  runner.detach();
  if (err) {
    const util::Error e = err->Context("binlog stream failed");
    log_->Error(e.message());
    return util::Fail(e);
  }
  log_->Info("replication stopped");
  return {};
}

}  // namespace monitor
