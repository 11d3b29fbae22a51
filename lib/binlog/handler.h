// What the binlog client hands over: row events and the callbacks of the
// stream's other events.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "lib/binlog/position.h"
#include "lib/binlog/schema.h"
#include "lib/util/error.h"
#include "lib/util/value.h"

namespace binlog {

// One row event as the handler receives it.
struct RowsEvent {
  const TableInfo* table = nullptr;  // valid during the callback
  std::string_view action;           // "insert", "update" or "delete"
  std::vector<util::Row> rows;       // update: before, after, before, after...
  BinlogPosition pos;                // position after the event
  // Frees the values of `rows` past 1 MiB once the handler has read what it
  // needs of them, so that a very long text is not held through the
  // handler's own work; such values read as empty afterwards. Null when
  // nothing offers it.
  std::function<void()> release_rows;
};

// Receives the stream's events. All calls come from the thread in RunFrom,
// one at a time, in binlog order. An error from any callback stops the stream
// and RunFrom returns it.
class BinlogEventHandler {
 public:
  virtual ~BinlogEventHandler() = default;
  virtual util::Status OnRow(const RowsEvent& e) = 0;
  // The stream moved to `next` (a new binlog file).
  virtual util::Status OnRotate(const BinlogPosition& next) {
    (void)next;
    return {};
  }
  // A watched table's layout differs from the one seen before.
  virtual util::Status OnTableChanged(std::string_view schema, std::string_view table) {
    (void)schema, (void)table;
    return {};
  }
  // A statement other than BEGIN/COMMIT (DDL) ran in `schema`.
  virtual util::Status OnDDL(const BinlogPosition& next, std::string_view schema,
                             std::string_view query) {
    (void)next, (void)schema, (void)query;
    return {};
  }
  // A transaction committed (XID event).
  virtual util::Status OnXID(const BinlogPosition& next) {
    (void)next;
    return {};
  }
  // A transaction group began: "domain-server-seq" (MariaDB) or "uuid:seq".
  virtual util::Status OnGTID(std::string_view gtid) {
    (void)gtid;
    return {};
  }
  // Everything before `pos` has been handed over (end of a group or rotation).
  virtual util::Status OnPosSynced(const BinlogPosition& pos) {
    (void)pos;
    return {};
  }
};

}  // namespace binlog
