#include "node/durable/durable.h"

#include <algorithm>
#include <chrono>
#include <span>

#include "lib/binlog/schema.h"
#include "lib/forumkit/record_store.h"
#include "lib/util/pause.h"

namespace durable {

namespace {

std::string Position(std::string_view file, uint64_t pos) { return std::string(file) + ":" + std::to_string(pos); }

std::string Identity(uint32_t server_id, std::string_view uuid, std::string_view flavor) {
  std::string out = "server_id " + std::to_string(server_id);
  if (!uuid.empty()) out.append(", server_uuid ").append(uuid);
  if (!flavor.empty()) out.append(" (").append(flavor).append(")");
  return out;
}

constexpr std::chrono::seconds kFirstBackoff{1};
constexpr std::chrono::seconds kLastBackoff{60};

}  // namespace

util::Result<ServerFacts> ReadServerFacts(const mysql::LinkOptions& options) {
  auto link = mysql::Link::Open(options);
  if (!link) return util::Fail(link.error());
  ServerFacts f;
  auto vars = binlog::Query(link->get(),
                            "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('server_id', 'server_uuid', 'version')");
  if (!vars) return util::Fail(vars.error());
  std::string version;
  for (const binlog::TextRow& row : *vars) {
    if (row.size() < 2 || !row[0] || !row[1]) continue;
    if (*row[0] == "server_id") f.server_id = static_cast<uint32_t>(std::stoul(*row[1]));
    if (*row[0] == "server_uuid") f.server_uuid = *row[1];
    if (*row[0] == "version") version = *row[1];
  }
  f.flavor = version.find("MariaDB") != std::string::npos ? "mariadb" : "mysql";
  auto logs = binlog::Query(link->get(), "SHOW BINARY LOGS");
  if (!logs) return util::Fail(logs.error().Context("list the server's binlogs"));
  for (const binlog::TextRow& row : *logs) {
    if (!row.empty() && row[0]) f.binlogs.push_back(*row[0]);
  }
  return f;
}

util::Result<StartPlan> PlanStart(const std::optional<state::Checkpoint>& cp, const ServerFacts& facts,
                                  const binlog::BinlogPosition& head, bool from_current, std::string_view dir) {
  StartPlan plan;
  plan.from = head;
  const std::string head_text = Position(head.file, head.offset);
  if (!cp) {
    plan.message = "no checkpoint yet: starting from the server's current position";
    plan.fields = {{"state_dir", std::string(dir)}, {"position", head_text}};
    return plan;
  }
  const std::string cp_text = Position(cp->file, cp->pos);
  std::string problem;
  if (cp->server_id != facts.server_id || cp->server_uuid != facts.server_uuid ||
      (!cp->flavor.empty() && cp->flavor != facts.flavor)) {
    problem = "the checkpoint " + cp_text + " in " + std::string(dir) + " belongs to " +
              Identity(cp->server_id, cp->server_uuid, cp->flavor) + ", but the server is " +
              Identity(facts.server_id, facts.server_uuid, facts.flavor) +
              ": point replicate at that server again (or restore it), or start once with -from-current, which "
              "skips the changes made since the checkpoint";
  } else if (std::find(facts.binlogs.begin(), facts.binlogs.end(), cp->file) == facts.binlogs.end()) {
    problem = "the checkpoint " + cp_text + " in " + std::string(dir) + " is in a binlog the server no longer has (" +
              (facts.binlogs.empty() ? std::string("it has none") : "its oldest is " + facts.binlogs.front()) +
              "): restore the binlogs from " + cp->file + " on, or start once with -from-current, which skips the "
              "changes between the checkpoint and " + head_text;
  }
  if (from_current) {
    plan.warning = true;
    plan.message = "starting from the server's current position as asked (-from-current): the changes between the "
                   "checkpoint and it are not sent";
    plan.fields = {{"checkpoint", cp_text}, {"position", head_text}};
    return plan;
  }
  if (!problem.empty()) return util::Fail(util::ErrorKind::kRefused, problem);
  plan.from = {cp->file, cp->pos};
  std::string behind;
  if (cp->file == head.file) {
    behind = std::to_string(head.offset >= cp->pos ? head.offset - cp->pos : 0) + " bytes";
  } else {
    const auto at = std::find(facts.binlogs.begin(), facts.binlogs.end(), cp->file);
    const auto end = std::find(facts.binlogs.begin(), facts.binlogs.end(), head.file);
    behind = std::to_string(end > at ? end - at : 0) + " binlog files";
  }
  plan.message = "resuming from the checkpoint";
  plan.fields = {{"checkpoint", cp_text}, {"head", head_text}, {"behind", behind}};
  return plan;
}

util::Result<site::TaskId> SpacedSender::RetrySend(const forumkit::HandledResp& record, std::string_view idx,
                                                   std::stop_token stop) {
  util::Error last;
  for (size_t attempt = 0;; ++attempt) {
    auto id = site_.Send(std::span<const forumkit::HandledResp>(&record, 1), idx, stop);
    if (id || id.error().Is(util::ErrorKind::kCancelled)) return id;
    log_.Error(id.error().message(), {{"action", std::string("send")}, {"retries", static_cast<int64_t>(attempt)}});
    last = std::move(id.error());
    if (attempt == std::size(pipeline::kDurableAttemptPauses)) return util::Fail(std::move(last));
    if (!util::PauseFor(pipeline::kDurableAttemptPauses[attempt], stop)) {
      return util::Fail(util::ErrorKind::kCancelled, "stopped");
    }
  }
}

util::Result<std::unique_ptr<Delivery>> Delivery::Open(state::StateDir dir, ServerFacts identity,
                                                       site::SiteHandler& site, forumkit::ForumEventHandler& forum,
                                                       util::Logger& log, std::function<void(size_t)> spooled) {
  std::unique_ptr<Delivery> d(new Delivery(std::move(dir), std::move(identity), site, forum, log));
  auto spool = state::Spool::Open(d->dir_);
  if (!spool) return util::Fail(spool.error());
  d->spool_ = std::move(*spool);
  d->on_spooled_ = std::move(spooled);
  if (d->on_spooled_) d->on_spooled_(d->spool_->size());
  return d;
}

Delivery::~Delivery() {
  drainer_.request_stop();
  if (drainer_.joinable()) drainer_.join();
}

state::Checkpoint Delivery::At(const binlog::BinlogPosition& pos) const {
  state::Checkpoint cp;
  cp.file = pos.file;
  cp.pos = pos.offset;
  {
    std::lock_guard lock(gtid_mu_);
    cp.gtid = gtid_;
  }
  cp.server_id = identity_.server_id;
  cp.server_uuid = identity_.server_uuid;
  cp.flavor = identity_.flavor;
  return cp;
}

util::Status Delivery::CheckpointNow(const binlog::BinlogPosition& pos) {
  std::lock_guard lock(writer_mu_);
  if (auto st = writer_.Offer(At(pos)); !st) return st;
  return writer_.Flush();
}

util::Status Delivery::Checkpoint(const binlog::BinlogPosition& pos) {
  std::lock_guard lock(writer_mu_);
  if (auto st = writer_.Offer(At(pos)); !st) {
    // The previous checkpoint stays; a later one may succeed. Logged, as a
    // stale checkpoint means more changes sent twice after a crash.
    log_.Error(st.error().Context("write checkpoint").message());
  }
  return {};
}

void Delivery::SawGtid(std::string_view gtid) {
  std::lock_guard lock(gtid_mu_);
  gtid_.assign(gtid);
}

util::Status Delivery::Keep(const forumkit::HandledResp& record, std::string_view stage, std::string_view document,
                            std::string_view reason) {
  state::SpoolEntry e;
  e.stage = stage;
  e.data_source = record.DataSource;
  e.document = document;
  e.record = forumkit::StoredRecord(record);
  e.version = record.Version;
  e.reason = reason;
  if (auto st = spool_->Append(e); !st) return st;
  if (on_spooled_) on_spooled_(spool_->size());
  log_.Warning("record kept in the spool", {{"document", std::string(document)},
                                           {"stage", std::string(stage)},
                                           {"reason", std::string(reason)},
                                           {"spooled", static_cast<int64_t>(spool_->size())}});
  wake_.notify_all();
  return {};
}

void Delivery::StartDrainer() {
  drainer_ = std::jthread([this](std::stop_token stop) { Drain(stop); });
}

util::Status Delivery::Stop() {
  drainer_.request_stop();
  if (drainer_.joinable()) drainer_.join();
  std::lock_guard lock(writer_mu_);
  return writer_.Flush();
}

void Delivery::FlushIdleCheckpoint() {
  // A checkpoint held back by the interval would otherwise wait for the
  // next transaction: a quiet forum would replay its last changes after a
  // crash.
  std::lock_guard lock(writer_mu_);
  if (auto st = writer_.Flush(); !st) log_.Error(st.error().Context("write checkpoint").message());
}

bool Delivery::DrainOne(const state::SpoolEntry& e, std::stop_token stop) {
  auto record = forumkit::ParseStoredRecord(e.record);
  if (!record) {
    // Cannot happen with files this program wrote; kept, never dropped.
    log_.Error(record.error().Context("spooled record unreadable").message(), {{"document", e.document}});
    return false;
  }
  if (e.stage == "enrich") {
    if (auto st = forum_.LoadRowData(*record, stop); !st) {
      if (!st.error().Is(util::ErrorKind::kCancelled)) {
        log_.Warning(st.error().Context("spooled record not completed yet").message(), {{"document", e.document}});
      }
      return false;
    }
    if (!record->Replicate) {
      log_.Info("spooled record needs no sending any more", {{"document", e.document}});
      return true;
    }
  }
  auto task = site_.Send(std::span<const forumkit::HandledResp>(&*record, 1), record->DataSource, stop);
  if (!task) {
    if (!task.error().Is(util::ErrorKind::kCancelled)) {
      log_.Warning(task.error().Context("spooled record not delivered yet").message(), {{"document", e.document}});
    }
    return false;
  }
  log_.Info("spooled record delivered", {{"document", e.document},
                                         {"task_id", site::TaskIdValue(*task)},
                                         {"pk", record->PrimaryId},
                                         {"spooled", static_cast<int64_t>(spool_->size() - 1)}});
  return true;
}

void Delivery::Drain(std::stop_token stop) {
  auto backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
  while (!stop.stop_requested()) {
    auto front = spool_->Front();
    if (!front) {
      log_.Error(front.error().Context("read spool").message());
      if (!util::PauseFor(backoff, stop)) return;
      continue;
    }
    if (!*front) {
      {
        std::unique_lock lock(wake_mu_);
        wake_.wait_for(lock, stop, std::chrono::seconds(1), [this] { return !spool_->empty(); });
      }
      FlushIdleCheckpoint();
      continue;
    }
    if (DrainOne(**front, stop)) {
      if (auto st = spool_->PopFront(); !st) {
        // Sent but still on disk: sent again after a restart, which the
        // version stamp makes harmless.
        log_.Error(st.error().Context("remove delivered record from the spool").message());
      }
      if (on_spooled_) on_spooled_(spool_->size());
      backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
      continue;
    }
    if (!util::PauseFor(backoff, stop)) return;
    backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLastBackoff));
  }
}

}  // namespace durable
