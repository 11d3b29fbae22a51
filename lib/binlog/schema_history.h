// Where the stream keeps the table layouts it knows, with the binlog
// position from which each holds, so that a later run that starts behind
// the server (from a checkpoint) reads rows written before an ALTER with
// their own layout. The binlog client only uses this interface; keeping the
// records (a file, a database) is its implementer's business.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "lib/binlog/ddl.h"
#include "lib/binlog/position.h"
#include "lib/util/error.h"

namespace binlog {

// One table's layout from a position on.
struct LayoutRecord {
  std::string table;  // "schema.table"
  LayoutPtr layout;   // null: not known from there on (looked up at the server when needed)
};

// Called from the binlog client's thread only (RunFrom, and the
// PrepareLayouts calls before it).
class SchemaHistory {
 public:
  virtual ~SchemaHistory() = default;

  // Each table's latest record at or before `pos` (unknown ones included,
  // with a null layout); tables without one are left out.
  virtual std::vector<LayoutRecord> LayoutsAt(const BinlogPosition& pos) const = 0;

  // The records made at exactly `pos`: a statement that ends there, read
  // by an earlier run (which may have known more, having been current).
  virtual std::vector<LayoutRecord> RecordedAt(const BinlogPosition& pos) const = 0;

  // Keeps `records` as the layouts from `pos` on (replacing records of the
  // same tables at `pos`). Kept for good before it returns: a failure stops
  // the stream, as a later run could otherwise misread rows.
  virtual util::Status Record(const BinlogPosition& pos, std::span<const LayoutRecord> records) = 0;

  // Forgets every record and keeps `records` from `pos` on: a run that
  // starts at the server's head owes nothing to earlier ones.
  virtual util::Status Restart(const BinlogPosition& pos, std::span<const LayoutRecord> records) = 0;
};

}  // namespace binlog
