/*
 * Decides where a replication run starts and keeps its progress on disk. The first half reads a
 * server's identity, GTIDs and binlog list, holds a stored checkpoint against them, and yields
 * either a start plan or a refusal that names a way on for each problem. Delivery covers the run
 * itself: checkpoints pass through one reused offer_ to writer_, both under writer_mu_, while
 * records given up on go to the spool, which the Drainer empties on its own threads. Open builds
 * the spool and then the drainer, StartDrainer sets it going, and Stop ends it before the last
 * flush.
 */
#include "node/durable/durable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "lib/binlog/failover.h"
#include "lib/binlog/schema.h"
#include "lib/forumkit/record_store.h"
#include "lib/util/number.h"
#include "node/durable/headroom.h"

namespace durable {

namespace {

std::string Position(std::string_view file, uint64_t pos) { return std::string(file) + ":" + std::to_string(pos); }

// Leaves out what is unknown: id 7 with no uuid and flavor "mariadb" gives "server_id 7
// (mariadb)".
std::string Identity(uint32_t server_id, std::string_view uuid, std::string_view flavor) {
  std::string out = "server_id " + std::to_string(server_id);
  if (!uuid.empty()) out.append(", server_uuid ").append(uuid);
  if (!flavor.empty()) out.append(" (").append(flavor).append(")");
  return out;
}


}  // namespace

// Everything is read over one link, and the first failure fails the whole read, so a caller never
// plans from half-filled facts.
util::Result<ServerFacts> ReadServerFacts(const mysql::LinkOptions& options) {
  auto link = mysql::Link::Open(options);
  if (!link) return util::Fail(link.error());
  ServerFacts f;
  auto vars = binlog::ReadServerVariables(link->get());
  if (!vars) return util::Fail(vars.error().Context("read the server's identity"));
  f.server_id = vars->identity.server_id;
  f.server_uuid = vars->identity.server_uuid;
  f.flavor = vars->identity.flavor;
  f.gtids = std::move(vars->gtids);
  auto logs = ListBinlogs(link->get());
  if (!logs) return util::Fail(logs.error());
  f.binlogs = std::move(*logs);
  // Works on f.gtids in place, so it has to come after the variables' GTIDs were moved there.
  if (auto st = binlog::ReadOldestGtids(link->get(), f.gtids); !st) return util::Fail(st.error());
  return f;
}

namespace {

// Whether `cp` is of the server `facts` describe.
bool SameServer(const state::Checkpoint& cp, const ServerFacts& facts) {
  // Id and uuid must both match exactly. A checkpoint without a flavor matches on those two alone.
  return cp.server_id == facts.server_id && cp.server_uuid == facts.server_uuid &&
         (cp.flavor.empty() || cp.flavor == facts.flavor);
}

// The checkpoint's server, as binlog names servers.
binlog::ServerIdentity CheckpointServer(const state::Checkpoint& cp, const ServerFacts& facts) {
  // A missing flavor is taken from the server at hand, since the GTID text can only be parsed by
  // some flavor's rules.
  return {cp.server_id, cp.server_uuid, cp.flavor.empty() ? facts.flavor : cp.flavor};
}

}  // namespace

// For example, file "binlog.000003", pos 500 and 2 row events give "binlog.000003:500, inside its
// transaction past 2 row events"; with 0 row events only the position is left.
std::string CheckpointText(const state::Checkpoint& cp) {
  std::string out = Position(cp.file, cp.pos);
  if (cp.row_events > 0) out += ", inside its transaction past " + std::to_string(cp.row_events) + " row events";
  return out;
}

namespace {

// The problem, if any, of following `cp` of another server by GTID on the
// server `facts` describe; `holder` names the checkpoint and `dir`.
void CheckOtherServer(const state::Checkpoint& cp, const ServerFacts& facts, std::string_view dir,
                      const std::string& holder, std::vector<CheckpointProblem>& problems) {
  const binlog::ServerIdentity from = CheckpointServer(cp, facts);
  const binlog::ServerIdentity to{facts.server_id, facts.server_uuid, facts.flavor};
  // Dereferences gtid_state unchecked: the caller comes here only when the checkpoint has one.
  auto ours = binlog::GtidPosition::Parse(from.flavor, *cp.gtid_state);
  if (!ours) {
    problems.push_back({holder + " has a GTID position that cannot be read (" + ours.error().message() + ")",
                        DamagedCheckpointFix(std::string(dir) + "/" + state::kCheckpointFile)});
    return;
  }
  const binlog::FailoverSides sides{*ours, from, to, facts.gtids, holder};
  // No reason returned means the server can be followed by GTID, and no problem is added.
  if (auto why = binlog::WhyNotGtidResume(sides)) {
    problems.push_back({binlog::RefusalFound(sides, why->kind, why->detail), std::string(binlog::kGtidWaysOn)});
  }
}

}  // namespace

// An empty result means the checkpoint can be resumed from. `head` is used only in the advice
// text, never in a check.
std::vector<CheckpointProblem> CheckpointProblems(const state::Checkpoint& cp, const ServerFacts& facts,
                                                  const binlog::BinlogPosition& head, std::string_view dir) {
  std::vector<CheckpointProblem> problems;
  const std::string holder = "the checkpoint " + Position(cp.file, cp.pos) + " in " + std::string(dir);
  if (!SameServer(cp, facts)) {
    // Without a GTID position the binlog check further down still runs, so one checkpoint can
    // yield two problems, and the operator sees both at once.
    if (!cp.gtid_state) {
      problems.push_back({holder + " belongs to " + Identity(cp.server_id, cp.server_uuid, cp.flavor) +
                              ", but the server is " + Identity(facts.server_id, facts.server_uuid, facts.flavor) +
                              ", and it holds no GTID position to follow it by",
                          "point replicate at that server again (or restore it), or start once with -from-current, "
                          "which skips the changes made since the checkpoint"});
    } else {
      // Another server behind the address: followed by GTID where it holds
      // the checkpoint's GTID position. Its binlog names are its own.
      CheckOtherServer(cp, facts, dir, holder, problems);
      return problems;
    }
  }
  // Compares whole file names. The offset inside the file is not checked here.
  if (std::find(facts.binlogs.begin(), facts.binlogs.end(), cp.file) == facts.binlogs.end()) {
    problems.push_back(
        {holder + " is in a binlog the server no longer has (" +
             (facts.binlogs.empty() ? std::string("it has none") : "its oldest is " + facts.binlogs.front()) + ")",
         "restore the binlogs from " + cp.file + " on, or start once with -from-current, which skips the changes "
         "between the checkpoint and " + Position(head.file, head.offset)});
  }
  return problems;
}

// The cases are tried in order: no checkpoint, -from-current, a checkpoint with problems
// (kRefused), one of another server, one of this server. The plan begins at `head`, so the first
// two return without touching the position.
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
  // Comes before the problem checks on purpose: -from-current is the way on that their texts
  // offer, so a checkpoint they would refuse must not block it.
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
    // One line per problem, each as "what was found: how to go on".
    for (const CheckpointProblem& p : problems) text += (text.empty() ? "" : "\n") + p.found + ": " + p.fix;
    return util::Fail(util::ErrorKind::kRefused, text);
  }
  // Set for another server's checkpoint too, though file and offset are then in the old server's
  // numbering; other_server marks that case.
  plan.from = {cp->file, cp->pos};
  plan.row_events = cp->row_events;
  if (!SameServer(*cp, facts)) {
    plan.other_server = true;
    plan.warning = true;
    plan.message = "resuming from the checkpoint of another server by GTID: the primary changed while replicate "
                   "was stopped";
    plan.fields = {{"checkpoint", cp_text},
                   {"from", Identity(cp->server_id, cp->server_uuid, cp->flavor)},
                   {"to", Identity(facts.server_id, facts.server_uuid, facts.flavor)},
                   {"gtid", cp->gtid_state.value_or("")}};
    if (cp->row_events > 0) plan.fields.emplace_back("row_events_done", std::to_string(cp->row_events));
    return plan;
  }
  std::string behind;
  // Head at 1500 and checkpoint at 1200 give "300 bytes". A head before the checkpoint gives 0, as
  // the unsigned difference would otherwise wrap to a huge number.
  if (cp->file == head.file) {
    behind = std::to_string(head.offset >= cp->pos ? head.offset - cp->pos : 0) + " bytes";
  } else {
    // The checkpoint's file is in the list, or the problems above would have refused it. The
    // distance counts files: with a.1, a.2 and a.3 listed, a checkpoint in a.1 and the head in a.3
    // are "2 binlog files" apart. A head file not listed counts as one past the last.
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
  // Only damaged content gets the advice added; success and other errors pass through unchanged.
  if (cp || !cp.error().Is(util::ErrorKind::kBadData)) return cp;
  const std::string path = std::string(dir) + "/" + state::kCheckpointFile;
  return util::Fail(util::ErrorKind::kBadData, cp.error().message() + ": " + DamagedCheckpointFix(path));
}

// Serves both a checkpoint file that cannot be read and one whose GTID text cannot be parsed. The
// ".damaged" suffix is the one SetDamagedCheckpointAside uses.
std::string DamagedCheckpointFix(const std::string& path) {
  return "move it aside (mv " + path + " " + path +
         ".damaged) and start again, which starts at the server's current position, or start once with "
         "-from-current, which does the same and sets it aside itself; either way the changes since the last good "
         "checkpoint are not sent (run dump where the layout has one)";
}

// The way on for a spool that cannot be read: the records are in it, so it
// is never set aside without a word.
util::Error DamagedSpool(const util::Error& e, const std::string& dir) {
  // Advice to repair a line fits only bad content, so other errors keep their own text.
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
                                                       pipeline::VersionClock& versions, DrainOptions drain) {
  std::unique_ptr<Delivery> d(new Delivery(std::move(dir), std::move(identity), log, versions));
  // Reads d->dir_, because `dir` was moved from in the line before.
  auto spool = state::Spool::Open(d->dir_);
  if (!spool) return util::Fail(DamagedSpool(spool.error(), d->dir_.path()));
  d->spool_ = std::move(*spool);
  if (!d->spool_->recovered().empty()) d->log_.Warning(d->spool_->recovered());
  // The callback's pointer stays good when the unique_ptr is handed on, as the object itself does
  // not move, and the destructor joins the drainer before the members go.
  Delivery* self = d.get();
  d->drainer_ = std::make_unique<Drainer>(*d->spool_, sender, forum, log, observer, drain,
                                          [self] { self->FlushIdleCheckpoint(); });
  // The observer learns the spool's length, oldest entry and dead letters.
  d->drainer_->SpoolChanged();
  return d;
}

Delivery::~Delivery() {
  // None when Open failed before making it.
  if (drainer_) drainer_->Stop();
}

// Callers hold writer_mu_. offer_ is reused between calls, so every field must be set or cleared
// here; one left alone would carry an earlier position's value into this checkpoint.
void Delivery::Fill(const pipeline::ResumePoint& at) {
  // Assigned in place: after the first offers, the texts fit the storage
  // they had.
  offer_.file.assign(at.file);
  offer_.pos = at.offset;
  offer_.row_events = at.row_events;
  // Row changes count only inside a transaction; at 0 row events an old count is dropped.
  offer_.row_changes = at.row_events > 0 ? at.row_changes : std::nullopt;
  if (at.group_gtid != nullptr && !std::holds_alternative<std::monostate>(*at.group_gtid)) {
    offer_.gtid.clear();
    binlog::AppendTo(*at.group_gtid, offer_.gtid);
  } else {
    // Without a group GTID in the point, the last one SawGtid stored is used. This takes gtid_mu_
    // while writer_mu_ is held, so no code may take the two the other way round.
    util::MutexLock lock(&gtid_mu_);
    offer_.gtid.assign(gtid_);
  }
  if (at.gtid != nullptr && at.gtid->known()) {
    if (!offer_.gtid_state) offer_.gtid_state.emplace();
    offer_.gtid_state->clear();
    at.gtid->AppendTo(*offer_.gtid_state);
  } else {
    // An unknown GTID position must not leave the previous one standing beside a newer file and
    // offset.
    offer_.gtid_state.reset();
  }
  // The server the place belongs to: after a failover followed by GTID, the
  // new primary.
  const uint32_t server_id = at.server ? at.server->server_id : identity_.server_id;
  const std::string& uuid = at.server ? at.server->server_uuid : identity_.server_uuid;
  const std::string& flavor = at.server ? at.server->flavor : identity_.flavor;
  offer_.server_id = server_id;
  if (offer_.server_uuid != uuid) offer_.server_uuid = uuid;
  if (offer_.flavor != flavor) offer_.flavor = flavor;
  // Read after the position's records were stamped: at or above theirs.
  offer_.version = versions_.last();
}

// Offer alone may hold a checkpoint back; the Flush makes this one be written before returning. No
// GTIDs or server are passed, so Fill falls back to SawGtid's text, no GTID state, and identity_.
util::Status Delivery::CheckpointNow(const binlog::BinlogPosition& pos, uint64_t row_events) {
  util::MutexLock lock(&writer_mu_);
  Fill({pos.file, pos.offset, row_events});
  if (auto st = writer_.Offer(offer_); !st) return st;
  return writer_.Flush();
}

util::Status Delivery::CheckpointNow(const binlog::StreamPoint& point) {
  util::MutexLock lock(&writer_mu_);
  // The pointers borrow from `point` and are used only during this call. A null server makes Fill
  // use identity_.
  Fill({point.pos.file, point.pos.offset, point.row_events, &point.gtid, &point.group_gtid, point.server.get(),
        point.row_changes});
  if (auto st = writer_.Offer(offer_); !st) return st;
  return writer_.Flush();
}

util::Result<std::string> Delivery::SetDamagedCheckpointAside() {
  const std::string from = dir_.File(state::kCheckpointFile);
  const std::string to = from + ".damaged";
  // rename replaces an earlier ".damaged" file, so only the latest one is kept.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return util::Fail("set the damaged checkpoint aside: rename " + from + ": " + state::ErrnoText(errno));
  }
  // Syncing the directory makes the rename survive a crash. If it fails, an error is returned
  // although the file already has its new name.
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

// Has a lock of its own, held just for the copy, so the caller does not wait behind a checkpoint
// being written under writer_mu_.
void Delivery::SawGtid(std::string_view gtid) {
  util::MutexLock lock(&gtid_mu_);
  gtid_.assign(gtid);
}

// On success the record is in the spool and the caller may go on past it. On failure the drainer
// is not woken, and the error keeps its kind with advice added.
util::Status Delivery::GiveUp(const forumkit::HandledResp& record, std::string_view stage,
                              std::string_view document, std::string_view reason) {
  state::SpoolEntry e;
  // The drainer reads this back: "enrich" makes it load the row data before sending, any other
  // stage is sent as stored.
  e.stage = stage;
  e.data_source = record.DataSource;
  e.document = document;
  e.record = forumkit::StoredRecord(record);
  e.version = record.Version;
  e.reason = reason;
  // Wall-clock time, as in Drainer::NowMs, because the two are compared: a record is dead-lettered
  // only if the site accepted another one after this moment.
  e.first_failure_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // The drainer adds its own tries when it dead-letters the record: 5 here and 3 there are
  // reported as 8.
  e.attempts = static_cast<int64_t>(stage == "enrich" ? enrich_attempts().attempts() : send_attempts().attempts());
  if (auto st = spool_->Append(e); !st) {
    return util::Fail(util::Error(st.error().kind(), st.error().message() + ": make room for " + dir_.path() +
                                                         " and start replicate again; nothing is lost, as it "
                                                         "resumes at the checkpoint, before this record"));
  }
  drainer_->SpoolChanged();
  log_.Warning("record kept in the spool", {{"document", std::string(document)},
                                           {"stage", std::string(stage)},
                                           {"reason", std::string(reason)},
                                           {"spooled", static_cast<int64_t>(spool_->size())}});
  // Must follow the Append, so that the woken drainer finds the entry. It spares the record the
  // drainer's wait of up to a second.
  drainer_->Wake();
  return {};
}

void Delivery::StartDrainer() { drainer_->Start(); }

// The drainer is stopped before writer_mu_ is taken: its idle callback takes the same lock, so
// joining it with the lock held could deadlock. The flush then writes a checkpoint still held
// back, and its status goes to the caller.
util::Status Delivery::Stop() {
  drainer_->Stop();
  util::MutexLock lock(&writer_mu_);
  return writer_.Flush();
}

void Delivery::FlushIdleCheckpoint() {
  // A checkpoint held back by the interval would otherwise wait for the
  // next transaction: a quiet forum would replay its last changes after a
  // crash.
  util::MutexLock lock(&writer_mu_);
  // Runs on the drainer's thread, where nobody takes a status, so a failure is logged.
  if (auto st = writer_.Flush(); !st) log_.Error(st.error().Context("write checkpoint").message());
}

}  // namespace durable
