// The event side of the binlog client, apart from the transport: takes whole
// events in stream order, keeps the position, table maps and the last known
// layout of each table, decodes the rows of watched tables (text in UTF-8)
// and calls the handler. Fed by the
// replication connection in production and by byte sequences in tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/binlog/event.h"
#include "lib/binlog/handler.h"
#include "lib/binlog/position.h"
#include "lib/binlog/rows.h"
#include "lib/binlog/schema.h"
#include "lib/util/charset.h"
#include "lib/util/error.h"
#include "lib/util/logger.h"

namespace binlog {

// Where column names and signedness come from (the server, or a fake).
class ColumnSource {
 public:
  virtual ~ColumnSource() = default;
  // The columns of `schema`.`table`, or nullopt when it does not exist. A
  // failure of kind kLinkLost means the connection broke (worth a
  // reconnect); any other kind stops the stream.
  virtual util::Result<std::optional<TableInfo>> Columns(const std::string& schema,
                                                         const std::string& table) = 0;
  // Fills `out` with character set names by collation id; asked once per
  // stream when a table map names collations; fails as Columns does. None
  // known by default.
  virtual util::Status Collations(CollationMap& out) {
    (void)out;
    return {};
  }
};

// What the stream needs beyond the watch filter.
struct StreamOptions {
  // Whether a "schema.table" key is one the handler deals with; checked
  // beside the watch filter, before any look-up. Null: every table.
  std::function<bool(std::string_view key)> handles;
  util::Logger* log = nullptr;  // layout mismatches, statement-format writes; may be null
  // Called when a row event past RowsDecoder::kKeepBytes is decoded, before
  // the handler sees its rows; the event's bytes are not read after it, so
  // whoever holds them may free them (the replication connection's packet
  // buffer). Null: nothing to call.
  std::function<void()> release_input;
  // The events' bytes are the stream's to discard: read once, then freed.
  // Decoding a long value may then give back the pages it came from.
  bool input_disposable = false;
};

class EventStream {
 public:
  // `filter`, `columns`, `handler` and the logger must outlive the stream.
  EventStream(const TableFilter& filter, ColumnSource& columns, BinlogEventHandler& handler,
              StreamOptions options = {});
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Starts over at `pos`, outside any transaction. With `row_events_done`
  // > 0, `pos` is where a transaction group begins whose first that many
  // row events were handled before (by an earlier run): they are passed
  // over silently, the rest of the group is handed on.
  void Start(BinlogPosition pos, uint64_t row_events_done = 0);

  // A new connection begins: table ids are forgotten, and until its
  // FORMAT_DESCRIPTION arrives events are checked with `checksum`.
  void NewConnection(ChecksumAlg checksum);

  // Handles one whole event (header to checksum). Errors name the binlog file
  // and position, and the table where one is involved. Their kind: kBadData
  // for wire data that cannot be read, kLinkLost when a column look-up lost
  // its connection (the stream should reconnect, not stop), the look-up's
  // kind when the server refused it; a handler's failure is never kLinkLost.
  util::Status Handle(ByteSpan event);

  // Position after the last event handled.
  const BinlogPosition& position() const { return tracker_.position(); }

  // Where to reconnect after a broken link; see PositionTracker.
  BinlogPosition PrepareResume() { return tracker_.PrepareResume(); }

 private:
  struct CachedTable;
  struct TableState;

  util::Status Dispatch(const EventHeader& h, ByteSpan body, bool suppress, std::string& table);
  util::Status OnTableMap(ByteSpan body, uint8_t phl, bool suppress, std::string& table);
  util::Status OnRows(uint8_t type, ByteSpan body, uint8_t phl, bool suppress, std::string& table);
  util::Status OnQuery(ByteSpan body, uint8_t type, uint8_t phl, bool suppress);
  bool Watched(const std::string& key) const;
  // The layout of `map` (null when the table no longer exists and nothing
  // is known of it); `same` is the last known layout when the map fits it,
  // `known_id` whether it came with this table id before.
  util::Result<std::shared_ptr<CachedTable>> Resolve(const TableMap& map, const std::string& key,
                                                     const std::shared_ptr<CachedTable>& same,
                                                     bool known_id);
  util::Status AddCharsets(const TableMap& map, TableInfo& info);
  util::CharsetConverter* Converter(const std::string& charset, const std::string& key);
  void StatementWrite(std::string_view query, std::string_view schema);
  void Log(util::LogLevel level, std::string_view msg, std::initializer_list<util::LogField> f);
  util::Status GroupEnd(bool suppress);
  uint8_t PostHeaderLen(uint8_t type) const;

  const TableFilter& filter_;
  ColumnSource& columns_;
  BinlogEventHandler& handler_;
  StreamOptions options_;
  PositionTracker tracker_;
  FormatDescription format_;
  bool have_format_ = false;
  ChecksumAlg start_checksum_ = ChecksumAlg::kOff;
  std::unordered_map<uint64_t, TableState> tables_;                     // by table id
  std::unordered_map<std::string, std::shared_ptr<CachedTable>> cache_;  // by "schema.table"
  std::optional<CollationMap> collations_;  // read on first need
  // Converters by character set; null for the UTF-8 sets and those iconv lacks.
  std::unordered_map<std::string, std::unique_ptr<util::CharsetConverter>> converters_;
  // When a statement-format write to each table was last reported.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> statement_reported_;
  RowsDecoder decoder_;
  RowsEvent event_;
};

}  // namespace binlog
