#include "node/monitor/monitor.h"

#include <chrono>
#include <utility>

#include "lib/util/pause.h"
#include "node/config/db_init.h"
#include "node/durable/headroom.h"
#include "node/durable/spool_tools.h"
#include "node/preflight/preflight.h"

namespace monitor {

util::Result<std::unique_ptr<forumkit::ForumEventHandler>> NewForumAdapter(const std::shared_ptr<mysql::Session>& db,
                                                                           const config::ForumSettings& forum) {
  return forum.layout->adapter({db, forum.database, forum.table_prefix});
}

util::Result<std::unique_ptr<MonitorHandler>> MonitorHandler::NewMonitorHandler(const config::ReplicateSettings& s,
                                                                                std::string_view argv0,
                                                                                site::SiteUrl site_url,
                                                                                StartOptions options) {
  std::unique_ptr<MonitorHandler> m(new MonitorHandler());
  m->site_url_ = std::move(site_url);
  m->resync_before_read_ = std::move(options.resync_before_read);
  m->log_ = std::make_unique<util::Logger>();
  if (auto st = config::initLogger(s.site, argv0, *m->log_, options.log_dir); !st) return util::Fail(st.error());
  for (const std::string& w : options.warnings) m->log_->Warning(w);
  // Ignored as always, but a misspelt [replicate] state_dir would run the
  // lossy mode without a word.
  for (const std::string& u : s.unknown) m->log_->Warning(u);
  if (!s.state_dir.empty()) {
    auto dir = state::StateDir::Open(s.state_dir);
    if (!dir) return util::Fail(dir.error());
    m->state_dir_.emplace(std::move(*dir));
  }
  auto db = config::initDb(s.db);
  if (!db) return util::Fail(db.error());
  m->db_ = std::move(*db);
  if (auto st = m->initCanal(s); !st) return util::Fail(st.error());
  if (m->durable_) {
    if (auto st = m->planStart(options); !st) return util::Fail(st.error());
  }
  return m;
}

util::Status MonitorHandler::planStart(const StartOptions& options) {
  auto cp = durable_->ReadCheckpoint();
  if (!cp && cp.error().Is(util::ErrorKind::kBadData) && options.from_current) {
    // Asked to start afresh: the damaged file is kept beside for a look.
    auto aside = durable_->SetDamagedCheckpointAside();
    if (!aside) return util::Fail(aside.error());
    log_->Warning("the checkpoint is damaged and set aside; starting from the server's current position as asked "
                  "(-from-current): the changes since the last good checkpoint are not sent",
                  {{"error", cp.error().message()}, {"set_aside", *aside}});
    cp = std::optional<state::Checkpoint>();
  }
  if (!cp) return util::Fail(cp.error());
  // Whatever the start: versions go on above what the last run may have
  // sent, even when this machine's clock is behind that run's.
  if (*cp) versions_.ContinueAbove((*cp)->version);
  // The layouts at the head, in case the stream starts there; with the GTID
  // position there and the server.
  auto head = canal_->PrepareLayoutsAtHead();
  if (!head) return util::Fail(head.error());
  auto plan = durable::PlanStart(*cp, facts_, head->pos, options.from_current, durable_->path());
  if (!plan) return util::Fail(plan.error());
  if (plan->from != head->pos) {
    // Behind the head: rows written before an ALTER made since are read
    // with the layouts the history had at the checkpoint.
    if (auto st = canal_->PrepareLayoutsAt(plan->from); !st) return util::Fail(st.error());
  } else if (auto st = history_->Restart(plan->from, {}); !st) {
    // Nothing between the checkpoint about to be written and the head: the
    // history of an earlier run may not outlive it.
    return util::Fail(st.error());
  }
  std::vector<util::LogField> fields;
  for (const auto& [k, v] : plan->fields) fields.push_back({k, v});
  fields.push_back({"spooled", static_cast<int64_t>(durable_->spooled())});
  log_->Log(plan->warning ? util::LogLevel::kWarning : util::LogLevel::kInfo, plan->message, fields);
  // A crash before the first transaction resumes here, not at a later head.
  // Where the stream starts, with the GTID position there and the server the
  // place belongs to: the head's came with it; a checkpoint's is its own, or
  // (in files from before it was kept, on their own server) what the
  // server's binlog gives there.
  binlog::StreamPoint start = *head;
  if (plan->from != head->pos || plan->row_events > 0 || plan->other_server) {
    const state::Checkpoint& c = **cp;
    const std::string flavor = c.flavor.empty() ? head->server->flavor : c.flavor;
    start.pos = plan->from;
    start.row_events = plan->row_events;
    if (plan->row_events > 0) start.row_changes = c.row_changes;
    if (plan->other_server) {
      start.server = std::make_shared<const binlog::ServerIdentity>(
          binlog::ServerIdentity{c.server_id, c.server_uuid, flavor});
    }
    if (c.gtid_state) {
      auto gtid = binlog::GtidPosition::Parse(flavor, *c.gtid_state);
      if (!gtid) return util::Fail(gtid.error().Context("the checkpoint's GTID position"));
      start.gtid = std::move(*gtid);
    } else {
      auto gtid = canal_->GtidPositionAt(flavor, plan->from);
      if (!gtid) return util::Fail(gtid.error());
      start.gtid = std::move(*gtid);
    }
    // The transaction's GTID, where the place is inside one: found again by
    // it on another server. At a transaction's end it names the one before.
    auto group = binlog::ParseGtid(flavor, c.gtid);
    start.group_gtid = group ? *group : binlog::Gtid{};
  }
  // A crash before the first transaction resumes here, not at a later head.
  if (auto st = durable_->CheckpointNow(start); !st) return util::Fail(st.error().Context("write checkpoint"));
  start_ = std::move(start);
  return {};
}

MonitorHandler::~MonitorHandler() {
  if (canal_) canal_->Close();
}

util::Status MonitorHandler::initCanal(const config::ReplicateSettings& c) {
  binlog::BinlogSettings s;
  s.addr = c.db.server.Address();
  s.user = c.db.server.user;
  s.password = c.db.server.password;
  s.charset = c.db.server.charset;
  s.flavor = "mysql";
  s.server_id = c.db.server.server_id;
  s.include_table_regex = c.include_table_regex;
  s.semi_sync = true;
  s.log = log_.get();
  status::ServiceOptions so;
  so.site = c.site.hostname;
  so.listen_host = c.monitor.host;
  so.listen_port = c.monitor.port;
  so.heartbeat_period = s.heartbeat_period;
  auto st = status::Service::Start(std::move(so));
  if (!st) return util::Fail(st.error());
  status_ = std::move(*st);
  if (!c.state_dir.empty()) {
    watch_ = std::make_unique<resync::StreamWatch>(status_->state());
    s.observer = watch_.get();
  } else {
    s.observer = &status_->state();
  }
  // The adapter comes first: tables it does not handle are skipped before
  // any column look-up, whatever the watch patterns let through.
  auto forum = NewForumAdapter(db_, c.forum);
  if (!forum) return util::Fail(forum.error());
  forum_ = std::move(*forum);
  // A server that would lose changes without a word is refused here, before
  // anything streams.
  if (auto st = preflight::CheckBeforeStart(c, forum_->Watched()); !st) {
    log_->Error(st.error().message());
    return st;
  }
  s.handles = [forum = forum_.get()](std::string_view key) { return forum->Handles(key); };
  // Their layouts are read before the stream starts, not on their first row.
  for (const forumkit::WatchedTable& t : forum_->Watched()) s.tables.push_back(t.table);
  if (state_dir_) {
    auto history = schema::History::Open(*state_dir_, [this] { return checkpointed(); });
    if (!history) return util::Fail(history.error());
    history_ = std::move(*history);
    s.schema_history = history_.get();
  }
  auto canal = binlog::BinlogClient::Create(std::move(s));
  if (!canal) return util::Fail(canal.error());
  canal_ = std::move(*canal);
  return injectBinlogEventHandler(c);
}

std::optional<binlog::BinlogPosition> MonitorHandler::checkpointed() const {
  if (!durable_) return std::nullopt;
  auto cp = durable_->ReadCheckpoint();
  if (!cp || !*cp) return std::nullopt;
  return binlog::BinlogPosition{(*cp)->file, (*cp)->pos};
}

util::Status MonitorHandler::injectBinlogEventHandler(const config::ReplicateSettings& c) {
  // A kept-alive connection for each record in flight.
  const size_t in_flight = c.in_flight;
  auto site = site::NewSiteHandler(c.site.hostname, c.site.token, c.site.enable_gzip, *log_, site_url_,
                                   in_flight > 1 ? in_flight : 0);
  if (!site) return util::Fail(site.error());
  site_ = std::move(*site);
  // Retry-After pauses only where records wait in the spool meanwhile.
  site_->SetLimits(static_cast<double>(c.site.max_per_second), !c.state_dir.empty());
  sender_ = std::make_unique<pipeline::SiteSender>(*site_);
  probe_ = std::make_unique<status::PipelineProbe>(status_->metrics(), status_->state());
  if (state_dir_) {
    lookup_options_ = config::DbOptions(c.db);
    auto facts = durable::ReadServerFacts(lookup_options_);
    if (!facts) return util::Fail(facts.error().Context("read the server's identity"));
    facts_ = *facts;
    durable::DrainOptions drain;
    drain.in_flight = in_flight;
    drain.dead_letter_after = c.dead_letter_after;
    auto d = durable::Delivery::Open(std::move(*state_dir_), std::move(*facts), *sender_, *forum_, *log_, *probe_,
                                     versions_, drain);
    state_dir_.reset();
    if (!d) return util::Fail(d.error());
    durable_ = std::move(*d);
    policy_ = durable_.get();
  } else {
    policy_ = &drop_policy_;
  }
  rows_ = std::make_unique<pipeline::binlogEventHandler>(*log_, *forum_, *sender_, *policy_, stop_.get_token(),
                                                         in_flight, probe_.get(), &versions_);
  // A record neither delivered nor kept ends the stream at that moment,
  // whichever thread meets it, even while the stream waits for an event.
  rows_->SetFailureListener([this](const util::Error& e) {
    util::MutexLock lock(&mu_);
    if (!canalErr_) canalErr_ = e.Context("binlog stream failed");
    cv_.SignalAll();
  });
  if (durable_) {
    if (auto st = startResync(c); !st) return st;
  }
  site_->SetHeartbeatListener([state = &status_->state()] { state->HeartbeatAnswered(); });
  canal_->SetEventHandler(rows_.get());
  heartbeat_ = std::jthread([site = site_.get()](std::stop_token stop) { site->HealthReport(stop); });
  return {};
}

void MonitorHandler::WatchPurgeHeadroom(std::stop_token stop) {
  bool failing = false;
  do {
    auto link = mysql::Link::Open(lookup_options_);
    util::Result<durable::BinlogRetention> r =
        link ? durable::ReadRetention(*link) : util::Result<durable::BinlogRetention>(util::Fail(link.error()));
    auto cp = durable_->ReadCheckpoint();
    if (!r || !cp) {
      // Said once per spell of failures: the next minute tries again.
      if (!failing) {
        log_->Warning((r ? cp.error() : r.error()).Context("read the checkpoint's purge headroom").message());
      }
      failing = true;
      continue;
    }
    failing = false;
    if (!*cp) continue;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto headroom =
        durable::PurgeHeadroom(*r, (*cp)->file, status_->state().ClosedNotBefore((*cp)->file), now);
    if (headroom) status_->metrics().SetPurgeHeadroom(*headroom);
  } while (util::PauseFor(std::chrono::minutes(1), stop));
}

util::Status MonitorHandler::startResync(const config::ReplicateSettings& c) {
  resync::Options o;
  o.state_dir = durable_->path();
  o.database = c.forum.database;
  o.table_prefix = c.forum.table_prefix;
  o.tables = c.forum.layout->resync;
  o.connection = config::DbOptions(c.db);
  o.connection.read_timeout = std::chrono::seconds(30);
  o.chunk_rows = c.resync_chunk_rows;
  o.lag = [status = status_.get()] { return status->metrics().SecondsBehind(); };
  o.before_read = std::move(resync_before_read_);
  // Resync records take only what live ones leave of the site's cap.
  background_sender_ = std::make_unique<pipeline::SiteSender>(*site_, site::Priority::kBackground);
  // An adapter of its own: Analysis keeps per-table state for the stream's thread.
  auto analysis = c.forum.layout->adapter({db_, c.forum.database, c.forum.table_prefix});
  auto r = resync::Service::Open(std::move(o), std::move(analysis), *rows_, versions_, *background_sender_, *log_,
                                 &status_->resync());
  if (!r) return util::Fail(r.error());
  resync_ = std::move(*r);
  rows_->SetTap(&resync_->tap());
  watch_->SetRows(rows_.get());
  control_ = std::make_unique<control::Server>(durable_->path(), *log_);
  resync_->Register(*control_);
  // The spool tools while the service runs: the service's own drainer and
  // spool carry them out, so that only it writes the spool's files.
  control_->Handle(durable::kSpoolRequestKind, [this](const std::string& body) {
    auto r = durable::SpoolRequestFromBody(body);
    if (!r) return state::ControlReply{false, r.error().message()};
    auto out = durable::RunSpoolRequest(durable_->spool(), &durable_->drainer(), *log_, *r);
    if (!out) return state::ControlReply{false, out.error().message()};
    return state::ControlReply{true, std::move(*out)};
  });
  return {};
}

void MonitorHandler::Term() {
  // condition_variable_any wakes the waiter in Serv on the request.
  stop_.request_stop();
}

util::Status MonitorHandler::Serv() {
  std::optional<util::Error> err;
  std::jthread runner;
  auto pos = start_ ? util::Result<binlog::StreamPoint>(*start_) : canal_->PrepareLayoutsAtHead();
  if (!pos) {
    err = pos.error();
  } else {
    if (durable_) {
      durable_->StartDrainer();
      headroom_ = std::jthread([this](std::stop_token stop) { WatchPurgeHeadroom(stop); });
    }
    // Requests kept while no replicate ran are taken now.
    if (control_) control_->Start(stop_.get_token());
    if (resync_) resync_->Start(stop_.get_token());
    // Before "replication started", which watchers wait for.
    if (durable_) {
      log_->Info("durable delivery: state directory " + durable_->path());
    } else {
      log_->Warning("changes are not kept across restarts or site outages: set [replicate] state_dir");
    }
    const binlog::BinlogPosition& from = pos->pos;
    if (pos->row_events > 0) {
      log_->Info("replication started", {{"file", from.file},
                                         {"pos", from.offset},
                                         {"gtid", pos->gtid.ToString()},
                                         {"row_events_done", static_cast<int64_t>(pos->row_events)}});
    } else {
      log_->Info("replication started", {{"file", from.file}, {"pos", from.offset}, {"gtid", pos->gtid.ToString()}});
    }
    runner = std::jthread([this, start = *pos] {
      auto st = canal_->RunFromPoint(start);
      // A run that ends without an error after Close is the orderly stop,
      // and so is a record cut short by the stop signal.
      if (st || (st.error().Is(util::ErrorKind::kCancelled) && stop_.stop_requested())) {
        stop_.request_stop();
        return;
      }
      util::MutexLock lock(&mu_);
      if (!canalErr_) canalErr_ = st.error().Context("binlog stream failed");
      cv_.SignalAll();
    });
    util::MutexLock lock(&mu_);
    while (!canalErr_ && cv_.Wait(mu_, stop_.get_token())) {
    }
    err = canalErr_;
  }
  // First the stop, so that a record in the middle of a send or an
  // enrichment pause lets go of the runner; then Close, which ends a blocked
  // read or reconnect wait and so the run; then the runner can be joined.
  // The heartbeat goes last: it depends on nothing above. The service
  // manager hears of the stop first, and the watchdog falls silent.
  status_->Stopping();
  stop_.request_stop();
  // Nothing more is handed to the stream, nor asked of the re-sync.
  if (control_) control_->Stop();
  if (resync_) resync_->Stop();
  canal_->Close();
  if (runner.joinable()) runner.join();
  // The records still in flight end (cut short by the stop) before the
  // checkpoint's last write.
  rows_->Finish();
  heartbeat_.request_stop();
  if (heartbeat_.joinable()) heartbeat_.join();
  headroom_.request_stop();
  if (headroom_.joinable()) headroom_.join();
  if (durable_) {
    if (auto st = durable_->Stop(); !st) log_->Error(st.error().Context("write checkpoint").message());
  }
  if (err) {
    log_->Error(err->message());
    return util::Fail(*err);
  }
  log_->Info("replication stopped");
  return {};
}

}  // namespace monitor
