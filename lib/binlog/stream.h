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
#include <span>
#include <string>
#include <unordered_map>

#include "lib/binlog/ddl.h"
#include "lib/binlog/event.h"
#include "lib/binlog/handler.h"
#include "lib/binlog/position.h"
#include "lib/binlog/rows.h"
#include "lib/binlog/schema.h"
#include "lib/binlog/schema_history.h"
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
  // The server's current binlog position (its head), to tell whether the
  // stream has read everything written so far; fails as Columns does. Not
  // known by default (kNotFound).
  virtual util::Result<BinlogPosition> Head() {
    return util::Fail(util::ErrorKind::kNotFound, "the server's binlog position is not known here");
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
  // Keeps the layouts that statements in the stream change, with their
  // positions, for later runs; null: kept in memory only. Must outlive the
  // stream.
  SchemaHistory* history = nullptr;
};

class EventStream {
 public:
  // `filter`, `columns`, `handler` and the logger must outlive the stream.
  EventStream(const TableFilter& filter, ColumnSource& columns, BinlogEventHandler& handler,
              StreamOptions options = {});
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Starts over at `point`, outside any transaction, with its GTID position
  // and server where known (see StreamPoint). With `point.row_events` > 0,
  // `point.pos` is where a transaction begins whose first that many row
  // events were handled before (by an earlier run): they are passed over
  // silently, the rest of the transaction is handed on; by position on the
  // same server, by the transaction's GTID (`point.group_gtid`) after a
  // resumption by GTID.
  void Start(StreamPoint point);

  // The tables whose layouts are known at the start position: rows of such
  // a table are decoded with its layout (names, signedness, character
  // sets) rather than with the server's current one, and the statements
  // that change it (ALTER, CREATE, DROP, RENAME TABLE) are followed from
  // there; unknown ones (null) are left to the look-up. Call after Start.
  void Seed(std::span<const LayoutRecord> layouts);
  // The server keeps table names in lower case (lower_case_table_names=1):
  // so are the names the statements write.
  void SetLowerCaseNames(bool lower) { lower_case_names_ = lower; }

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

  // The last transaction boundary: its position, the GTID position there
  // (each transaction's GTID applied as it ends; a GTID_LIST or
  // PREVIOUS_GTIDS event at a binlog's start fills in what was not known)
  // and the server.
  const StreamPoint& point() const { return point_; }

  // After a broken link: the stream goes back to the last boundary, and the
  // next connection resumes from there either way, arranging that what the
  // handler already received of the transaction it was in is not handed
  // over again: by position (PositionTracker's replay, for the same server),
  // or by GTID (ResumeByGtid). Returns the position to reconnect at.
  BinlogPosition PrepareResume();
  // The next connection is by GTID from point().gtid, on `server` (which may
  // be another one): positions restart with its first ROTATE, and the first
  // row events of the interrupted transaction, found again by its GTID, are
  // not handed over again.
  void ResumeByGtid(std::shared_ptr<const ServerIdentity> server);
  // Whether the next connection must be by GTID: since ResumeByGtid no
  // transaction boundary passed, so no position of the server is known.
  bool resumes_by_gtid() const { return by_gtid_; }
  // The stream's server is `server` from now on (the first connection of a
  // stream that did not know it).
  void SetServer(std::shared_ptr<const ServerIdentity> server) { point_.server = std::move(server); }

 private:
  struct CachedTable;
  struct TableState;

  util::Status Dispatch(const EventHeader& h, ByteSpan body, bool suppress, std::string& table);
  util::Status OnTableMap(ByteSpan body, uint8_t phl, bool suppress, std::string& table);
  util::Status OnRows(uint8_t type, ByteSpan body, uint8_t phl, bool suppress, std::string& table);
  util::Status OnQuery(ByteSpan body, uint8_t type, uint8_t phl, bool suppress);
  bool Watched(std::string_view key) const;
  // The layout of `map` (null when the table no longer exists and nothing
  // is known of it); `same` is the last known layout when the map fits it,
  // `known_id` whether it came with this table id before.
  // `known` is the layout the stream follows for the table, if any: used
  // when it fits the map, forgotten (with a warning) when it does not.
  util::Result<std::shared_ptr<CachedTable>> Resolve(const TableMap& map, const std::string& key,
                                                     const std::shared_ptr<CachedTable>& same,
                                                     bool known_id, LayoutPtr known);
  // `known`, whose text columns of a character set it could not tell
  // ("?") take the server's where the map names none.
  util::Result<LayoutPtr> WithCharsets(const TableMap& map, const std::string& key, LayoutPtr known);
  // Follows a statement's changes of table layouts (see TrackLayouts in
  // the .cpp); fails when the history cannot keep them or a look-up failed.
  util::Status TrackLayouts(const QueryEvent& q, std::string_view query);
  // Gives the watched tables of `changes` whose layout is unknown the
  // server's where it can tell them: the stream has read everything the
  // server wrote. A failed look-up tells nothing.
  void RereadWhereCurrent(std::vector<LayoutRecord>& changes);
  // Forgets the known layout of `key` and keeps that, from the current
  // position, in the history.
  util::Status Forget(const std::string& key);
  // Keeps `changes` as the layouts from the current position on.
  util::Status Keep(std::span<const LayoutRecord> changes);
  // After a resumption by GTID: the history starts over with the layouts
  // followed so far, from the server's first position.
  util::Status RekeyLayouts();
  // The history's answer as the stream's: never a lost link.
  static util::Status Kept(util::Status st);
  util::Status AddCharsets(const TableMap& map, TableInfo& info);
  util::CharsetConverter* Converter(const std::string& charset, const std::string& key);
  void StatementWrite(std::string_view query, std::string_view schema);
  void Log(util::LogLevel level, std::string_view msg, std::initializer_list<util::LogField> f);
  util::Status GroupEnd(bool suppress);
  // Starts the open transaction's state over: its GTID and ALTER part as
  // given (none by default), no replay, no changes counted.
  void ResetGroup(const Gtid& gtid = {}, GtidEvent::AlterPart alter = GtidEvent::AlterPart::kNone);
  util::Status OnGtid(const EventHeader& h, ByteSpan body, bool suppress);
  util::Status OnGtidList(const EventHeader& h, ByteSpan body);
  // The handler's OnSynced at the tracker's position.
  util::Status Synced();
  uint8_t PostHeaderLen(uint8_t type) const;

  const TableFilter& filter_;
  ColumnSource& columns_;
  BinlogEventHandler& handler_;
  StreamOptions options_;
  PositionTracker tracker_;
  StreamPoint point_;     // the last transaction boundary
  Gtid group_gtid_;       // the open transaction's
  // A resumption by GTID: the first `rows` row events of transaction `gtid`
  // were handed over already, with `changes` row changes of watched tables
  // in them where known. Another server may split the transaction's rows
  // into other row events: there the changes are what counts.
  struct GtidReplay {
    Gtid gtid;
    uint64_t rows = 0;
    std::optional<uint64_t> changes;
  };
  // Transactions interrupted by lost links and not met again yet (a
  // resumption by GTID may bring other domains' transactions first).
  std::vector<GtidReplay> replays_;
  uint64_t replaying_ = 0;  // row events of the open transaction still to pass silently
  // Of the open transaction: its watched row changes handed over before
  // and not met again yet (those the tracker passes over by position are
  // not met: they stay counted here), whether they are passed over by that
  // count rather than by row events, its watched row changes met so far,
  // and whether the changes handed over are known at all.
  uint64_t replay_changes_ = 0;
  bool by_changes_ = false;
  uint64_t group_changes_ = 0;
  bool changes_known_ = true;
  // The open group's part of a two-phase ALTER: a START or ROLLBACK ALTER's
  // statement leaves the layouts as they are.
  GtidEvent::AlterPart group_alter_ = GtidEvent::AlterPart::kNone;
  // The connection is by GTID: the server starts at the beginning of the
  // binlog that holds the position and passes over what it holds, so the
  // position its first ROTATE names is no place to resume from.
  bool by_gtid_ = false;
  FormatDescription format_;
  bool have_format_ = false;
  ChecksumAlg start_checksum_ = ChecksumAlg::kOff;
  std::unordered_map<uint64_t, TableState> tables_;                     // by table id
  std::unordered_map<std::string, std::shared_ptr<CachedTable>> cache_;  // by "schema.table"
  // The layouts followed through statements, by "schema.table": the
  // watched tables known at the start or created since, and where such a
  // table was renamed to.
  LayoutMap layouts_;
  bool lower_case_names_ = false;
  std::optional<CollationMap> collations_;  // read on first need
  // Converters by character set; null for the UTF-8 sets and those iconv lacks.
  std::unordered_map<std::string, std::unique_ptr<util::CharsetConverter>> converters_;
  // When a statement-format write to each table was last reported.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> statement_reported_;
  RowsDecoder decoder_;
  RowsEvent event_;
};

}  // namespace binlog
