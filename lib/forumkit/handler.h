// The forum adapter contract: row events in, change records out.
#pragma once

#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "lib/forumkit/record.h"
#include "lib/util/error.h"
#include "lib/util/value.h"

namespace forumkit {

// One implementation per forum layout. Called from the row pipeline's single
// thread, one event at a time.
class ForumEventHandler {
 public:
  virtual ~ForumEventHandler() = default;

  // The change records of one row event, in the order of the rows they came
  // from; empty when `table` (schema "." table, compared byte for byte) is not
  // one the adapter watches or `action` is not "insert", "update" or "delete".
  // For "update", `rows` holds before/after image pairs. An event the adapter
  // watches but cannot read (no rows, a row shorter than the positions it
  // reads, a value of another kind) is an error naming what is wrong; the
  // pipeline skips such an event.
  virtual util::Result<std::vector<HandledResp>> Analysis(std::string_view table, std::string_view action,
                                            std::span<const util::Row> rows) = 0;

  // Whether row events of `table` (schema "." table) can give records: the
  // binlog client skips every other table before it looks up or decodes
  // anything. Thread-safe; called for each new table map.
  virtual bool Handles(std::string_view table) const = 0;

  // Completes `record` in place before it is sent: may fill Data and
  // PrimaryId, change Action, or clear Replicate to stop the send (the row
  // is not there, or not to be sent). Fails when a read failed (server gone,
  // timeout, bad query); the record is then not sent. `stop` cuts short the
  // waits for a row that is not visible yet.
  virtual util::Status LoadRowData(HandledResp& record, std::stop_token stop) = 0;
};

}  // namespace forumkit
