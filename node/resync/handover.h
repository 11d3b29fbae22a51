// The hand-over of a re-sync chunk to the live stream. A chunk is the state
// of some rows read inside a window [low, high] of binlog positions (low: at
// or before the read began; high: at or after it ended; equal for a true
// snapshot). Its records enter the pipeline once the stream has passed high,
// at one place of the stream's order, and leave out every row whose document
// the stream handed a record of since the window opened (before low): that
// live record, later than the read or not, carries the document's state at
// least as new, and a chunk record stamped after it could only repeat or
// undo it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/binlog/position.h"
#include "lib/forumkit/record.h"
#include "lib/util/thread_annotations.h"
#include "node/binlog/binlog.h"
#include "node/binlog/delivery.h"
#include "node/binlog/version_clock.h"

namespace resync {

// One chunk's records, each with its document (pipeline::DocumentKey).
struct Chunk {
  std::string table;  // "schema.table", for the log
  std::vector<forumkit::HandledResp> records;
  std::vector<std::string> documents;  // parallel to records
  // Records [0, completed) were completed from the database already; the
  // rest are completed in delivery.
  size_t completed = 0;
};

// What became of a chunk handed over.
struct Handed {
  size_t sent = 0;     // records handed to the pipeline
  size_t dropped = 0;  // left to a newer live record of their document
  bool redo = false;   // the window noted too much to tell: read the chunk again
  uint64_t chunk = 0;  // the emitted chunk's number (from 1), for WaitDone
};

// The tap of the stream (installed with binlogEventHandler::SetTap) through
// which one re-sync hands its chunks over, one at a time. Open, Offer and the
// waits come from the re-sync's thread; the tap's calls from the stream's.
class Handover final : public pipeline::StreamTap {
 public:
  // The most documents a window notes; past that the chunk is read again.
  static constexpr size_t kMaxNotes = 100'000;

  // `rows`, `versions` and `sender` must outlive the handover.
  Handover(pipeline::binlogEventHandler& rows, pipeline::VersionClock& versions, pipeline::RecordSender& sender,
           size_t max_notes = kMaxNotes)
      : rows_(rows), versions_(versions), sender_(sender), max_notes_(max_notes) {}

  // Opens the window of the next chunk: from now on the stream's records
  // whose document begins with `prefix` (an index and ':') are noted.
  // REQUIRES: no chunk offered and not yet emitted.
  void Open(std::string prefix) EXCLUDES(mu_);
  // Closes the window without a chunk (the read failed).
  void Close() EXCLUDES(mu_);

  // Hands `chunk`, read in the open window, over: it is emitted once the
  // stream has passed `high` (at once when it has and is between events).
  // Emitted records get one version from the clock (above every record the
  // stream stamped before) and go to the pipeline as background jobs.
  void Offer(Chunk chunk, binlog::BinlogPosition high) EXCLUDES(mu_);
  // Waits until the offered chunk was emitted, asking the stream every
  // 20 ms to be heard between events (an idle stream has no event to pass);
  // what became of it, or nullopt when `stop` came first.
  std::optional<Handed> WaitEmitted(const std::stop_token& stop) EXCLUDES(mu_);
  // Waits until every record of emitted chunk `chunk` (Handed::chunk) is
  // done: true when each was delivered, kept or found not to be sent; false
  // when one was cut short or lost (the stream stops then), or `stop` came
  // first. Chunks are delivered side by side (their documents differ).
  bool WaitDone(uint64_t chunk, const std::stop_token& stop) EXCLUDES(mu_);
  // The same for every chunk emitted so far.
  bool WaitDone(const std::stop_token& stop) EXCLUDES(mu_);
  // Nobody will wait for emitted chunk `chunk` (its run ended early: a
  // stop, a cancel, a failure): its entry goes once its records are done.
  void Forget(uint64_t chunk) EXCLUDES(mu_);
  // Emitted chunks still held (not waited for, or forgotten but not done).
  size_t Held() EXCLUDES(mu_);

  void Touched(std::string_view document) override EXCLUDES(mu_);
  void Between(const binlog::BinlogPosition& pos) override EXCLUDES(mu_);
  // A failover: the open window's positions may be the old server's, so its
  // chunk is read again (Handed::redo) on the server the stream follows now.
  void ServerChanged() override EXCLUDES(mu_);

 private:
  struct Delivering;
  void Done(Delivering& chunk, bool ok) EXCLUDES(mu_);

  pipeline::binlogEventHandler& rows_;
  pipeline::VersionClock& versions_;
  pipeline::RecordSender& sender_;
  const size_t max_notes_;

  // Unlocked looks on the stream's thread first: nothing to do most of the
  // time.
  std::atomic<bool> noting_{false};
  std::atomic<bool> offered_{false};
  util::Mutex mu_;
  util::CondVar changed_;  // emitted, or a record done
  std::string prefix_ GUARDED_BY(mu_);
  std::unordered_set<std::string> notes_ GUARDED_BY(mu_);
  bool overflow_ GUARDED_BY(mu_) = false;
  bool server_changed_ GUARDED_BY(mu_) = false;  // since the window opened
  std::optional<Chunk> chunk_ GUARDED_BY(mu_);
  binlog::BinlogPosition high_ GUARDED_BY(mu_);
  std::optional<Handed> handed_ GUARDED_BY(mu_);
  // The emitted chunks not yet waited for, oldest first (a few at most);
  // a list, so that each record's done callback holds its chunk's counts.
  struct Delivering {
    explicit Delivering(uint64_t c, size_t n) : chunk(c), left(n) {}
    const uint64_t chunk;
    // Counted without the lock (one update per record) but for the last
    // record done, which takes it to wake WaitDone.
    std::atomic<size_t> left;       // records not done yet
    std::atomic<bool> failed{false};  // one was cut short or lost
    bool forgotten = false;           // under mu_: the last record done erases it
  };
  std::list<Delivering> delivering_ GUARDED_BY(mu_);
  uint64_t emitted_ GUARDED_BY(mu_) = 0;
};

}  // namespace resync
