/*
 * Follows a server's binlog as a replica and turns its events into handler callbacks. Run calls
 * Stream for one connection at a time; Stream passes each fetched event to HandleEvent, which
 * moves the tracker and dispatches to OnTableMap, OnRows, OnQuery or GroupEnd. A lost connection
 * makes Run wait and resume from the tracker's position, while a fatal error ends it. A second
 * connection, guarded by its own mutex, serves SQL look-ups for column names and the master
 * position. Close is meant for another thread: it raises a flag, wakes the wait and shuts the
 * sockets down.
 */
#include "lib/mysql/binlog_client.h"

#include <mysql.h>
#include <mariadb_rpl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "lib/mysql/binlog_event.h"
#include "lib/mysql/binlog_rows.h"
#include "lib/mysql/binlog_table_map.h"

namespace mysql {
namespace {

struct RplCloser {
  void operator()(MARIADB_RPL* r) const { mariadb_rpl_close(r); }
};
struct RplEventFree {
  void operator()(MARIADB_RPL_EVENT* e) const { mariadb_free_rpl_event(e); }
};
using RplHandle = std::unique_ptr<MARIADB_RPL, RplCloser>;
using RplEvent = std::unique_ptr<MARIADB_RPL_EVENT, RplEventFree>;

// Default post-header lengths when a FORMAT_DESCRIPTION gives none.
constexpr uint8_t kRowsV1PostHeader = 8;
constexpr uint8_t kRowsV2PostHeader = 10;
constexpr uint8_t kTableMapPostHeader = 8;
constexpr uint8_t kQueryPostHeader = 13;

// Fallback by event type, used when no format description has arrived or it gives no length for
// the type. Version 2 row events carry two more bytes than version 1, so a wrong choice would
// shift everything read after the header.
uint8_t DefaultPostHeader(uint8_t type) {
  switch (type) {
    case kTableMapEvent: return kTableMapPostHeader;
    case kQueryEvent:
    case kQueryCompressedEvent: return kQueryPostHeader;
    case kWriteRowsV2:
    case kUpdateRowsV2:
    case kDeleteRowsV2:
    case kWriteRowsCompressedV2:
    case kUpdateRowsCompressedV2:
    case kDeleteRowsCompressedV2: return kRowsV2PostHeader;
    default: return kRowsV1PostHeader;
  }
}

// Column names and codecs of one watched table, shared by the table ids
// that map to it.
struct CachedTable {
  TableInfo info;
  std::vector<uint8_t> types;
  std::vector<uint16_t> meta;
  // Built from one particular types and meta pair, so the three are replaced together and not
  // edited in place.
  std::vector<ColumnCodec> codecs;
  // Set after a statement that may be DDL. The next TABLE_MAP for the table then reads the columns
  // again even if types and meta still match.
  bool stale = false;
};

// What a table id currently maps to.
struct TableState {
  std::vector<uint8_t> raw;  // the TABLE_MAP body, to skip re-parsing an unchanged map
  std::string key;           // "schema.table"
  bool pass = false;
  bool dropped = false;
  // Shared with the cache. An id keeps the table it was mapped to even after the cache entry is
  // replaced, so its codecs stay alive. Null when the table is filtered out or dropped.
  std::shared_ptr<CachedTable> table;
};

// Decides what Run does next: kClosed returns success, kLost reconnects after a delay, kFatal
// returns the error to the caller.
enum class StreamOutcome { kClosed, kLost, kFatal };

struct StreamEnd {
  StreamOutcome outcome;
  util::Error error;
};

}  // namespace

// Splits at the last colon, so "[::1]:3306" gives host "::1" and port 3306. host and port are
// written only after every check has passed, so a failure leaves both as they were.
util::Status ParseHostPort(std::string_view addr, std::string& host, uint16_t& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return util::Fail("address \"" + std::string(addr) + "\" is not host:port");
  }
  std::string_view p = addr.substr(colon + 1);
  unsigned value = 0;
  auto res = std::from_chars(p.data(), p.data() + p.size(), value);
  // The end pointer check refuses trailing characters such as "3306x"; the range check refuses 0
  // and numbers like 70000, which fit in unsigned but not in a port.
  if (p.empty() || res.ec != std::errc() || res.ptr != p.data() + p.size() || value == 0 ||
      value > 65535) {
    return util::Fail("address \"" + std::string(addr) + "\" is not host:port");
  }
  host.assign(addr.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = static_cast<uint16_t>(value);
  return {};
}

struct BinlogClient::Impl {
  BinlogSettings s;
  ConnectOptions conn_opts;
  TableFilter filter;
  BinlogEventHandler* handler = nullptr;

  std::mutex meta_mu;  // guards meta
  MysqlConn meta;      // SQL look-ups: master position, column lists

  // Read without a lock by the streaming thread, but set under sleep_mu so that the reconnect wait
  // can't miss it.
  std::atomic<bool> closing{false};
  std::mutex sleep_mu;
  std::condition_variable sleep_cv;
  std::mutex fd_mu;  // guards the sockets Close() shuts down
  // Minus one means no socket. A slot is cleared before its descriptor is closed, so Close never
  // shuts down a number the system has since given to something else.
  int stream_fd = -1;
  int meta_fd = -1;

  // Stream state, touched only by the thread in RunFrom.
  PositionTracker tracker;
  FormatDescription format;
  bool have_format = false;
  // Applies to events that come before the stream's format description, which then names the
  // algorithm itself.
  ChecksumAlg start_checksum = ChecksumAlg::kOff;
  std::unordered_map<uint64_t, TableState> tables;
  // Keyed by "schema.table" and kept across rotations and reconnects, so a new table id for an
  // unchanged table needs no SQL. An entry can be null after a failed look-up.
  std::unordered_map<std::string, std::shared_ptr<CachedTable>> cache;
  RowsDecoder decoder;
  // One object reused for all row events, so the rows given to the handler are overwritten by the
  // next row event.
  RowsEvent event;
  bool meta_lost = false;  // the last look-up failed because the connection broke
  bool down = false;       // a loss was logged and recovery not yet

  void SetFd(int& slot, int fd) {
    std::lock_guard lock(fd_mu);
    slot = fd;
  }

  void Log(util::LogLevel level, std::string_view msg, std::initializer_list<util::LogField> f) {
    if (s.log) s.log->Log(level, msg, f);
  }

  // Ensures the look-up connection. REQUIRES: meta_mu held.
  util::Status EnsureMeta() {
    if (meta) return {};
    auto c = Connect(conn_opts);
    if (!c) return util::Fail(c.error());
    meta = std::move(*c);
    SetFd(meta_fd, static_cast<int>(mysql_get_socket(meta.get())));
    return {};
  }
  // Drops the look-up connection after a connection error. REQUIRES: meta_mu held.
  void DropMeta() {
    // The slot is cleared first, because reset closes the descriptor and its number may be reused
    // at once.
    SetFd(meta_fd, -1);
    meta.reset();
  }

  util::Result<BinlogPosition> MasterPosition() {
    std::lock_guard lock(meta_mu);
    if (auto st = EnsureMeta(); !st) return util::Fail(st.error().Context("master position"));
    auto rows = Query(meta.get(), "SHOW MASTER STATUS");
    // A refused statement leaves the connection usable, so the other spelling is worth a try;
    // after a broken connection it would only fail again.
    if (!rows && !IsConnectionError(mysql_errno(meta.get()))) {
      rows = Query(meta.get(), "SHOW BINARY LOG STATUS");  // MySQL 8.4 dropped the old spelling
    }
    if (!rows) {
      if (IsConnectionError(mysql_errno(meta.get()))) DropMeta();
      return util::Fail(rows.error().Context("master position"));
    }
    if (rows->empty() || (*rows)[0].size() < 2 || !(*rows)[0][0] || !(*rows)[0][1]) {
      return util::Fail("master position: binary logging is off on the server");
    }
    BinlogPosition pos;
    pos.file = *(*rows)[0][0];
    pos.offset = std::stoull(*(*rows)[0][1]);
    return pos;
  }

  // An empty optional means the table does not exist. meta_lost tells Stream that a failure came
  // from the connection, so the event is retried after a reconnect and not reported as fatal.
  util::Result<std::optional<TableInfo>> LoadInfo(const std::string& schema,
                                                  const std::string& table) {
    std::lock_guard lock(meta_mu);
    if (auto st = EnsureMeta(); !st) {
      meta_lost = true;
      return util::Fail(st.error());
    }
    auto info = LoadTableInfo(meta.get(), schema, table);
    if (!info && IsConnectionError(mysql_errno(meta.get()))) {
      meta_lost = true;
      DropMeta();
    }
    return info;
  }

  util::Status Callback(util::Status st) {
    if (!st) return util::Fail(st.error().Context("event handler"));
    return {};
  }

  // Binds a table id to its columns and codecs for the row events that follow. Work is skipped in
  // two stages: an identical body returns at once, and a new id for a known table reuses the cache
  // entry. Under suppress the binding is still made, since later events may need it, and only the
  // callback is left out.
  util::Status OnTableMap(ByteSpan body, uint8_t phl, bool suppress) {
    ByteReader r(body);
    uint64_t id = ReadTableId(r, phl);
    if (!r.ok()) return util::Fail("truncated TABLE_MAP event");
    TableState& st = tables[id];
    if (st.raw.size() == body.size() && std::equal(st.raw.begin(), st.raw.end(), body.begin())) {
      return {};
    }
    // Wiped before parsing, so a failure can't leave the id tied to the codecs of its previous
    // table.
    st = TableState{};
    auto map = ParseTableMap(body, phl);
    if (!map) return util::Fail(map.error());
    st.key = map->schema + "." + map->table;
    st.pass = filter.Pass(st.key);
    if (st.pass) {
      std::shared_ptr<CachedTable>& cached = cache[st.key];
      bool fresh = cached && !cached->stale && cached->types == map->types && cached->meta == map->meta;
      if (!fresh) {
        auto info = LoadInfo(map->schema, map->table);
        if (!info) return util::Fail(info.error().Context("read columns of " + st.key));
        if (!*info) {
          cache.erase(st.key);
          // The body is remembered too, so repeats of this map cost no further look-up until the
          // table ids are cleared.
          st.dropped = true;  // dropped since: its rows are skipped
          st.raw.assign(body.begin(), body.end());
          return {};
        }
        // Names are paired with binlog values by index, so differing counts would put values under
        // the wrong columns.
        if ((*info)->columns.size() != map->types.size()) {
          return util::Fail("table " + st.key + " has " + std::to_string((*info)->columns.size()) +
                            " columns on the server but " + std::to_string(map->types.size()) +
                            " in the binlog");
        }
        auto codecs = MakeColumnCodecs(*map, (*info)->unsigned_);
        if (!codecs) return util::Fail(codecs.error());
        // A first sighting is no change, and neither is a reload that finds the same layout.
        // Renaming an INT column refreshes the names silently, while turning INT into BIGINT
        // changes types and is reported.
        bool changed = cached && (cached->types != map->types || cached->meta != map->meta);
        auto next = std::make_shared<CachedTable>();
        next->info = std::move(**info);
        next->types = map->types;
        next->meta = map->meta;
        next->codecs = std::move(*codecs);
        // The cache is updated before the callback. Ids that hold the former table keep their own
        // reference to it.
        cached = std::move(next);
        if (changed && !suppress) {
          if (auto cb = Callback(handler->OnTableChanged(map->schema, map->table)); !cb) return cb;
        }
      }
      st.table = cached;
    }
    // Stored last, so only a completely built state can match in the shortcut above.
    st.raw.assign(body.begin(), body.end());
    return {};
  }

  // Decodes a row event with the codecs its table id was bound to. table_key is set before
  // decoding so that HandleEvent can name the table in an error; it stays null when the id itself
  // is unreadable or unknown.
  util::Status OnRows(uint8_t type, ByteSpan body, uint8_t phl, bool suppress,
                      const std::string** table_key) {
    auto id = RowsTableId(type, body, phl);
    if (!id) return util::Fail(id.error());
    auto it = tables.find(*id);
    if (it == tables.end()) {
      return util::Fail("row event for table id " + std::to_string(*id) + " without a table map");
    }
    const TableState& st = it->second;
    *table_key = &st.key;
    // Must come before the decode: filtered and dropped tables have no codecs, and st.table is
    // null for them.
    if (!st.pass || st.dropped || suppress) return {};
    if (auto d = decoder.Decode(type, body, phl, st.table->codecs, event.rows); !d) return d;
    event.table = &st.table->info;
    event.action = RowsAction(type);
    event.pos.file = tracker.position().file;
    event.pos.offset = tracker.position().offset;
    return Callback(handler->OnRow(event));
  }

  // Closes the group in the tracker first, so the position given to OnPosSynced is the one after
  // the group. Suppressed groups are closed without a report.
  util::Status GroupEnd(bool suppress) {
    tracker.EndGroup();
    if (suppress) return {};
    return Callback(handler->OnPosSynced(tracker.position()));
  }

  // Sorts statements into three kinds: BEGIN opens a group or confirms the open one, an end
  // statement closes it, and the rest is treated as possible DDL.
  util::Status OnQuery(ByteSpan body, uint8_t type, uint8_t phl, bool suppress) {
    auto q = ParseQuery(body, phl);
    if (!q) return util::Fail(q.error());
    std::string text;
    std::string_view query = q->query;
    if (type == kQueryCompressedEvent) {
      auto plain = decoder.Inflate(AsBytes(q->query));
      if (!plain) return util::Fail(plain.error());
      // query is a view, so the inflated text is copied into a local that lives as long as the
      // view is used.
      text.assign(AsText(*plain));
      query = text;
    }
    if (IsBeginQuery(query)) {
      // After a GTID event the group is already open and BEGIN only marks it; without one, BEGIN
      // opens the group itself.
      if (tracker.in_group()) tracker.SawBegin();
      else tracker.BeginGroup(true);
      return {};
    }
    if (IsEndQuery(query)) return GroupEnd(suppress);
    // Any other statement may be DDL (also inside a group, as CREATE TABLE
    // ... SELECT is): column lists and table ids may have changed.
    for (auto& [key, cached] : cache) {
      if (cached) cached->stale = true;
    }
    // Needed along with the stale marks: an unchanged TABLE_MAP body would otherwise return early
    // in OnTableMap and never look at the cache.
    tables.clear();
    if (!suppress) {
      if (auto cb = Callback(handler->OnDDL(tracker.position(), q->schema, query)); !cb) return cb;
    }
    // Inside a transaction the commit ends the group later. A statement standing alone is its own
    // group and ends here.
    if (tracker.awaits_commit()) return {};
    return GroupEnd(suppress);
  }

  static ByteSpan AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  // Handles one whole event (header to checksum).
  util::Status HandleEvent(ByteSpan ev) {
    auto h = ParseEventHeader(ev);
    if (!h) return util::Fail(h.error());
    if (h->type == kHeartbeatEvent) return {};
    // Taken before EventBody because this event itself defines the checksum and header lengths
    // used to cut up the ones after it.
    if (h->type == kFormatDescriptionEvent) {
      auto fd = ParseFormatDescription(ev);
      if (!fd) return util::Fail(fd.error());
      format = std::move(*fd);
      have_format = true;
      tracker.Advance(*h);
      return {};
    }
    auto body = EventBody(ev, have_format ? format.checksum : start_checksum);
    if (!body) return util::Fail(body.error());
    // When true, the handler is not called for this event, but table maps, groups and the position
    // are still kept up to date.
    bool suppress = tracker.Advance(*h);
    uint8_t phl = have_format ? format.PostHeaderLen(h->type, DefaultPostHeader(h->type))
                              : DefaultPostHeader(h->type);
    switch (h->type) {
      case kRotateEvent: {
        auto rot = ParseRotate(*body);
        if (!rot) return util::Fail(rot.error());
        // A rotate event may name the file already being read, as the server sends one when a dump
        // starts. That is no new file, so the handler hears nothing.
        bool new_file = rot->next_file != tracker.position().file;
        tracker.Rotate(rot->next_file, rot->position);
        // Table ids are announced again before their rows. The cache survives, so this costs a
        // parse but no SQL.
        tables.clear();
        if (new_file && !suppress) {
          if (auto cb = Callback(handler->OnRotate(tracker.position())); !cb) return cb;
          return Callback(handler->OnPosSynced(tracker.position()));
        }
        return {};
      }
      case kTableMapEvent:
        return OnTableMap(*body, phl, suppress);
      case kQueryEvent:
      case kQueryCompressedEvent:
        return OnQuery(*body, h->type, phl, suppress);
      case kXidEvent:
      case kXaPrepareEvent:
        // An XA prepare closes the group as well, but does not count as a commit for OnXID.
        if (!suppress && h->type == kXidEvent) {
          if (auto cb = Callback(handler->OnXID(tracker.position())); !cb) return cb;
        }
        return GroupEnd(suppress);
      case kMariaGtidEvent:
      case kMysqlGtidEvent:
      case kMysqlAnonymousGtidEvent: {
        auto g = h->type == kMariaGtidEvent ? ParseMariaGtid(*body, h->server_id)
                                            : ParseMysqlGtid(*body);
        if (!g) return util::Fail(g.error());
        // MariaDB's GTID event stands in for BEGIN, so a group that is not standalone awaits its
        // commit from here. MySQL's event does not settle it; false is passed and a following
        // BEGIN calls SawBegin.
        tracker.BeginGroup(h->type == kMariaGtidEvent && !g->standalone);
        if (suppress) return {};
        return Callback(handler->OnGTID(g->text));
      }
      case kPartialUpdateRowsEvent:
        return util::Fail("partial JSON updates (binlog_row_value_options=PARTIAL_JSON) are not supported");
      case kTransactionPayloadEvent:
        return util::Fail("compressed transactions (binlog_transaction_compression) are not supported");
      default:
        break;
    }
    if (IsRowsEvent(h->type)) {
      const std::string* key = nullptr;
      auto st = OnRows(h->type, *body, phl, suppress, &key);
      if (!st && key) return util::Fail(st.error().Context("table " + *key));
      return st;
    }
    return {};  // other events carry nothing the handler needs
  }

  // Prefixes the error with where the event starts. The header holds its end position and size, so
  // an end of 1200 and a size of 200 give 1000. When the header is short or has no end position,
  // the tracker's offset is used.
  util::Error EventError(ByteSpan ev, const util::Error& e) {
    uint64_t start = tracker.position().offset;
    if (ev.size() >= kEventHeaderSize) {
      uint32_t size = static_cast<uint32_t>(LoadLE(ev.data() + 9, 4));
      uint32_t log_pos = static_cast<uint32_t>(LoadLE(ev.data() + 13, 4));
      if (log_pos >= size && log_pos != 0) start = log_pos - size;
    }
    return e.Context("binlog " + tracker.position().file + ":" + std::to_string(start));
  }

  StreamEnd Lost(MYSQL* conn, std::string_view what) {
    if (closing) return {StreamOutcome::kClosed, {}};
    return {StreamOutcome::kLost, util::Error(std::string(what) + ": " + mysql_error(conn))};
  }

  // Classifies a failed request on `conn`: connection trouble is a loss, a
  // refusal by the server is fatal.
  StreamEnd Failed(MYSQL* conn, std::string_view what) {
    if (closing) return {StreamOutcome::kClosed, {}};
    unsigned err = mysql_errno(conn);
    // An error number of 0 means the stream ended without a server error, which also counts as a
    // loss.
    if (err == 0 || IsConnectionError(err)) return Lost(conn, what);
    return {StreamOutcome::kFatal, util::Error(std::string(what) + ": " + mysql_error(conn))};
  }

  // Runs one connection from set-up to its end. The session variables must be set before the dump
  // is opened, since the server reads them when it starts sending. Any failure to connect counts
  // as a loss, so Run tries again.
  StreamEnd Stream(const BinlogPosition& from) {
    auto c = Connect(conn_opts);
    if (!c) return {closing ? StreamOutcome::kClosed : StreamOutcome::kLost, c.error()};
    MysqlConn conn = std::move(*c);
    MYSQL* m = conn.get();
    SetFd(stream_fd, static_cast<int>(mysql_get_socket(m)));
    // Declared after conn and so destroyed before it: the slot is cleared while the descriptor is
    // still open.
    struct FdReset {
      Impl* self;
      ~FdReset() { self->SetFd(self->stream_fd, -1); }
    } fd_reset{this};
    // Catches a Close that ran before the socket was recorded and so had nothing to shut down.
    if (closing) return {StreamOutcome::kClosed, {}};

    // Checksums: ask for the server's own algorithm and verify it ourselves.
    // Heartbeats keep an idle link within the read time-out.
    std::string setup =
        "SET @master_binlog_checksum = @@global.binlog_checksum, "
        "@source_binlog_checksum = @@global.binlog_checksum, "
        "@mariadb_slave_capability = 4, "
        "@master_heartbeat_period = " +
        std::to_string(std::chrono::nanoseconds(s.heartbeat_period).count()) +
        ", @source_heartbeat_period = " +
        std::to_string(std::chrono::nanoseconds(s.heartbeat_period).count());
    if (auto r = Query(m, setup); !r) return Failed(m, "replication setup");
    auto alg = Query(m, "SELECT @@global.binlog_checksum");
    if (!alg) return Failed(m, "replication setup");
    start_checksum = (!alg->empty() && (*alg)[0][0] == "CRC32") ? ChecksumAlg::kCrc32 : ChecksumAlg::kOff;

    // Semi-sync is announced only when the primary has it on, because from
    // then on every packet carries the two-byte semi-sync header.
    bool semi_sync = false;
    if (s.semi_sync) {
      auto vars = Query(m,
                        "SHOW GLOBAL VARIABLES WHERE Variable_name IN "
                        "('rpl_semi_sync_master_enabled', 'rpl_semi_sync_source_enabled')");
      if (!vars) return Failed(m, "replication setup");
      for (const TextRow& row : *vars) semi_sync |= row.size() > 1 && row[1] == "ON";
      if (semi_sync) {
        if (auto r = Query(m, "SET @rpl_semi_sync_slave = 1, @rpl_semi_sync_replica = 1"); !r) {
          return Failed(m, "replication setup");
        }
      }
    }

    RplHandle rpl(mariadb_rpl_init(m));
    if (!rpl) return Failed(m, "replication init");
    char host[256] = "forumsync";
    // One byte less than the zero-filled array is offered, so a cut-off name is still terminated.
    gethostname(host, sizeof host - 1);
    // The option call is variadic, so each value must have exactly the type the library reads; the
    // casts and suffixes are needed.
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_FILENAME, from.file.c_str(), from.file.size());
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_START, static_cast<unsigned long>(from.offset));
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_SERVER_ID, static_cast<unsigned>(s.server_id));
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_FLAGS, 0u);
    // With a host set, mariadb_rpl_open registers us (COM_REGISTER_SLAVE).
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_HOST, host);
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_PORT, 0u);
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_SEMI_SYNC, semi_sync ? 1u : 0u);
    if (mariadb_rpl_open(rpl.get()) != 0) return Failed(m, "binlog dump from " + ToString(from));

    // A new stream sends its own format description, and ids from the last one may now mean other
    // tables.
    have_format = false;
    tables.clear();
    RplEvent ev;
    bool restored = !down;
    while (!closing) {
      // release hands the previous event back to the library for reuse, so ev must not own it
      // during the call.
      MARIADB_RPL_EVENT* got = mariadb_rpl_fetch(rpl.get(), ev.release());
      ev.reset(got);
      if (!got) return Failed(m, "binlog stream");
      if (got->raw_data == nullptr || got->raw_data_ofs > got->raw_data_size) {
        return {StreamOutcome::kFatal, util::Error("binlog stream: event without raw data")};
      }
      ByteSpan raw(got->raw_data + got->raw_data_ofs, got->raw_data_size - got->raw_data_ofs);
      meta_lost = false;
      if (auto st = HandleEvent(raw); !st) {
        if (meta_lost) return {StreamOutcome::kLost, st.error()};
        return {StreamOutcome::kFatal, EventError(raw, st.error())};
      }
      // Recovery is logged only once an event has been handled, as a connection that opens may
      // still fail before delivering anything.
      if (!restored) {
        restored = true;
        down = false;
        Log(util::LogLevel::kInfo, "binlog connection restored",
            {{"position", ToString(tracker.position())}});
      }
    }
    return {StreamOutcome::kClosed, {}};
  }

  util::Status Run(BinlogPosition pos) {
    if (closing) return {};
    if (!handler) return util::Fail("binlog client: no event handler installed");
    if (pos.file.empty()) {
      auto mp = MasterPosition();
      if (!mp) return util::Fail(mp.error());
      pos = std::move(*mp);
    }
    // The first four bytes of a binlog file are its magic number, so no event starts below 4. An
    // offset of 0 thus means the start of the file.
    if (pos.offset < 4) pos.offset = 4;
    tracker = PositionTracker(std::move(pos));
    down = false;
    while (!closing) {
      StreamEnd end = Stream(tracker.position());
      // Closing wins over whatever error the shut-down socket caused.
      if (end.outcome == StreamOutcome::kClosed || closing) return {};
      if (end.outcome == StreamOutcome::kFatal) return util::Fail(end.error);
      // Must run before the next Stream call, which starts from the tracker's position.
      tracker.PrepareResume();
      {
        std::lock_guard lock(meta_mu);
        DropMeta();
      }
      // Repeated failed attempts give one warning, until an event has been handled again.
      if (!down) {
        down = true;
        Log(util::LogLevel::kWarning, "binlog connection lost; reconnecting",
            {{"error", end.error.message()}, {"position", ToString(tracker.position())}});
      }
      std::unique_lock lock(sleep_mu);
      sleep_cv.wait_for(lock, s.reconnect_delay, [this] { return closing.load(); });
    }
    return {};
  }

  void Close() {
    {
      std::lock_guard lock(sleep_mu);
      // Set under the mutex: otherwise it could fall between the waiter's check and its sleep, and
      // the wake-up would be lost for a full delay.
      closing = true;
    }
    sleep_cv.notify_all();
    std::lock_guard lock(fd_mu);
    // shutdown makes a blocked read return without freeing the descriptor, which the connection's
    // owner still closes.
    if (stream_fd >= 0) shutdown(stream_fd, SHUT_RDWR);
    if (meta_fd >= 0) shutdown(meta_fd, SHUT_RDWR);
  }
};

BinlogClient::BinlogClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BinlogClient::~BinlogClient() = default;

// Checks the settings and the server before any streaming. The look-up connection opened here is
// kept for later use.
util::Result<std::unique_ptr<BinlogClient>> BinlogClient::Create(BinlogSettings settings) {
  auto impl = std::make_unique<Impl>();
  ConnectOptions& o = impl->conn_opts;
  if (auto st = ParseHostPort(settings.addr, o.host, o.port); !st) return util::Fail(st.error());
  if (settings.flavor != "mysql" && settings.flavor != "mariadb") {
    return util::Fail("unknown binlog flavor \"" + settings.flavor + "\"");
  }
  if (settings.server_id == 0) return util::Fail("binlog client: server id must not be 0");
  auto filter = TableFilter::Create(settings.include_table_regex);
  if (!filter) return util::Fail(filter.error());
  impl->filter = std::move(*filter);
  o.user = settings.user;
  o.password = settings.password;
  o.charset = settings.charset;
  o.connect_timeout = settings.connect_timeout;
  o.read_timeout = settings.read_timeout;
  // Moved last, because the lines above still copy from settings.
  impl->s = std::move(settings);
  {
    std::lock_guard lock(impl->meta_mu);
    if (auto st = impl->EnsureMeta(); !st) return util::Fail(st.error());
    auto fmt = Query(impl->meta.get(), "SELECT @@global.binlog_format");
    if (!fmt) return util::Fail(fmt.error().Context("read binlog_format"));
    std::string value = (!fmt->empty() && (*fmt)[0][0]) ? *(*fmt)[0][0] : "";
    if (value != "ROW") return util::Fail("binlog_format must be ROW, server has " + value);
  }
  return std::unique_ptr<BinlogClient>(new BinlogClient(std::move(impl)));
}

// Not owned. It must be set before RunFrom, which fails without one, and must outlive the run.
void BinlogClient::SetEventHandler(BinlogEventHandler* h) { impl_->handler = h; }

util::Result<BinlogPosition> BinlogClient::MasterPosition() { return impl_->MasterPosition(); }

util::Status BinlogClient::RunFrom(BinlogPosition pos) { return impl_->Run(std::move(pos)); }

void BinlogClient::Close() { impl_->Close(); }

}  // namespace mysql
