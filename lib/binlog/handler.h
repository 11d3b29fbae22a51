// What the binlog client hands over: row events and the callbacks of the
// stream's other events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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
  // The columns (indexes into table->columns) missing from at least one
  // image: the server wrote partial images (binlog_row_image MINIMAL or
  // NOBLOB), and they read as util::Absent without being NULL. Empty for
  // full images. Valid during the callback.
  std::span<const uint32_t> absent;
  // Inside a transaction group: where the group's first event begins (a
  // start there reads the group again, table maps included), and this
  // event's number among the group's row events (from 1; every row event
  // counts, of watched tables or not). Outside a group: null and 0.
  const BinlogPosition* group_start = nullptr;
  uint64_t group_row_event = 0;
  // The last transaction boundary before the event, valid during the
  // callback: the GTID position before the event's transaction and the
  // server; and that transaction's GTID (none where the server gave none).
  // With the two above, what a resumption inside the transaction needs on
  // another server.
  const StreamPoint* boundary = nullptr;
  Gtid group_gtid;
  // Inside a group: the row changes of watched tables (an update is one)
  // in its row events up to this one's, those handed over before a
  // resumption included; none where not known (a start inside the group
  // from a checkpoint that did not keep them). What StreamPoint::row_changes
  // holds for a point after this event.
  std::optional<uint64_t> group_changes;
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
  // The same, with the GTID position there and the server (valid during the
  // callback): what a resumption from this point needs. By default it is
  // OnPosSynced.
  virtual util::Status OnSynced(const StreamPoint& point) { return OnPosSynced(point.pos); }
};

// Watches the replication link itself rather than the events' contents, for
// health checks and metrics. All calls come from the thread in RunFrom; each
// must return quickly and cannot fail.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  // The dump connection is open and streams from `from`.
  virtual void OnAttached(const BinlogPosition& from) = 0;
  // The dump connection ended; `reason` is the error, or "stopped" after Close.
  virtual void OnDetached(std::string_view reason) = 0;
  // An event (not a heartbeat) was handled; `pos` is the position after it.
  // `timestamp` is when the primary wrote it (Unix seconds), or 0 for events
  // whose time says nothing about how far behind the stream is (the format
  // description and rotations the server sends on connecting).
  virtual void OnEvent(uint32_t timestamp, const BinlogPosition& pos) = 0;
  // The primary sent a heartbeat: it has nothing newer to send.
  virtual void OnHeartbeat() = 0;
  // The replication connection found `server` behind the address, at every
  // attach; `changed` when it is not the one the stream came from (the
  // stream follows it by GTID from `gtid`).
  virtual void OnServer(const ServerIdentity& server, bool changed, const GtidPosition& gtid) {
    (void)server, (void)changed, (void)gtid;
  }
};

}  // namespace binlog
