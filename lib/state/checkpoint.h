// Where a restart resumes: the binlog position after the last transaction
// whose records were all delivered or spooled, or the start of a transaction
// and how many of its row events are done, and the server it belongs to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lib/state/state_dir.h"
#include "lib/util/error.h"

namespace state {

struct Checkpoint {
  std::string file;  // binlog file name
  // Offset in it: with `row_events` 0 the end of a transaction; else the
  // start of a transaction (see `row_events`).
  uint64_t pos = 0;
  // Where the server has GTIDs: inside a transaction (`row_events` > 0) its
  // own GTID, by which a resumption on another server finds it and passes
  // over its done row events; at a transaction's end that transaction's.
  // Empty where the server has none (and in files from before it was kept,
  // the last GTID the stream had begun).
  std::string gtid;
  std::string server_uuid;  // the server's identity (@@server_uuid; empty on servers without it)
  uint32_t server_id = 0;   // @@server_id
  std::string flavor;       // "mariadb" or "mysql"
  // The highest external version handed out when it was written (0 in
  // files from before it was kept): a restart stamps above it.
  int64_t version = 0;
  // 0 (and in files from before it was kept): `pos` ends a transaction.
  // Else the first `row_events` row events of the transaction starting at
  // `pos` had all their records delivered or kept: a restart reads the
  // transaction from its start, so that its table maps come again, and
  // passes those over.
  uint64_t row_events = 0;
  // The server's GTID position at `pos` (before the transaction, inside
  // one): "0-1-100,1-2-5" on MariaDB, the executed set on MySQL; what a
  // resumption on another server behind the same address starts after.
  // None where it is not known (a server without GTIDs; files from before
  // it was kept, whose position a start on their server reads again).
  std::optional<std::string> gtid_state = {};  // "gtid_position" in the file
  // With `row_events` > 0: the row changes of watched tables in those row
  // events (an update is one), by which a resumption on another server,
  // whose row events may hold other numbers of rows, passes them over.
  // None where not known (files from before it was kept: row events are
  // passed over there too).
  std::optional<uint64_t> row_changes = {};  // "row_changes" in the file
  bool operator==(const Checkpoint&) const = default;
};

// The checkpoint file's name in the state directory.
inline constexpr const char* kCheckpointFile = "checkpoint.json";

// The checkpoint in the state directory at `dir`, or nullopt when there is
// none yet; a file that exists but cannot be read is an error too (never
// "none", which would start at the server's head). Needs no lock: the file is only ever replaced whole, so a running
// service's checkpoint may be read too. Keys it does not know are ignored and
// missing ones but "file" and "pos" take their defaults, so files of older
// and newer versions read alike. A damaged file (not JSON, a value of the
// wrong type, no position) is an error (kBadData) naming the file and what
// is wrong: it is never taken as "none".
util::Result<std::optional<Checkpoint>> ReadCheckpointFile(const std::string& dir);
inline util::Result<std::optional<Checkpoint>> ReadCheckpoint(const StateDir& dir) {
  return ReadCheckpointFile(dir.path());
}

// Replaces the checkpoint in `dir` atomically (see WriteFileAtomically).
util::Status WriteCheckpoint(const StateDir& dir, const Checkpoint& cp);

// Writes checkpoints at most once per `interval`: Offer keeps the newest and
// writes it when the interval since the last write has passed (the first one
// at once, whatever `now` reads); Flush writes the one still pending. An
// offer that is not written costs no allocation once the texts' lengths have
// been seen. Not thread-safe: one owner.
class CheckpointWriter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `dir` must outlive the writer. `now` reads the time the interval is
  // measured on (tests pass a clock of their own).
  explicit CheckpointWriter(const StateDir& dir, std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                            Clock now = [] { return std::chrono::steady_clock::now(); })
      : dir_(dir), interval_(interval), now_(std::move(now)) {}

  // Takes `cp` as the newest checkpoint; writes it now when nothing was
  // written yet or the interval has passed since the last write. A failed
  // write is returned and the checkpoint stays pending.
  util::Status Offer(const Checkpoint& cp);
  // Writes the pending checkpoint, if any.
  util::Status Flush();
  // The last checkpoint written, if any.
  const std::optional<Checkpoint>& written() const { return written_; }

 private:
  const StateDir& dir_;
  std::chrono::milliseconds interval_;
  Clock now_;
  // When the last write happened; none before the first. (A steady clock's
  // epoch is the boot: a default time point would hold the first write back
  // on a machine up for less than the interval.)
  std::optional<std::chrono::steady_clock::time_point> last_write_;
  // Kept rather than reset, so that offers reuse its texts' storage.
  Checkpoint pending_;
  bool has_pending_ = false;
  std::optional<Checkpoint> written_;
};

}  // namespace state
