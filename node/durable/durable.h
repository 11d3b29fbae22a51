// The durable delivery mode of replicate: resume from a checkpoint, keep
// what could not be delivered in a spool and deliver it later, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/binlog/gtid.h"
#include "lib/binlog/position.h"
#include "lib/binlog/server_facts.h"
#include "lib/forumkit/handler.h"
#include "lib/mysql/link.h"
#include "lib/state/checkpoint.h"
#include "lib/state/spool.h"
#include "lib/state/state_dir.h"
#include "lib/util/logger.h"
#include "lib/util/thread_annotations.h"
#include "node/binlog/delivery.h"
#include "node/binlog/observer.h"
#include "node/binlog/version_clock.h"
#include "node/durable/drainer.h"

namespace durable {

// Who the server is, which binlogs it still has and what it has of GTIDs.
struct ServerFacts {
  uint32_t server_id = 0;
  std::string server_uuid;  // empty where the server has none (MariaDB)
  std::string flavor;       // "mariadb" or "mysql"
  std::vector<std::string> binlogs;  // oldest first
  binlog::ServerGtids gtids = {};    // its GTID positions, the purged one too
};

// Reads ServerFacts over a new connection with `options`.
util::Result<ServerFacts> ReadServerFacts(const mysql::LinkOptions& options);

// Where the stream starts, and what to log about it.
//
// A checkpoint of another server behind the same address (a failover while
// replicate was stopped) is followed by GTID where the checkpoint has its
// GTID position and the server holds it (binlog::CheckGtidResume):
// `other_server` is then set and `from` is the checkpoint's place on its
// own server, resumed by GTID.
struct StartPlan {
  binlog::BinlogPosition from;  // where to start reading
  // With `from` inside a checkpoint's transaction: its row events already
  // done, passed over (binlog::BinlogClient::RunFrom); else 0.
  uint64_t row_events = 0;
  bool other_server = false;    // the checkpoint is another server's, followed by GTID
  bool warning = false;         // `message` is logged at level warning (a gap), else info
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // for the log entry
};

// One reason a checkpoint cannot be resumed from.
struct CheckpointProblem {
  std::string found;  // what is wrong, naming the checkpoint and the state directory
  std::string fix;    // the ways on
};

// Why the stream cannot resume from `cp`, in this order: a checkpoint of
// another server (`facts` differ) that cannot be followed by GTID (no GTID
// position in it, or the server cannot serve it: the refusal of
// binlog::CheckGtidResume, naming both sides), one of this server whose
// binlog the server no longer has. Empty when it can. `dir` names the state directory, `head` the
// server's current position.
std::vector<CheckpointProblem> CheckpointProblems(const state::Checkpoint& cp, const ServerFacts& facts,
                                                  const binlog::BinlogPosition& head, std::string_view dir);

// Decides where the stream starts: at the checkpoint `cp` when there is one
// (nothing else: no checkpoint, or `from_current`, starts at `head`). A
// checkpoint with CheckpointProblems is refused with kRefused, one line
// "found: fix" per problem, unless `from_current`, which starts at `head` and says what
// is skipped. `dir` names the state directory in messages.
util::Result<StartPlan> PlanStart(const std::optional<state::Checkpoint>& cp, const ServerFacts& facts,
                                  const binlog::BinlogPosition& head, bool from_current, std::string_view dir);

// The checkpoint of the state directory at `dir` (read without its lock, so
// also while a replicate runs there), nullopt when there is none. A damaged
// one is kBadData naming the file, what is wrong, and the ways on: move it
// aside (a start then begins at the server's position) or start once with
// -from-current, both of which skip the changes since the checkpoint.
util::Result<std::optional<state::Checkpoint>> ReadCheckpoint(std::string_view dir);
// Those ways on, for the checkpoint file at `path`.
std::string DamagedCheckpointFix(const std::string& path);

// "FILE:POS", and ", inside its transaction past N row events" when the
// checkpoint is inside one.
std::string CheckpointText(const state::Checkpoint& cp);

// The durable delivery policy: each step tried three times, 0.2 s and 1 s
// apart; what still fails goes to the spool, with the records of its
// document queued behind it, and a drainer delivers it later; checkpoints
// are kept. The sender, adapter, logger and observer must outlive it. Every
// method may be called from several threads at once (the pipeline's, the
// drainer's); the adapter completes records of several threads at once, as
// it keeps no state between Analysis and LoadRowData.
class Delivery final : public pipeline::DeliveryPolicy {
 public:
  // Opens the spool in `dir` (taken over, lock included): a damaged one
  // fails naming the file and what to do; a last entry cut short by a
  // crash is dropped with a warning in `log`. The drainer
  // sends through `sender` and reports to `observer` as the pipeline does;
  // `observer` also hears the spool's length whenever it changes (and once
  // now).
  // Checkpoints keep `versions`' last version, so that a restart stamps
  // above it (see ContinueVersions); it must outlive the delivery.
  // `drain` says how the drainer sends (records in flight, dead letters).
  static util::Result<std::unique_ptr<Delivery>> Open(state::StateDir dir, ServerFacts identity,
                                                      pipeline::RecordSender& sender,
                                                      forumkit::ForumEventHandler& forum, util::Logger& log,
                                                      pipeline::Observer& observer,
                                                      pipeline::VersionClock& versions, DrainOptions drain = {});
  ~Delivery() override;

  // The checkpoint in the state directory, if any (damage is an error: see
  // durable::ReadCheckpoint).
  util::Result<std::optional<state::Checkpoint>> ReadCheckpoint() const { return durable::ReadCheckpoint(path()); }
  // Renames a damaged checkpoint to "checkpoint.json.damaged" (replacing
  // an older one), so that a start with -from-current keeps it for a look;
  // returns the new name.
  util::Result<std::string> SetDamagedCheckpointAside();
  // Writes a checkpoint at `pos` (inside its transaction past `row_events`
  // when > 0) now: the start position, before any event.
  util::Status CheckpointNow(const binlog::BinlogPosition& pos, uint64_t row_events = 0);
  // The same at `point`, with its GTID position, the transaction's GTID and
  // its server (the one the delivery started with where it names none).
  util::Status CheckpointNow(const binlog::StreamPoint& point);

  // Starts the drainer (see Drainer): while the spool is not empty its
  // documents' first records are completed if needed and sent, up to
  // DrainOptions::in_flight at once, each leaving the spool once the site
  // took it; after a failure that document waits 1 s, doubling up to 60 s,
  // and when every record fails the whole spool does.
  void StartDrainer();
  // Stops and joins the drainer, then writes the pending checkpoint.
  util::Status Stop();

  size_t spooled() const { return spool_->size(); }
  state::Spool& spool() { return *spool_; }
  Drainer& drainer() { return *drainer_; }
  const std::string& path() const { return dir_.path(); }

  const util::AttemptPolicy& enrich_attempts() const override { return util::kSpaced; }
  const util::AttemptPolicy& send_attempts() const override { return util::kSpaced; }
  bool Holds(std::string_view document) override { return spool_->Holds(document); }
  // Keeps the record in the spool; a failed write says what to do.
  util::Status GiveUp(const forumkit::HandledResp& record, std::string_view stage, std::string_view document,
                      std::string_view reason) override;
  bool keeps_checkpoints() const override { return true; }
  // Offers a checkpoint at `at` (written at most every 100 ms; a failed
  // write is logged and the previous checkpoint stays). An offer that is
  // not written allocates nothing.
  void Checkpoint(const pipeline::ResumePoint& at) override;
  void SawGtid(std::string_view gtid) override;
  void Accepted() override { drainer_->Accepted(); }

 private:
  Delivery(state::StateDir dir, ServerFacts identity, util::Logger& log, pipeline::VersionClock& versions)
      : dir_(std::move(dir)),
        identity_(std::move(identity)),
        log_(log),
        versions_(versions),
        writer_(dir_) {}
  // Writes the checkpoint the interval held back (the drainer, each second
  // the spool is empty).
  void FlushIdleCheckpoint();
  // Fills offer_ for `at`.
  void Fill(const pipeline::ResumePoint& at) REQUIRES(writer_mu_) EXCLUDES(gtid_mu_);

  state::StateDir dir_;
  ServerFacts identity_;
  util::Logger& log_;
  pipeline::VersionClock& versions_;
  std::unique_ptr<state::Spool> spool_;
  // The pipeline offers checkpoints, the drainer flushes them when the
  // stream idles. Taken under the pipeline's marks lock; takes gtid_mu_.
  util::Mutex writer_mu_;
  state::CheckpointWriter writer_ GUARDED_BY(writer_mu_);
  state::Checkpoint offer_ GUARDED_BY(writer_mu_);  // filled in place for each offer
  mutable util::Mutex gtid_mu_;
  std::string gtid_ GUARDED_BY(gtid_mu_);
  // Last: stopped before anything it uses goes.
  std::unique_ptr<Drainer> drainer_;
};

}  // namespace durable
