// Binlog positions and the bookkeeping that lets a broken stream resume right
// after the last event the handler received.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/binlog/event.h"
#include "lib/binlog/gtid.h"
#include "lib/binlog/server_facts.h"

namespace binlog {

// A place in the primary's binary log: file name and byte offset.
struct BinlogPosition {
  std::string file;
  uint64_t offset = 0;

  bool operator==(const BinlogPosition&) const = default;
};

// "file:offset".
std::string ToString(const BinlogPosition& pos);

// Where the stream stands at a transaction boundary, with all a resumption
// needs: the binlog position, the server's GTID position there (unknown
// where it has no GTIDs or nobody read it), and the server both belong to
// (null when not known: the first server the stream meets is taken as it).
// `group_gtid` is the GTID of the transaction that ends at `pos` (none where
// unknown). A point inside a transaction (`row_events` > 0, a checkpoint's)
// has the transaction's start as `pos`, the GTID position before it, how
// many of its row events are done, and its GTID as `group_gtid`;
// `row_changes` counts the row changes of watched tables in those row
// events (an update is one), where known: another server may split the
// same rows into other row events, so a resumption there passes over that
// many changes rather than row events.
struct StreamPoint {
  BinlogPosition pos;
  GtidPosition gtid = {};
  std::shared_ptr<const ServerIdentity> server = {};
  uint64_t row_events = 0;
  Gtid group_gtid = {};
  std::optional<uint64_t> row_changes = {};
};

// Orders positions of one server's binary log: by file (the number after
// the last dot, as the server counts its files, where both names have one;
// else by name), then by offset. Negative, zero or positive as `a` comes
// before, at or after `b`.
int ComparePositions(const BinlogPosition& a, const BinlogPosition& b);

// Follows the stream's position event by event and knows where to resume.
//
// Positions: ROTATE sets file and offset; an artificial event leaves them; an
// event with a zero log position (MariaDB 11.4 writes those inside a
// transaction) ends at the current offset plus its size; any other event ends
// at its log position.
//
// Resuming: the stream restarts at the start of the interrupted transaction
// group (so that the primary sends the table maps again, whose table ids may
// differ after a restart), and events that end at or before the last position
// reached are replayed silently. A start may likewise be at the start of a
// group whose first row events were handled by an earlier run: those are
// passed over silently too (SkipRowEvents).
//
// Row events of a group are counted from 1 (every row event, of any table),
// the same way on every reading of the group, so that a count names the
// same events after a reconnect or a restart.
class PositionTracker {
 public:
  PositionTracker() = default;
  explicit PositionTracker(BinlogPosition start) : pos_(std::move(start)) {}

  // The row events of the group that starts at `group_start` up to the
  // `n`th are passed over silently (their callbacks suppressed), however
  // often the group is read, until the group ends. Call before the first
  // event; n == 0 passes nothing over.
  void SkipRowEvents(const BinlogPosition& group_start, uint64_t n) {
    skip_at_ = n > 0 ? group_start : BinlogPosition{};
    skip_rows_ = n;
  }

  // Position after the last event seen.
  const BinlogPosition& position() const { return pos_; }
  bool in_group() const { return in_group_; }
  // Where the open group's first event begins (meaningful while in_group()).
  const BinlogPosition& group_start() const { return group_start_; }
  // Whether the open group is the one SkipRowEvents named: its first row
  // events are passed over by position.
  bool skipping() const { return in_group_ && skipping_; }
  // How many row events of the open group were advanced over so far, the
  // last one included (0 outside a group).
  uint64_t group_row_events() const { return in_group_ ? group_rows_ : 0; }

  // Accounts for event `h` (any type but heartbeats) and returns true when its
  // callbacks must be suppressed because the handler already received them
  // before the stream broke.
  bool Advance(const EventHeader& h);

  // A ROTATE event (artificial or not) names the next file and offset.
  void Rotate(std::string_view file, uint64_t offset);

  // A transaction group starts with the event just advanced over (GTID, or
  // BEGIN when no GTID came first); `closes_with_commit` is false for MariaDB
  // standalone groups and groups opened by GTID whose statement follows
  // without BEGIN. `group_start` is where the group's first event begins.
  void BeginGroup(bool closes_with_commit);
  // The BEGIN statement of a group opened by GTID.
  void SawBegin() { closes_with_commit_ = true; }
  // The group ended with the event just advanced over.
  void EndGroup() {
    in_group_ = false;
    if (skipping_) skip_at_.file.clear();  // passed over for good
    skipping_ = false;
  }
  // True when a group is open and waits for COMMIT/XID.
  bool awaits_commit() const { return in_group_ && closes_with_commit_; }

  // Where to reconnect after a broken stream; arranges the silent replay of
  // events up to the current position. The tracker then stands at the
  // returned position, outside any group.
  BinlogPosition PrepareResume();

 private:
  BinlogPosition pos_;
  uint64_t last_start_ = 0;  // where the last advanced event began
  bool in_group_ = false;
  bool closes_with_commit_ = false;
  BinlogPosition group_start_;
  uint64_t group_rows_ = 0;      // row events of the open group so far
  BinlogPosition replay_until_;  // empty file: no replay
  BinlogPosition skip_at_;       // empty file: no row events to pass over
  uint64_t skip_rows_ = 0;
  bool skipping_ = false;        // the open group is the one at skip_at_
};

}  // namespace binlog
