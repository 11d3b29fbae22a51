// The row pipeline of replicate: row event -> adapter records -> enrichment
// -> version stamp -> one signed notification per record -> one log entry.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <stop_token>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/binlog/client.h"
#include "lib/forumkit/handler.h"
#include "lib/util/logger.h"
#include "lib/util/thread_annotations.h"
#include "lib/util/value.h"
#include "node/binlog/delivery.h"
#include "node/binlog/in_flight.h"
#include "node/binlog/observer.h"
#include "node/binlog/version_clock.h"

namespace pipeline {

// The document a record belongs to, for per-document order: its index and
// id, or, for records without an id, the "uid" or "tid" of its body; a
// record with neither shares one document with all such records of its
// index (order before speed).
std::string DocumentKey(const forumkit::HandledResp& record);

// A record a StreamTap hands in (binlogEventHandler::SubmitBackground).
struct BackgroundRecord {
  forumkit::HandledResp record;
  std::string document;    // DocumentKey, taken before completion renamed its id
  bool completed = false;  // LoadRowData ran already
};

// A part that works beside the stream, in the stream's order (the re-sync):
// it hears the document of every record the stream hands to delivery, and
// may hand records of its own in between events. Both calls come with the
// stream's turn held (see binlogEventHandler), so neither overlaps the
// handling of an event; both must return quickly.
class StreamTap {
 public:
  virtual ~StreamTap() = default;
  // A record of `document` (DocumentKey) is about to be handed to delivery.
  virtual void Touched(std::string_view document) = 0;
  // The stream is between events and has handled everything up to `pos`:
  // records handed in now (binlogEventHandler::SubmitBackground) come
  // after every record of the events so far and before those of the next.
  virtual void Between(const binlog::BinlogPosition& pos) = 0;
  // The stream follows another server from now on (a failover): positions
  // heard before mean nothing against those that come. By default nothing.
  virtual void ServerChanged() {}
};

// One per process; runs on the binlog client's runner thread, one event at a
// time. The logger, adapter, sender, policy and observer must outlive it.
// Every callback accepts: nothing a record meets stops the stream, unless
// the policy can neither deliver nor keep it.
class binlogEventHandler final : public binlog::BinlogEventHandler {
 public:
  // `stop` (from the service's stop signal) cuts short the waits of an
  // event in progress: enrichment pauses and site requests. `policy` says
  // how often each step is tried, what a record that fails becomes and
  // where checkpoints go. With `in_flight` > 1, up to that many records are
  // completed and sent at once on threads of their own, the records of one
  // document (DocumentKey) one after the other in binlog order; 1 keeps
  // everything on the caller's thread, one record at a time. `observer`
  // (null: none) counts rows, records and their times. `versions` (null: a
  // clock of the handler's own) stamps each row event's records.
  binlogEventHandler(util::Logger& log, forumkit::ForumEventHandler& forumHandler, RecordSender& sender,
                     DeliveryPolicy& policy, std::stop_token stop = {}, size_t in_flight = 1,
                     Observer* observer = nullptr, VersionClock* versions = nullptr);
  ~binlogEventHandler() override;

  // Waits for the records in flight (a stop cuts them short); their threads
  // are joined with the handler. Call once the stream has ended.
  void Finish();

  // `listener` hears, once and at that moment, the failure that stops the
  // stream because a record can be neither delivered nor kept (not a stop
  // signal's), on whichever thread it happens (the stream's, a worker's):
  // the service ends the stream with it at once instead of at the next
  // event. It must return quickly and may not call back into the handler.
  // Set before the stream runs.
  void SetFailureListener(std::function<void(const util::Error&)> listener) { on_failure_ = std::move(listener); }

  // Handles one row event of table `schema`.`table` that ends at binlog
  // position `pos`: every record the adapter marks is enriched, stamped with
  // the event's version (VersionClock::Next: the milliseconds of the entry
  // time, above every earlier event's) and sent on its own;
  // each send is logged with "table", "action", "task_id" and "pk". A record
  // that enrichment unmarks is skipped silently; one whose enrichment read
  // failed is logged at level error ("enrichment read failed: ...", with
  // "table", "action", "pk", "file" and "pos") and one whose send failed
  // with the send's error, then each is handed to the policy (GiveUp). An
  // event the adapter cannot read is skipped with one warning entry, or,
  // when the table's columns no longer fit the adapter (a column missing or
  // of another kind), with one error entry with "table", "action", "file"
  // and "pos". A record of a document the policy Holds is handed to it
  // unsent. `columns` names the row images' columns (none: the forum's
  // reference layout). `release_rows`, when set, is called once the adapter
  // has read the rows. `charsets` names the columns' character sets (see
  // ForumEventHandler::Analysis; none: not known). `absent` lists the columns (indexes into `columns`)
  // missing from at least one image (binlog_row_image MINIMAL or NOBLOB):
  // when the adapter reads one of them (ColumnsRead), the event gives no
  // record, as one built from a column the image lacks would carry a NULL
  // for its value; this is logged at level error ("... set
  // binlog_row_image=FULL", with "table", "action", "file", "pos" and the
  // events skipped since) once a minute per table, and the observer hears
  // of it until an event of that table and action has every column again.
  // Fails (stopping the stream) when a record could be
  // neither delivered nor kept, or was cut short by the stop signal
  // (kCancelled): no checkpoint passes such a record.
  util::Status HandleRows(std::string_view schema, std::string_view table, std::string_view action,
                          std::span<const util::Row> rows, const binlog::BinlogPosition& pos = {},
                          std::span<const std::string> columns = {},
                          const std::function<void()>& release_rows = {}, std::span<const uint32_t> absent = {},
                          std::span<const std::string> charsets = {});

  // The binlog client's row callback: HandleRows; inside a transaction the
  // policy's checkpoint then moves into it (its start and this row event's
  // number) once every record up to this event's last is done.
  util::Status OnRow(const binlog::RowsEvent& e) override;
  // The policy's checkpoint moves to `pos` once every record before it is
  // done (at once when records are not in flight).
  util::Status OnPosSynced(const binlog::BinlogPosition& pos) override;
  // The same, the checkpoint carrying the GTID position there and the server.
  util::Status OnSynced(const binlog::StreamPoint& point) override;
  util::Status OnGTID(std::string_view gtid) override {
    policy_.SawGtid(gtid);
    return {};
  }

  // Installs `tap` (null: none), which must outlive the stream. Call before
  // the stream runs.
  void SetTap(StreamTap* tap) { tap_ = tap; }
  // The stream handled an event that ends at `pos` (its observer says so,
  // on the stream's thread): the tap hears Between(pos).
  void Passed(const binlog::BinlogPosition& pos) EXCLUDES(turn_mu_);
  // The tap hears Between(the position last passed) now, from this thread,
  // once the stream is not handling an event: for a tap that waits while
  // the stream is idle. False (nothing heard) before the first event.
  bool Between() EXCLUDES(turn_mu_);
  // The stream follows another server (its observer says so, on the
  // stream's thread, before the first event there): the position last
  // passed is forgotten and the tap hears ServerChanged.
  void ServerChanged() EXCLUDES(turn_mu_);
  // Hands in `records` from the tap's Between, in order: each is completed
  // (unless it was already), stamped with `version`, sent through `sender`
  // and, when that fails, kept by the policy like the stream's records
  // (logged with "table" `table` and "action" "resync"; `pos` names where
  // they entered), as a background job of InFlight behind the earlier
  // records of its document. For each, `done(true)` is called once it was
  // delivered, kept or found not to be sent; `done(false)` when it was cut
  // short by the stop or could be neither delivered nor kept (the stream
  // then stops). REQUIRES: called from StreamTap::Between; `sender`
  // outlives the handler.
  void SubmitBackground(std::vector<BackgroundRecord> records, const std::string& table, int64_t version,
                        const binlog::BinlogPosition& pos, RecordSender& sender,
                        const std::function<void(bool)>& done);

 private:
  // One record on its way, with what its log entries name.
  struct Outgoing {
    forumkit::HandledResp record;
    std::string table;  // "schema.table"
    std::string action;
    binlog::BinlogPosition pos;
    std::string document;
    int64_t version = 0;
    RecordSender* sender = nullptr;  // null: the handler's own
    bool completed = false;          // LoadRowData ran already
  };
  // Completes, stamps and sends one record, or hands it to the policy.
  // Fails when the stream must stop.
  util::Status Deliver(Outgoing& o);
  // One record's job in flight: Deliver, its failure kept for the stream.
  struct Job {
    binlogEventHandler* handler;
    Outgoing o;
    void operator()() { (void)Run(); }
    // Deliver, its failure kept for the stream; returns Deliver's status.
    util::Status Run();
  };
  // A record the tap handed in: a Job that says when it is done.
  struct BackgroundJob {
    Job job;
    std::function<void(bool)> done;
    void operator()();
  };
  // Records that `why` stops the stream and that no checkpoint may pass the
  // record it concerns, tells the failure listener (unless it is the stop
  // signal's); returns it.
  util::Status Abandon(util::Error why) EXCLUDES(failed_mu_);
  // The first failure that must stop the stream, if any.
  util::Status Failed();
  // A place the checkpoint may go once records 1..last_record are done:
  // `offset` of binlog file number `file` (see files_), inside the
  // transaction starting there when `row_events` > 0.
  struct Mark {
    uint64_t last_record = 0;
    uint64_t offset = 0;
    uint64_t row_events = 0;
    uint64_t file = 0;
    // The GTID position there, the transaction's GTID and the server (see
    // ResumePoint); assigned in place, so that the ring's storage is reused.
    binlog::GtidPosition gtid;
    binlog::Gtid group_gtid;
    std::shared_ptr<const binlog::ServerIdentity> server;
    std::optional<uint64_t> row_changes;  // with row_events > 0, where known
  };
  // Adds a mark at `offset` of `file` for the records submitted so far, with
  // the GTID position `gtid` (null: none known), `group_gtid` and `server`.
  void AddMark(std::string_view file, uint64_t offset, uint64_t row_events, const binlog::GtidPosition* gtid,
               const binlog::Gtid& group_gtid, const std::shared_ptr<const binlog::ServerIdentity>& server,
               std::optional<uint64_t> row_changes = {}) EXCLUDES(marks_mu_);
  // Moves the checkpoint over the marks whose records are all done: the one
  // place that decides where the policy's checkpoint goes.
  void AdvanceCheckpoint(uint64_t done_through) EXCLUDES(marks_mu_);
  // Whether the images of an event of `table` lack columns the adapter
  // reads; says so (see HandleRows) when they do, and tells the observer
  // when a table's images lack them, or have them again.
  bool LacksColumns(const std::string& table, std::string_view action, const binlog::BinlogPosition& pos,
                    std::span<const std::string> columns, std::span<const uint32_t> absent);

  // Tables whose row images lacked columns the adapter reads: by which
  // actions, and the last report. Stream thread only.
  struct Lacking {
    uint8_t actions = 0;  // a bit per action whose last event lacked them; 0: none does now
    std::chrono::steady_clock::time_point reported;
    uint64_t skipped = 0;  // events skipped since the last report
  };
  std::unordered_map<std::string, Lacking> lacking_;
  size_t lacking_now_ = 0;  // entries of lacking_ with any action bit

  util::Logger& log_;
  forumkit::ForumEventHandler& forumHandler_;
  RecordSender& sender_;
  DeliveryPolicy& policy_;
  std::stop_token stop_;
  NoObserver no_observer_;
  Observer& observer_;
  VersionClock own_versions_;
  VersionClock& versions_;

  // A record was left neither delivered nor kept: no checkpoint may pass it.
  std::atomic<bool> abandoned_{false};
  util::Mutex failed_mu_;
  std::optional<util::Error> failed_ GUARDED_BY(failed_mu_);
  std::function<void(const util::Error&)> on_failure_;  // called under failed_mu_
  // Whether the policy keeps checkpoints: else no marks are kept.
  const bool checkpoints_;
  // The checkpoints waiting for their records, in binlog order: a ring
  // (front at marks_head_, marks_count_ of them) that grows when full and
  // never shrinks, so that a mark per row event costs no allocation. A mark
  // whose records are those of the one before replaces it, so there are
  // never more marks than records pending, plus one. Under the lock,
  // checkpoints go in binlog order.
  util::Mutex marks_mu_;
  std::vector<Mark> marks_ GUARDED_BY(marks_mu_);
  size_t marks_head_ GUARDED_BY(marks_mu_) = 0;
  size_t marks_count_ GUARDED_BY(marks_mu_) = 0;
  // The binlog file names the marks refer to, by number (a new one at each
  // rotation; those no mark refers to any more are dropped).
  std::deque<std::pair<uint64_t, std::string>> files_ GUARDED_BY(marks_mu_);
  uint64_t last_file_ GUARDED_BY(marks_mu_) = 0;
  // The stream's turn: held while an event's rows are handled and while the
  // tap hears the stream between events, so that what the tap hands in
  // enters at one place of the stream's order. Taken before marks_mu_ and
  // the tap's own lock.
  StreamTap* tap_ = nullptr;
  util::Mutex turn_mu_;
  std::optional<binlog::BinlogPosition> passed_ GUARDED_BY(turn_mu_);
  // Records in flight, or one at a time inline; last, so that its workers
  // end before anything they use.
  std::unique_ptr<InFlight> flight_;
};

}  // namespace pipeline
