#include "node/durable/durable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "lib/binlog/schema.h"
#include "lib/forumkit/record_store.h"
#include "lib/util/number.h"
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
    if (*row[0] == "server_id") {
      auto id = util::ParseNumber<uint32_t>(*row[1], "server_id");
      if (!id) return util::Fail(id.error().Context("read the server's identity"));
      f.server_id = *id;
    }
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

std::string CheckpointText(const state::Checkpoint& cp) {
  std::string out = Position(cp.file, cp.pos);
  if (cp.row_events > 0) out += ", inside its transaction past " + std::to_string(cp.row_events) + " row events";
  return out;
}

std::vector<CheckpointProblem> CheckpointProblems(const state::Checkpoint& cp, const ServerFacts& facts,
                                                  const binlog::BinlogPosition& head, std::string_view dir) {
  std::vector<CheckpointProblem> problems;
  const std::string cp_text = Position(cp.file, cp.pos);
  if (cp.server_id != facts.server_id || cp.server_uuid != facts.server_uuid ||
      (!cp.flavor.empty() && cp.flavor != facts.flavor)) {
    problems.push_back({"the checkpoint " + cp_text + " in " + std::string(dir) + " belongs to " +
                            Identity(cp.server_id, cp.server_uuid, cp.flavor) + ", but the server is " +
                            Identity(facts.server_id, facts.server_uuid, facts.flavor),
                        "point replicate at that server again (or restore it), or start once with -from-current, "
                        "which skips the changes made since the checkpoint"});
  }
  if (std::find(facts.binlogs.begin(), facts.binlogs.end(), cp.file) == facts.binlogs.end()) {
    problems.push_back(
        {"the checkpoint " + cp_text + " in " + std::string(dir) + " is in a binlog the server no longer has (" +
             (facts.binlogs.empty() ? std::string("it has none") : "its oldest is " + facts.binlogs.front()) + ")",
         "restore the binlogs from " + cp.file + " on, or start once with -from-current, which skips the changes "
         "between the checkpoint and " + Position(head.file, head.offset)});
  }
  return problems;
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
  if (from_current) {
    plan.warning = true;
    plan.message = "starting from the server's current position as asked (-from-current): the changes between the "
                   "checkpoint and it are not sent";
    plan.fields = {{"checkpoint", cp_text}, {"position", head_text}};
    return plan;
  }
  const std::vector<CheckpointProblem> problems = CheckpointProblems(*cp, facts, head, dir);
  if (!problems.empty()) {
    std::string text;
    for (const CheckpointProblem& p : problems) text += (text.empty() ? "" : "\n") + p.found + ": " + p.fix;
    return util::Fail(util::ErrorKind::kRefused, text);
  }
  plan.from = {cp->file, cp->pos};
  plan.row_events = cp->row_events;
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
  if (cp->row_events > 0) plan.fields.emplace_back("row_events_done", std::to_string(cp->row_events));
  return plan;
}

util::Result<std::optional<state::Checkpoint>> ReadCheckpoint(std::string_view dir) {
  auto cp = state::ReadCheckpointFile(std::string(dir));
  if (cp || !cp.error().Is(util::ErrorKind::kBadData)) return cp;
  const std::string path = std::string(dir) + "/" + state::kCheckpointFile;
  return util::Fail(util::ErrorKind::kBadData, cp.error().message() + ": " + DamagedCheckpointFix(path));
}

std::string DamagedCheckpointFix(const std::string& path) {
  return "move it aside (mv " + path + " " + path +
         ".damaged) and start again, which starts at the server's current position, or start once with "
         "-from-current, which does the same and sets it aside itself; either way the changes since the last good "
         "checkpoint are not sent (run dump where the layout has one)";
}

// The way on for a spool that cannot be read: the records are in it, so it
// is never set aside without a word.
util::Error DamagedSpool(const util::Error& e, const std::string& dir) {
  if (!e.Is(util::ErrorKind::kBadData)) return e;
  return util::Error(util::ErrorKind::kBadData,
                     e.message() + ": repair or remove that line (one JSON object per line), or stop using the " +
                         "spool by moving its files (" + dir + "/spool.*) aside; the records in them are then not "
                         "delivered (send them by hand, or run dump where the layout has one)");
}

util::Result<std::unique_ptr<Delivery>> Delivery::Open(state::StateDir dir, ServerFacts identity,
                                                       pipeline::RecordSender& sender,
                                                       forumkit::ForumEventHandler& forum, util::Logger& log,
                                                       pipeline::Observer& observer,
                                                       pipeline::VersionClock& versions) {
  std::unique_ptr<Delivery> d(
      new Delivery(std::move(dir), std::move(identity), sender, forum, log, observer, versions));
  auto spool = state::Spool::Open(d->dir_);
  if (!spool) return util::Fail(DamagedSpool(spool.error(), d->dir_.path()));
  d->spool_ = std::move(*spool);
  if (!d->spool_->recovered().empty()) d->log_.Warning(d->spool_->recovered());
  d->observer_.Spooled(d->spool_->size());
  return d;
}

Delivery::~Delivery() {
  drainer_.request_stop();
  if (drainer_.joinable()) drainer_.join();
}

void Delivery::Fill(const pipeline::ResumePoint& at) {
  // Assigned in place: after the first offers, the texts fit the storage
  // they had.
  offer_.file.assign(at.file);
  offer_.pos = at.offset;
  offer_.row_events = at.row_events;
  {
    util::MutexLock lock(&gtid_mu_);
    offer_.gtid.assign(gtid_);
  }
  offer_.server_id = identity_.server_id;
  if (offer_.server_uuid != identity_.server_uuid) offer_.server_uuid = identity_.server_uuid;
  if (offer_.flavor != identity_.flavor) offer_.flavor = identity_.flavor;
  // Read after the position's records were stamped: at or above theirs.
  offer_.version = versions_.last();
}

util::Status Delivery::CheckpointNow(const binlog::BinlogPosition& pos, uint64_t row_events) {
  util::MutexLock lock(&writer_mu_);
  Fill({pos.file, pos.offset, row_events});
  if (auto st = writer_.Offer(offer_); !st) return st;
  return writer_.Flush();
}

util::Result<std::string> Delivery::SetDamagedCheckpointAside() {
  const std::string from = dir_.File(state::kCheckpointFile);
  const std::string to = from + ".damaged";
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return util::Fail("set the damaged checkpoint aside: rename " + from + ": " + state::ErrnoText(errno));
  }
  if (auto st = state::SyncParentDirectory(from); !st) return util::Fail(st.error());
  return to;
}

void Delivery::Checkpoint(const pipeline::ResumePoint& at) {
  util::MutexLock lock(&writer_mu_);
  Fill(at);
  if (auto st = writer_.Offer(offer_); !st) {
    // The previous checkpoint stays; a later one may succeed. Logged, as a
    // stale checkpoint means more changes sent twice after a crash.
    log_.Error(st.error().Context("write checkpoint").message());
  }
}

void Delivery::SawGtid(std::string_view gtid) {
  util::MutexLock lock(&gtid_mu_);
  gtid_.assign(gtid);
}

util::Status Delivery::GiveUp(const forumkit::HandledResp& record, std::string_view stage,
                              std::string_view document, std::string_view reason) {
  state::SpoolEntry e;
  e.stage = stage;
  e.data_source = record.DataSource;
  e.document = document;
  e.record = forumkit::StoredRecord(record);
  e.version = record.Version;
  e.reason = reason;
  if (auto st = spool_->Append(e); !st) {
    return util::Fail(util::Error(st.error().kind(), st.error().message() + ": make room for " + dir_.path() +
                                                         " and start replicate again; nothing is lost, as it "
                                                         "resumes at the checkpoint, before this record"));
  }
  observer_.Spooled(spool_->size());
  log_.Warning("record kept in the spool", {{"document", std::string(document)},
                                           {"stage", std::string(stage)},
                                           {"reason", std::string(reason)},
                                           {"spooled", static_cast<int64_t>(spool_->size())}});
  wake_.SignalAll();
  return {};
}

void Delivery::StartDrainer() {
  drainer_ = std::jthread([this](std::stop_token stop) { Drain(stop); });
}

util::Status Delivery::Stop() {
  drainer_.request_stop();
  if (drainer_.joinable()) drainer_.join();
  util::MutexLock lock(&writer_mu_);
  return writer_.Flush();
}

void Delivery::FlushIdleCheckpoint() {
  // A checkpoint held back by the interval would otherwise wait for the
  // next transaction: a quiet forum would replay its last changes after a
  // crash.
  util::MutexLock lock(&writer_mu_);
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
    const auto started = std::chrono::steady_clock::now();
    auto loaded = forum_.LoadRowData(*record, stop);
    observer_.Enriched(std::chrono::steady_clock::now() - started);
    if (!loaded) {
      if (!loaded.error().Is(util::ErrorKind::kCancelled)) {
        log_.Warning(loaded.error().Context("spooled record not completed yet").message(),
                     {{"document", e.document}});
      }
      return false;
    }
    if (!record->Replicate) {
      log_.Info("spooled record needs no sending any more", {{"document", e.document}});
      return true;
    }
  }
  // One attempt: the drainer's own pauses space the next.
  const auto started = std::chrono::steady_clock::now();
  auto task = sender_.Send(*record, record->DataSource, util::kOnce, stop);
  const auto took = std::chrono::steady_clock::now() - started;
  if (!task) {
    if (!task.error().Is(util::ErrorKind::kCancelled)) {
      observer_.Failed(record->DataSource, took, task.error().message());
      log_.Warning(task.error().Context("spooled record not delivered yet").message(), {{"document", e.document}});
    }
    return false;
  }
  observer_.Sent(record->DataSource, took);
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
        util::MutexLock lock(&wake_mu_);
        // A record kept meanwhile wakes it; one missed is seen within the second.
        if (spool_->empty()) (void)wake_.WaitFor(wake_mu_, stop, std::chrono::seconds(1));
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
      observer_.Spooled(spool_->size());
      backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
      continue;
    }
    if (!util::PauseFor(backoff, stop)) return;
    backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLastBackoff));
  }
}

}  // namespace durable
