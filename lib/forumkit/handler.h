// The forum adapter contract: row events in, change records out.
#pragma once

#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/forumkit/record.h"
#include "lib/util/error.h"
#include "lib/util/value.h"

namespace forumkit {

// A table an adapter reads row events of, and the columns its rules read.
struct WatchedTable {
  std::string table;                      // "schema.table"
  std::vector<std::string_view> columns;  // column names, valid while the adapter lives
};

// One implementation per forum layout. Called from the row pipeline's single
// thread, one event at a time.
class ForumEventHandler {
 public:
  virtual ~ForumEventHandler() = default;

  // The change records of one row event, one per row (per before/after pair
  // for "update", `rows` holding the images in pairs), in row order; empty
  // when `table` (schema "." table, compared byte for byte) is not one the
  // adapter watches or `action` is not "insert", "update" or "delete".
  // `columns` names the columns of the row images in order; when empty, the
  // images follow the forum software's own table layout. `charsets` names
  // their character sets ("" for a column without one; empty when not
  // known), which tell how text the completion reads back compares with the
  // images' (HandledResp::Check). An event the adapter
  // watches but cannot read is an error naming what is wrong, of kind
  // kBadData when the table lacks a column the adapter reads or the column
  // holds another kind of value (no longer an integer, no longer text); the
  // pipeline skips such an event.
  virtual util::Result<std::vector<HandledResp>> Analysis(std::string_view table, std::string_view action,
                                                          std::span<const std::string> columns,
                                                          std::span<const std::string> charsets,
                                                          std::span<const util::Row> rows) = 0;

  // Whether row events of `table` (schema "." table) can give records: the
  // binlog client skips every other table before it looks up or decodes
  // anything. Thread-safe; called for each new table map.
  virtual bool Handles(std::string_view table) const = 0;

  // The tables whose row events give records, with the columns read from
  // them: what the server must have for the adapter to see every change.
  // Empty for an adapter that cannot say.
  virtual std::vector<WatchedTable> Watched() const { return {}; }

  // The columns the adapter's rules read from row images of `table` (one it
  // Handles): the row pipeline skips an event whose images lack one of them
  // (binlog_row_image MINIMAL or NOBLOB) rather than read it as NULL. Empty
  // when the adapter reads none or cannot say. By default, `table`'s entry
  // in Watched.
  virtual std::vector<std::string_view> ColumnsRead(std::string_view table) const {
    for (WatchedTable& t : Watched()) {
      if (t.table == table) return std::move(t.columns);
    }
    return {};
  }

  // Completes `record` in place before it is sent: may fill Data and
  // PrimaryId, change Action, or clear Replicate to stop the send (the row
  // is not there, or not to be sent). Never gives a state older than the
  // record's own change: a row read back that does not show it yet (an
  // insert's row missing, an update's columns as they were before; see
  // VisibleRowReader) is read again after short pauses, unless the record
  // is Committed (made from a row read as committed: a row missing then
  // was deleted since). Fails when a read
  // failed (server gone, timeout, bad query), leaving the record as it was;
  // the record is then not sent.
  // `stop` cuts short the waits for a row that is not visible yet. Thread-safe: records of
  // several events are completed at once, while Analysis reads the next
  // ones, so whatever LoadRowData needs from Analysis travels in the record
  // (HandledResp::Note), never in the adapter.
  virtual util::Status LoadRowData(HandledResp& record, std::stop_token stop) = 0;

  // How many records LoadRowDataBatch completed, from the front, and the
  // read that failed when that is fewer than it was given.
  struct Completed {
    size_t count = 0;
    util::Status failure;
  };
  // Completes each of `records` (marked, made from rows read as committed:
  // ResyncRecords) as LoadRowData would, giving the same documents, but may
  // read the rows of many records in one query per table, and then waits
  // for no row: one that is missing was deleted since it was read. Stops at
  // the first read that fails: the records from there on are left as they
  // were (to be completed one at a time). Thread-safe like LoadRowData. By
  // default, LoadRowData on each in turn.
  virtual Completed LoadRowDataBatch(std::span<HandledResp> records, std::stop_token stop) {
    Completed done;
    for (HandledResp& r : records) {
      done.failure = LoadRowData(r, stop);
      if (!done.failure) return done;
      ++done.count;
    }
    return done;
  }
};

}  // namespace forumkit
