// Binlog positions and the bookkeeping that lets a broken stream resume right
// after the last event the handler received.
#pragma once

#include <cstdint>
#include <memory>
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
struct StreamPoint {
  BinlogPosition pos;
  GtidPosition gtid = {};
  std::shared_ptr<const ServerIdentity> server = {};
};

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
// reached are replayed silently.
class PositionTracker {
 public:
  PositionTracker() = default;
  explicit PositionTracker(BinlogPosition start) : pos_(std::move(start)) {}

  // Position after the last event seen.
  const BinlogPosition& position() const { return pos_; }
  bool in_group() const { return in_group_; }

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
  void EndGroup() { in_group_ = false; }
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
  BinlogPosition replay_until_;  // empty file: no replay
};

}  // namespace binlog
