#include "lib/binlog/stream.h"

#include <algorithm>

#include "lib/binlog/table_map.h"

namespace binlog {
namespace {

// Post-header lengths when a FORMAT_DESCRIPTION gives none.
uint8_t DefaultPostHeader(uint8_t type) {
  switch (type) {
    case kQueryEvent:
    case kQueryCompressedEvent: return 13;
    case kWriteRowsV2:
    case kUpdateRowsV2:
    case kDeleteRowsV2:
    case kWriteRowsCompressedV2:
    case kUpdateRowsCompressedV2:
    case kDeleteRowsCompressedV2: return 10;
    default: return 8;  // TABLE_MAP, v1 row events
  }
}

ByteSpan AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A handler failure stops the stream whatever its kind: even a link the
// handler lost is not the replication link, so it must not read as one.
util::Status Callback(util::Status st) {
  if (st) return {};
  util::Error e = st.error().Context("event handler");
  if (e.Is(util::ErrorKind::kLinkLost)) e = e.WithKind(util::ErrorKind::kOther);
  return util::Fail(std::move(e));
}

}  // namespace

// Column names and codecs of one watched table, shared by the table ids
// that map to it.
struct EventStream::CachedTable {
  TableInfo info;
  std::vector<uint8_t> types;
  std::vector<uint16_t> meta;
  std::vector<ColumnCodec> codecs;
  bool stale = false;  // a statement since may have changed it
};

// What a table id currently maps to.
struct EventStream::TableState {
  std::vector<uint8_t> raw;  // the TABLE_MAP body, to skip re-parsing an unchanged map
  std::string key;           // "schema.table"
  bool pass = false;
  bool dropped = false;
  std::shared_ptr<CachedTable> table;
};

EventStream::EventStream(const TableFilter& filter, ColumnSource& columns,
                         BinlogEventHandler& handler)
    : filter_(filter), columns_(columns), handler_(handler) {}

EventStream::~EventStream() = default;

void EventStream::Start(BinlogPosition pos) { tracker_ = PositionTracker(std::move(pos)); }

void EventStream::NewConnection(ChecksumAlg checksum) {
  start_checksum_ = checksum;
  have_format_ = false;
  tables_.clear();
}

uint8_t EventStream::PostHeaderLen(uint8_t type) const {
  return have_format_ ? format_.PostHeaderLen(type, DefaultPostHeader(type)) : DefaultPostHeader(type);
}

util::Status EventStream::Handle(ByteSpan ev) {
  // Where the event starts, for error texts: from its own header when sane.
  uint64_t start = tracker_.position().offset;
  if (ev.size() >= kEventHeaderSize) {
    uint64_t size = LoadLE(ev.data() + 9, 4), log_pos = LoadLE(ev.data() + 13, 4);
    if (log_pos != 0 && log_pos >= size) start = log_pos - size;
  }
  std::string table;
  util::Status st = [&]() -> util::Status {
    auto h = ParseEventHeader(ev);
    if (!h) return util::Fail(h.error());
    if (h->type == kHeartbeatEvent) return {};
    if (h->type == kFormatDescriptionEvent) {
      auto fd = ParseFormatDescription(ev);
      if (!fd) return util::Fail(fd.error());
      format_ = std::move(*fd);
      have_format_ = true;
      tracker_.Advance(*h);
      return {};
    }
    auto body = EventBody(ev, have_format_ ? format_.checksum : start_checksum_);
    if (!body) return util::Fail(body.error());
    bool suppress = tracker_.Advance(*h);
    return Dispatch(*h, *body, suppress, table);
  }();
  decoder_.ReleaseLarge(event_.rows);  // the handler is done with them
  if (st) return {};
  util::Error e = st.error();
  if (!table.empty()) e = e.Context("table " + table);
  return util::Fail(e.Context("binlog " + tracker_.position().file + ":" + std::to_string(start)));
}

util::Status EventStream::Dispatch(const EventHeader& h, ByteSpan body, bool suppress,
                                   std::string& table) {
  uint8_t phl = PostHeaderLen(h.type);
  switch (h.type) {
    case kRotateEvent: {
      auto rot = ParseRotate(body);
      if (!rot) return util::Fail(rot.error());
      bool new_file = rot->next_file != tracker_.position().file;
      tracker_.Rotate(rot->next_file, rot->position);
      if (new_file && !suppress) {
        if (auto cb = Callback(handler_.OnRotate(tracker_.position())); !cb) return cb;
        return Callback(handler_.OnPosSynced(tracker_.position()));
      }
      return {};
    }
    case kTableMapEvent:
      return OnTableMap(body, phl, suppress, table);
    case kQueryEvent:
    case kQueryCompressedEvent:
      return OnQuery(body, h.type, phl, suppress);
    case kXidEvent:
    case kXaPrepareEvent:
      if (!suppress && h.type == kXidEvent) {
        if (auto cb = Callback(handler_.OnXID(tracker_.position())); !cb) return cb;
      }
      return GroupEnd(suppress);
    case kMariaGtidEvent:
    case kMysqlGtidEvent:
    case kMysqlAnonymousGtidEvent: {
      auto g = h.type == kMariaGtidEvent ? ParseMariaGtid(body, h.server_id) : ParseMysqlGtid(body);
      if (!g) return util::Fail(g.error());
      tracker_.BeginGroup(h.type == kMariaGtidEvent && !g->standalone);
      if (suppress) return {};
      return Callback(handler_.OnGTID(g->text));
    }
    case kPartialUpdateRowsEvent:
      return BadData("partial JSON updates (binlog_row_value_options=PARTIAL_JSON) are not supported");
    case kTransactionPayloadEvent:
      return BadData("compressed transactions (binlog_transaction_compression) are not supported");
    default:
      if (IsRowsEvent(h.type)) return OnRows(h.type, body, phl, suppress, table);
      return {};  // other events carry nothing the handler needs
  }
}

util::Status EventStream::OnTableMap(ByteSpan body, uint8_t phl, bool suppress, std::string& table) {
  ByteReader r(body);
  uint64_t id = ReadTableId(r, phl);
  if (!r.ok()) return BadData("truncated TABLE_MAP event");
  TableState& st = tables_[id];
  if (st.raw.size() == body.size() && std::equal(st.raw.begin(), st.raw.end(), body.begin())) {
    return {};
  }
  st = TableState{};
  auto map = ParseTableMap(body, phl);
  if (!map) return util::Fail(map.error());
  st.key = map->schema + "." + map->table;
  table = st.key;
  st.pass = filter_.Pass(st.key);
  if (st.pass) {
    std::shared_ptr<CachedTable>& cached = cache_[st.key];
    bool fresh = cached && !cached->stale && cached->types == map->types && cached->meta == map->meta;
    if (!fresh) {
      auto info = columns_.Columns(map->schema, map->table);
      if (!info) return util::Fail(info.error().Context("read columns"));
      if (!*info) {
        cache_.erase(st.key);
        st.dropped = true;  // dropped since: its rows are skipped
        st.raw.assign(body.begin(), body.end());
        return {};
      }
      if ((*info)->columns.size() != map->types.size()) {
        return BadData("the server lists " + std::to_string((*info)->columns.size()) +
                          " columns, the binlog " + std::to_string(map->types.size()));
      }
      auto codecs = MakeColumnCodecs(*map, (*info)->unsigned_);
      if (!codecs) return util::Fail(codecs.error());
      bool changed = cached && (cached->types != map->types || cached->meta != map->meta);
      auto next = std::make_shared<CachedTable>();
      next->info = std::move(**info);
      next->types = map->types;
      next->meta = map->meta;
      next->codecs = std::move(*codecs);
      cached = std::move(next);
      if (changed && !suppress) {
        if (auto cb = Callback(handler_.OnTableChanged(map->schema, map->table)); !cb) return cb;
      }
    }
    st.table = cached;
  }
  st.raw.assign(body.begin(), body.end());
  return {};
}

util::Status EventStream::OnRows(uint8_t type, ByteSpan body, uint8_t phl, bool suppress,
                                 std::string& table) {
  auto id = RowsTableId(type, body, phl);
  if (!id) return util::Fail(id.error());
  auto it = tables_.find(*id);
  if (it == tables_.end()) {
    return BadData("row event for table id " + std::to_string(*id) + " without a table map");
  }
  const TableState& st = it->second;
  table = st.key;
  if (!st.pass || st.dropped || suppress) return {};  // no decoding for these
  if (auto d = decoder_.Decode(type, body, phl, st.table->codecs, event_.rows); !d) return d;
  event_.table = &st.table->info;
  event_.action = RowsAction(type);
  event_.pos.file = tracker_.position().file;  // assign: keeps the buffer
  event_.pos.offset = tracker_.position().offset;
  return Callback(handler_.OnRow(event_));
}

util::Status EventStream::GroupEnd(bool suppress) {
  tracker_.EndGroup();
  if (suppress) return {};
  return Callback(handler_.OnPosSynced(tracker_.position()));
}

util::Status EventStream::OnQuery(ByteSpan body, uint8_t type, uint8_t phl, bool suppress) {
  auto q = ParseQuery(body, phl);
  if (!q) return util::Fail(q.error());
  std::string text;
  std::string_view query = q->query;
  if (type == kQueryCompressedEvent) {
    auto plain = decoder_.Inflate(AsBytes(q->query));
    if (!plain) return util::Fail(plain.error());
    text.assign(AsText(*plain));
    query = text;
  }
  if (IsBeginQuery(query)) {
    if (tracker_.in_group()) tracker_.SawBegin();
    else tracker_.BeginGroup(true);
    return {};
  }
  if (IsEndQuery(query)) return GroupEnd(suppress);
  // Any other statement may be DDL (also inside a group, as CREATE TABLE
  // ... SELECT is): column lists and table ids may have changed.
  for (auto& [key, cached] : cache_) {
    if (cached) cached->stale = true;
  }
  tables_.clear();
  if (!suppress) {
    if (auto cb = Callback(handler_.OnDDL(tracker_.position(), q->schema, query)); !cb) return cb;
  }
  if (tracker_.awaits_commit()) return {};
  return GroupEnd(suppress);
}

}  // namespace binlog
