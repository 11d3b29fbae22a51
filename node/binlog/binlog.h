// The row pipeline of replicate: row event -> adapter records -> enrichment
// -> version stamp -> one signed notification per record -> one log entry.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <stop_token>
#include <string_view>

#include "lib/forumkit/handler.h"
#include "lib/binlog/client.h"
#include "lib/site/site_handler.h"
#include "lib/util/logger.h"
#include "lib/util/value.h"
#include "node/binlog/in_flight.h"
#include "node/status/state.h"

namespace pipeline {

// What the pipeline sends through: SiteHandler in the service; a seam for
// tests that need to see the records without a site service.
class RecordSender {
 public:
  virtual ~RecordSender() = default;
  // Sends one record to index `idx` with the site client's retries; `stop`
  // cuts a request short.
  virtual util::Result<site::TaskId> RetrySend(const forumkit::HandledResp& record, std::string_view idx,
                                               std::stop_token stop) = 0;
};

// Sends through a SiteHandler, which must outlive it.
class SiteSender final : public RecordSender {
 public:
  explicit SiteSender(site::SiteHandler& site) : site_(site) {}
  util::Result<site::TaskId> RetrySend(const forumkit::HandledResp& record, std::string_view idx,
                                       std::stop_token stop) override {
    return site_.RetrySend(std::span<const forumkit::HandledResp>(&record, 1), idx, stop);
  }

 private:
  site::SiteHandler& site_;
};

// The pauses before a record's second and third attempts (enrichment or
// send) in the durable mode: a site or database restart of a second is
// ridden out instead of filling the spool.
inline constexpr std::chrono::milliseconds kDurableAttemptPauses[] = {std::chrono::milliseconds(200),
                                                                     std::chrono::milliseconds(1000)};

// What the durable delivery mode adds to the pipeline: a spool for records
// that could not be completed or delivered, per-document order behind it,
// and checkpoints. Absent (null) in the default mode.
class Durability {
 public:
  virtual ~Durability() = default;
  // Whether records of `document` wait in the spool: a newer one must queue
  // behind them.
  virtual bool Holds(std::string_view document) = 0;
  // Keeps `record` of `document` for later: stage "send" (complete) or
  // "enrich" (to be completed first), with the reason. An error means it
  // could not be kept (a full disk): the stream must stop.
  virtual util::Status Keep(const forumkit::HandledResp& record, std::string_view stage, std::string_view document,
                            std::string_view reason) = 0;
  // Every record of the events before `pos` was delivered or kept.
  virtual util::Status Checkpoint(const binlog::BinlogPosition& pos) = 0;
  // The GTID of the transaction group being read.
  virtual void SawGtid(std::string_view gtid) = 0;
};

// The document a record belongs to, for per-document order: its index and
// id, or, for records without an id, the "uid" or "tid" of its body; a
// record with neither shares one document with all such records of its
// index (order before speed).
std::string DocumentKey(const forumkit::HandledResp& record);

// One per process; runs on the binlog client's runner thread, one event at a
// time. The logger, adapter and sender must outlive it. Every callback
// accepts: nothing a record meets stops the stream.
class binlogEventHandler final : public binlog::BinlogEventHandler {
 public:
  // `stop` (from the service's stop signal) cuts short the waits of an
  // event in progress: enrichment pauses and site requests.
  // `durability` (may be null: the default mode) must outlive it. With
  // `in_flight` > 1, up to that many records are completed and sent at once
  // on threads of their own, the records of one document (DocumentKey) one
  // after the other in binlog order; 1 keeps everything on the caller's
  // thread, one record at a time.
  // `probe`, when given (it must outlive the handler), counts rows, records
  // and their times.
  binlogEventHandler(util::Logger& log, forumkit::ForumEventHandler& forumHandler, RecordSender& siteHandler,
                     std::stop_token stop = {}, Durability* durability = nullptr, size_t in_flight = 1,
                     status::PipelineProbe* probe = nullptr);
  ~binlogEventHandler() override;

  // Finishes the records in flight (a stop cuts them short) and joins their
  // threads; nothing is handled afterwards. Idempotent.
  void Finish();

  // Handles one row event of table `schema`.`table` that ends at binlog
  // position `pos`: every record the adapter marks is enriched, stamped with
  // the event's version (milliseconds of the entry time) and sent on its own;
  // each send is logged with "table", "action", "task_id" and "pk". A record
  // that enrichment unmarks is skipped silently; one whose enrichment read
  // failed is skipped with one error entry ("enrichment read failed: ...",
  // with "table", "action", "pk", "file" and "pos"); an event the adapter
  // cannot read is skipped with one warning entry, or, when the table's
  // columns no longer fit the adapter (a column missing or of another kind),
  // with one error entry with "table", "action", "file" and "pos". `columns`
  // names the row images' columns (none: the forum's reference layout).
  // `release_rows`, when set, is called once the adapter has read the rows.
  // In the default mode it never fails: the stream goes on whatever happens
  // to a record. With durability, a record whose enrichment or delivery
  // fails is kept instead (see Durability), a record whose document has
  // kept records queues behind them, and it fails (stopping the stream)
  // when a record can be neither delivered nor kept, or was cut short by
  // the stop signal: the checkpoint then never passes it.
  util::Status HandleRows(std::string_view schema, std::string_view table, std::string_view action,
                          std::span<const util::Row> rows, const binlog::BinlogPosition& pos = {},
                          std::span<const std::string> columns = {},
                          const std::function<void()>& release_rows = {});

  // The binlog client's row callback: HandleRows.
  util::Status OnRow(const binlog::RowsEvent& e) override {
    return HandleRows(e.table->schema, e.table->name, e.action, e.rows, e.pos, e.table->columns, e.release_rows);
  }
  // With durability: the checkpoint moves to `pos` once every record
  // before it is done (at once when records are not in flight).
  util::Status OnPosSynced(const binlog::BinlogPosition& pos) override;
  util::Status OnGTID(std::string_view gtid) override {
    if (durability_) durability_->SawGtid(gtid);
    return {};
  }

 private:
  util::Logger& log_;
  forumkit::ForumEventHandler& forumHandler_;
  RecordSender& siteHandler_;
  std::stop_token stop_;
  Durability* durability_;
  status::PipelineProbe* probe_;
  // A record was left neither delivered nor kept (the stop cut it short):
  // no checkpoint may pass it.
  std::atomic<bool> abandoned_{false};

  // One record on its way, with what its log entries name.
  struct Outgoing {
    forumkit::HandledResp record;
    std::string table;  // "schema.table"
    std::string action;
    binlog::BinlogPosition pos;
    std::string document;
    int64_t version = 0;
  };
  // Completes, stamps and sends one record (or keeps it, with durability).
  // Fails only with durability, when the stream must stop.
  util::Status Deliver(Outgoing& o);
  // Completes `record`: once in the default mode; with durability up to
  // three attempts, 0.2 s and then 1 s apart.
  util::Status Enrich(forumkit::HandledResp& record);

  // Records in flight (null: one at a time on the stream's thread), the
  // first failure of one of them that must stop the stream, and the
  // checkpoints waiting for their records: (position, number of the last
  // record before it).
  std::unique_ptr<InFlight> flight_;
  std::mutex failed_mu_;
  std::optional<util::Error> failed_;
  std::mutex marks_mu_;
  std::deque<std::pair<binlog::BinlogPosition, uint64_t>> marks_;
  util::Status Failed();
  // Moves the checkpoint over the marks whose records are all done.
  void AdvanceCheckpoint(uint64_t done_through);
};

}  // namespace pipeline
