// The durable delivery mode of replicate: resume from a checkpoint, keep
// what could not be delivered in a spool and deliver it later, in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/binlog/position.h"
#include "lib/forumkit/handler.h"
#include "lib/mysql/link.h"
#include "lib/site/site_handler.h"
#include "lib/state/checkpoint.h"
#include "lib/state/spool.h"
#include "lib/state/state_dir.h"
#include "lib/util/logger.h"
#include "node/binlog/binlog.h"

namespace durable {

// Who the server is and which binlogs it still has.
struct ServerFacts {
  uint32_t server_id = 0;
  std::string server_uuid;  // empty where the server has none (MariaDB)
  std::string flavor;       // "mariadb" or "mysql"
  std::vector<std::string> binlogs;  // oldest first
};

// Reads ServerFacts over a new connection with `options`.
util::Result<ServerFacts> ReadServerFacts(const mysql::LinkOptions& options);

// Where the stream starts, and what to log about it.
struct StartPlan {
  binlog::BinlogPosition from;  // where to start reading
  bool warning = false;         // `message` is logged at level warning (a gap), else info
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // for the log entry
};

// Decides where the stream starts: at the checkpoint `cp` when there is one
// (nothing else: no checkpoint, or `from_current`, starts at `head`). A
// checkpoint of another server (`facts` differ) or whose binlog the server
// no longer has is refused with kRefused, naming the checkpoint, the
// server's oldest binlog and the two ways on, unless `from_current`, which
// starts at `head` and says what is skipped. `dir` names the state
// directory in messages.
util::Result<StartPlan> PlanStart(const std::optional<state::Checkpoint>& cp, const ServerFacts& facts,
                                  const binlog::BinlogPosition& head, bool from_current, std::string_view dir);

// Sends like SiteHandler::RetrySend, three attempts, but with pauses of
// 0.2 s and 1 s between them, so that a site restart of a second does not
// send records to the spool. Each failure is logged as RetrySend logs it.
class SpacedSender final : public pipeline::RecordSender {
 public:
  SpacedSender(site::SiteHandler& site, util::Logger& log) : site_(site), log_(log) {}
  util::Result<site::TaskId> RetrySend(const forumkit::HandledResp& record, std::string_view idx,
                                       std::stop_token stop) override;

 private:
  site::SiteHandler& site_;
  util::Logger& log_;
};

// The spool, its drainer and the checkpoint. The site, adapter and logger
// must outlive it. Every method may be called from several threads at once
// (the pipeline's, the drainer's); the adapter completes records of several
// threads at once, as it keeps no state between Analysis and LoadRowData.
class Delivery final : public pipeline::Durability {
 public:
  // Opens the spool in `dir` (taken over, lock included). `spooled`, when
  // set, hears the spool's length whenever it changes (and once now).
  static util::Result<std::unique_ptr<Delivery>> Open(state::StateDir dir, ServerFacts identity,
                                                      site::SiteHandler& site, forumkit::ForumEventHandler& forum,
                                                      util::Logger& log,
                                                      std::function<void(size_t)> spooled = {});
  ~Delivery() override;

  // The checkpoint in the state directory, if any (damage is an error).
  util::Result<std::optional<state::Checkpoint>> ReadCheckpoint() const { return state::ReadCheckpoint(dir_); }
  // Writes a checkpoint at `pos` now (the start position, before any event).
  util::Status CheckpointNow(const binlog::BinlogPosition& pos);

  // Starts the drainer: while the spool is not empty its oldest record is
  // completed if needed and sent, leaving the spool once the site took it;
  // after a failure it waits 1 s, doubling up to 60 s, reset by a success.
  void StartDrainer();
  // Stops and joins the drainer, then writes the pending checkpoint.
  util::Status Stop();

  size_t spooled() const { return spool_->size(); }
  const std::string& path() const { return dir_.path(); }

  bool Holds(std::string_view document) override { return spool_->Holds(document); }
  util::Status Keep(const forumkit::HandledResp& record, std::string_view stage, std::string_view document,
                    std::string_view reason) override;
  util::Status Checkpoint(const binlog::BinlogPosition& pos) override;
  void SawGtid(std::string_view gtid) override;

 private:
  Delivery(state::StateDir dir, ServerFacts identity, site::SiteHandler& site, forumkit::ForumEventHandler& forum,
           util::Logger& log)
      : dir_(std::move(dir)), identity_(std::move(identity)), site_(site), forum_(forum), log_(log), writer_(dir_) {}
  void Drain(std::stop_token stop);
  // Writes the checkpoint the interval held back (the drainer, each second
  // the spool is empty).
  void FlushIdleCheckpoint();
  // One attempt at the oldest entry; true when it left the spool.
  bool DrainOne(const state::SpoolEntry& e, std::stop_token stop);
  state::Checkpoint At(const binlog::BinlogPosition& pos) const;

  state::StateDir dir_;
  std::function<void(size_t)> on_spooled_;
  ServerFacts identity_;
  site::SiteHandler& site_;
  forumkit::ForumEventHandler& forum_;
  util::Logger& log_;
  std::unique_ptr<state::Spool> spool_;
  std::mutex writer_mu_;  // the pipeline offers checkpoints, the drainer flushes them when the stream idles
  state::CheckpointWriter writer_;
  mutable std::mutex gtid_mu_;
  std::string gtid_;
  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  std::jthread drainer_;
};

}  // namespace durable
