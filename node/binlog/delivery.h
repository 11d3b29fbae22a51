// How the row pipeline delivers: what a record that could not be completed
// or sent becomes, how often each step is tried, and whether positions are
// kept. The default mode and the durable mode are two such policies.
#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "lib/binlog/position.h"
#include "lib/forumkit/record.h"
#include "lib/site/api_resp.h"
#include "lib/site/site_handler.h"
#include "lib/util/error.h"
#include "lib/util/retry.h"

namespace pipeline {

// What the pipeline sends through: SiteHandler in the service; a seam for
// tests that need to see the records without a site service.
class RecordSender {
 public:
  virtual ~RecordSender() = default;
  // Sends one record to index `idx` with the attempts of `attempts`, each
  // failure logged; `stop` cuts a request or a pause short (kCancelled).
  virtual util::Result<site::TaskId> Send(const forumkit::HandledResp& record, std::string_view idx,
                                          const util::AttemptPolicy& attempts, std::stop_token stop) = 0;
};

// Sends through a SiteHandler, which must outlive it, as `priority` (the
// resync's records as background work).
class SiteSender final : public RecordSender {
 public:
  explicit SiteSender(site::SiteHandler& site, site::Priority priority = site::Priority::kLive)
      : site_(site), priority_(priority) {}
  util::Result<site::TaskId> Send(const forumkit::HandledResp& record, std::string_view idx,
                                  const util::AttemptPolicy& attempts, std::stop_token stop) override {
    return site_.RetrySend(std::span<const forumkit::HandledResp>(&record, 1), idx, stop, attempts, priority_);
  }

 private:
  site::SiteHandler& site_;
  const site::Priority priority_;
};

// Where a restart may resume: with `row_events` 0, after the transaction
// that ends at `offset` of `file`; else at the start (`offset`) of the
// transaction whose first `row_events` row events are done. `file` is valid
// during the call only.
//
// `gtid` is the server's GTID position at `offset` (inside a transaction:
// before it), `group_gtid` the GTID of the transaction inside or ending
// there, `server` the server the place belongs to; each null where not
// known (`server` null: the one the delivery started with). Valid during
// the call only, like `file`. `row_changes`: the row changes of watched
// tables in those row events, where known (see binlog::StreamPoint).
struct ResumePoint {
  std::string_view file;
  uint64_t offset = 0;
  uint64_t row_events = 0;
  const binlog::GtidPosition* gtid = nullptr;
  const binlog::Gtid* group_gtid = nullptr;
  const binlog::ServerIdentity* server = nullptr;
  std::optional<uint64_t> row_changes = {};
};

// The delivery mode, chosen once at start. Every method may be called from
// several threads at once (records in flight).
class DeliveryPolicy {
 public:
  virtual ~DeliveryPolicy() = default;

  // The attempts at completing a record from the database, and at sending it.
  virtual const util::AttemptPolicy& enrich_attempts() const = 0;
  virtual const util::AttemptPolicy& send_attempts() const = 0;
  // Whether earlier records of `document` wait to be delivered later: a
  // newer one must then queue behind them (GiveUp with stage "send").
  virtual bool Holds(std::string_view document) = 0;
  // `record` of `document` could not be completed (stage "enrich") or
  // delivered (stage "send") for `reason`: it is dropped or kept for later.
  // An error means it is neither (a full disk): the stream must stop.
  virtual util::Status GiveUp(const forumkit::HandledResp& record, std::string_view stage, std::string_view document,
                              std::string_view reason) = 0;
  // Whether Checkpoint does anything: when false the pipeline keeps no
  // marks at all. Constant for the policy's life.
  virtual bool keeps_checkpoints() const = 0;
  // Every record of the events before `at` was delivered or kept. Called
  // after every transaction and every row event of a transaction whose
  // records are done (in binlog order, never at once from two threads), so
  // it must be cheap: no allocation for an offer it does not write.
  virtual void Checkpoint(const ResumePoint& at) = 0;
  // The GTID of the transaction group being read.
  virtual void SawGtid(std::string_view gtid) = 0;
  // The site accepted a record of the stream: the site takes records, so a
  // spooled one it keeps refusing is refused for itself.
  virtual void Accepted() {}
};

// The default mode: a record is tried once to complete and three times in a
// row to send, then dropped (its failure is logged by the pipeline); no
// position is kept, so a restart starts at the server's current position.
class DropAfterAttempts final : public DeliveryPolicy {
 public:
  const util::AttemptPolicy& enrich_attempts() const override { return util::kOnce; }
  const util::AttemptPolicy& send_attempts() const override { return util::kBackToBack; }
  bool Holds(std::string_view) override { return false; }
  util::Status GiveUp(const forumkit::HandledResp&, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  bool keeps_checkpoints() const override { return false; }
  void Checkpoint(const ResumePoint&) override {}
  void SawGtid(std::string_view) override {}
};

}  // namespace pipeline
