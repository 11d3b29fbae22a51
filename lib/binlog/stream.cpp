#include "lib/binlog/stream.h"

#include <algorithm>
#include <cctype>

#include "lib/binlog/statement.h"
#include "lib/binlog/table_map.h"
#include "lib/util/ascii.h"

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

// The binlog types the server's DATA_TYPE is written as (STRING's real type
// resolved), or none to compare with when the name is not listed.
std::vector<uint8_t> BinlogTypesOf(std::string_view data_type) {
  static const std::unordered_map<std::string_view, std::vector<uint8_t>> kTypes = {
      {"tinyint", {kTypeTiny}},
      {"smallint", {kTypeShort}},
      {"mediumint", {kTypeInt24}},
      {"int", {kTypeLong}},
      {"bigint", {kTypeLongLong}},
      {"float", {kTypeFloat}},
      {"double", {kTypeDouble}},
      {"decimal", {kTypeNewDecimal}},
      {"char", {kTypeString}},
      {"binary", {kTypeString}},
      {"varchar", {kTypeVarchar, kTypeVarString}},
      {"varbinary", {kTypeVarchar, kTypeVarString}},
      {"tinytext", {kTypeBlob}},
      {"text", {kTypeBlob}},
      {"mediumtext", {kTypeBlob}},
      {"longtext", {kTypeBlob, kTypeJson}},
      {"tinyblob", {kTypeBlob}},
      {"blob", {kTypeBlob}},
      {"mediumblob", {kTypeBlob}},
      {"longblob", {kTypeBlob}},
      {"json", {kTypeBlob, kTypeJson}},
      {"enum", {kTypeEnum}},
      {"set", {kTypeSet}},
      {"bit", {kTypeBit}},
      {"year", {kTypeYear}},
      {"date", {kTypeDate, kTypeNewDate}},
      {"time", {kTypeTime, kTypeTime2}},
      {"datetime", {kTypeDateTime, kTypeDateTime2}},
      {"timestamp", {kTypeTimestamp, kTypeTimestamp2}},
  };
  auto it = kTypes.find(data_type);
  return it == kTypes.end() ? std::vector<uint8_t>{} : it->second;
}

// Whether column `i` of `info` can be the binlog column `codec`: true also
// when the server gave no data type or one not listed above.
bool TypeFits(const TableInfo& info, size_t i, const ColumnCodec& codec) {
  if (i >= info.data_types.size()) return true;
  std::vector<uint8_t> types = BinlogTypesOf(info.data_types[i]);
  return types.empty() || std::find(types.begin(), types.end(), codec.type) != types.end();
}

// How the columns of `info` (the server's current ones, or with
// `followed` the layout followed through statements) differ from the
// binlog's, or "" when they fit.
std::string LayoutDifference(const TableInfo& info, const std::vector<ColumnCodec>& codecs, bool followed = false) {
  if (info.columns.size() != codecs.size()) {
    return std::string(followed ? "the followed layout" : "the server") + " lists " +
           std::to_string(info.columns.size()) + " columns, the binlog " + std::to_string(codecs.size());
  }
  for (size_t i = 0; i < codecs.size(); ++i) {
    if (!TypeFits(info, i, codecs[i])) {
      return "column " + std::to_string(i + 1) + " (" + info.columns[i] + ") is " + info.data_types[i] +
             (followed ? " in the followed layout, " : " on the server, ") + ColumnTypeName(codecs[i].type) +
             " in the binlog";
    }
  }
  return {};
}

// The columns of a binlog layout named by position after `server`, whose
// current columns do not fit it: types come from the binlog, names from the
// server where it has a column there, signedness and character set where
// that column's type fits too.
TableInfo ByPosition(const TableInfo& server, const std::vector<ColumnCodec>& codecs) {
  TableInfo out;
  out.schema = server.schema;
  out.name = server.name;
  for (size_t i = 0; i < codecs.size(); ++i) {
    bool have = i < server.columns.size();
    out.columns.push_back(have ? server.columns[i] : "@" + std::to_string(i + 1));
    bool fits = have && TypeFits(server, i, codecs[i]);
    out.unsigned_.push_back(fits && i < server.unsigned_.size() && server.unsigned_[i]);
    out.charsets.push_back(fits && i < server.charsets.size() ? server.charsets[i] : "");
  }
  return out;
}

// Table ids remembered per layout (a table gets a new one whenever the
// server reopens it).
constexpr size_t kIdsKept = 16;

// Statement-format writes to one table are reported once in this period.
constexpr std::chrono::minutes kStatementReportPeriod{1};

// Layouts followed for tables the stream does not watch (where watched
// tables were renamed to), at most: a table renamed back finds its layout.
constexpr size_t kUnwatchedLayoutsKept = 64;

}  // namespace

// Column names and codecs of one watched table's last known layout, shared by
// the table ids that map to it.
struct EventStream::CachedTable {
  TableInfo info;
  std::vector<uint8_t> types;
  std::vector<uint16_t> meta;
  std::vector<ColumnCodec> codecs;
  std::vector<uint64_t> ids;  // table ids seen with this layout
  bool stale = false;         // a statement since may have changed it
  LayoutPtr layout;           // the followed layout it was made from; null: from the map or the server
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
                         BinlogEventHandler& handler, StreamOptions options)
    : filter_(filter), columns_(columns), handler_(handler), options_(std::move(options)) {
  event_.release_rows = [this] { decoder_.ReleaseLarge(event_.rows); };
}

EventStream::~EventStream() = default;

void EventStream::Start(StreamPoint point) {
  tracker_ = PositionTracker(point.pos);
  tracker_.SkipRowEvents(point.pos, point.row_events);
  replays_.clear();
  if (point.row_events > 0 && !std::holds_alternative<std::monostate>(point.group_gtid)) {
    replays_.push_back({point.group_gtid, point.row_events, point.row_changes});
  }
  const bool inside = point.row_events > 0;
  point_ = std::move(point);
  point_.row_events = 0;
  if (inside) point_.group_gtid = {};  // the transaction before it is not known
  point_.row_changes.reset();
  ResetGroup();
  by_gtid_ = false;
}

void EventStream::ResetGroup(const Gtid& gtid, GtidEvent::AlterPart alter) {
  group_gtid_ = gtid;
  group_alter_ = alter;
  replaying_ = 0;
  replay_changes_ = 0;
  by_changes_ = false;
  group_changes_ = 0;
  changes_known_ = true;
}

BinlogPosition EventStream::PrepareResume() {
  // Row events still to skip were handed over by an earlier connection.
  const uint64_t handed = tracker_.group_row_events() + replaying_;
  if (tracker_.in_group() && !std::holds_alternative<std::monostate>(group_gtid_) && handed > 0) {
    std::optional<uint64_t> changes;
    if (changes_known_) changes = group_changes_ + replay_changes_;
    replays_.push_back({group_gtid_, handed, changes});
  }
  ResetGroup();
  return tracker_.PrepareResume();
}

void EventStream::ResumeByGtid(std::shared_ptr<const ServerIdentity> server) {
  // The other server's positions start with its ROTATE; ours mean nothing there.
  tracker_ = PositionTracker(BinlogPosition{});
  point_.server = std::move(server);
  by_gtid_ = true;
}

util::Status EventStream::Synced() {
  by_gtid_ = false;  // a boundary on the server: its positions hold from here
  point_.pos.file.assign(tracker_.position().file);  // assign: keeps the buffer
  point_.pos.offset = tracker_.position().offset;
  return Callback(handler_.OnSynced(point_));
}

void EventStream::Seed(std::span<const LayoutRecord> layouts) {
  layouts_.clear();
  for (const LayoutRecord& r : layouts) {
    if (r.layout) layouts_[r.table] = r.layout;
  }
}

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
      if (by_gtid_ && (h.flags & kArtificialEventFlag) != 0) return RekeyLayouts();
      if (new_file && !suppress) {
        if (auto cb = Callback(handler_.OnRotate(tracker_.position())); !cb) return cb;
        return Synced();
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
    case kMysqlAnonymousGtidEvent:
      return OnGtid(h, body, suppress);
    case kMariaGtidListEvent:
    case kPreviousGtidsEvent:
      return OnGtidList(h, body);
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
  st.pass = Watched(st.key);
  if (st.pass) {
    std::shared_ptr<CachedTable>& cached = cache_[st.key];
    // A map with names describes itself; else the layout followed through
    // the statements since the start, where there is one.
    LayoutPtr known;
    if (auto it = layouts_.find(st.key); map->names.empty() && it != layouts_.end()) {
      if (it->second->present) {
        known = it->second;
      } else if (auto gone = Forget(st.key); !gone) {
        return gone;  // rows of a table thought dropped: the server is asked
      }
    }
    // Without a followed layout, the last one seen holds while the map has
    // its types and metadata (and names, when the map has them): rows
    // written before an ALTER keep coming with the layout they were
    // written with. After a statement the server is asked again; see
    // Resolve.
    bool same = cached && cached->types == map->types && cached->meta == map->meta &&
                (map->names.empty() || map->names == cached->info.columns);
    bool known_id = same && std::find(cached->ids.begin(), cached->ids.end(), id) != cached->ids.end();
    if (!same || (known ? cached->layout != known : cached->stale && map->names.empty())) {
      auto next = Resolve(*map, st.key, same ? cached : nullptr, known_id, known);
      if (!next) return util::Fail(next.error());
      if (!*next) {
        cache_.erase(st.key);
        st.dropped = true;  // dropped since: its rows are skipped
        st.raw.assign(body.begin(), body.end());
        return {};
      }
      bool changed = cached && !same && (cached->types != map->types || cached->meta != map->meta);
      cached = std::move(*next);
      if (changed && !suppress) {
        if (auto cb = Callback(handler_.OnTableChanged(map->schema, map->table)); !cb) return cb;
      }
    }
    if (!known_id) {
      if (cached->ids.size() >= kIdsKept) cached->ids.erase(cached->ids.begin());
      cached->ids.push_back(id);
    }
    st.table = cached;
  }
  st.raw.assign(body.begin(), body.end());
  return {};
}

bool EventStream::Watched(std::string_view key) const {
  return filter_.Pass(key) && (!options_.handles || options_.handles(key));
}

util::Result<std::shared_ptr<EventStream::CachedTable>> EventStream::Resolve(
    const TableMap& map, const std::string& key, const std::shared_ptr<CachedTable>& same,
    bool known_id, LayoutPtr known) {
  auto codecs = MakeColumnCodecs(map, map.unsigned_);
  if (!codecs) return util::Fail(codecs.error());
  auto next = std::make_shared<CachedTable>();
  next->types = map.types;
  next->meta = map.meta;
  TableInfo& info = next->info;
  if (known) {
    if (std::string diff = LayoutDifference(known->info, *codecs, true); diff.empty()) {
      auto full = WithCharsets(map, key, std::move(known));
      if (!full) return util::Fail(full.error());
      info = (*full)->info;
      next->layout = std::move(*full);
    } else {
      // A statement was misread, or ran where the stream could not see it:
      // the layout is no longer followed.
      Log(util::LogLevel::kWarning, "the table layout followed from the binlog does not fit its rows; the server's is used",
          {{"table", key}, {"position", ToString(tracker_.position())}, {"difference", diff}});
      if (auto st = Forget(key); !st) return util::Fail(st.error());
    }
  }
  if (next->layout) {
    // The followed layout: no look-up.
  } else if (!map.names.empty()) {
    // The map describes itself (binlog_row_metadata=FULL): no look-up.
    info.schema = map.schema;
    info.name = map.table;
    info.columns = map.names;
  } else {
    auto server = columns_.Columns(map.schema, map.table);
    if (!server) return util::Fail(server.error().Context("read columns"));
    std::string diff = *server ? LayoutDifference(**server, *codecs) : std::string();
    if (same && (!*server || !diff.empty() || known_id)) {
      // Rows written before the table changed or went: the layout known,
      // with its names, is theirs. (A table id seen before the statement
      // means the same, as the server gives a changed table a new one.)
      same->stale = false;
      return same;
    }
    if (!*server) return std::shared_ptr<CachedTable>();
    if (diff.empty()) {
      info = std::move(**server);
    } else {
      info = ByPosition(**server, *codecs);
      Log(util::LogLevel::kWarning, "table layout differs from the server's; columns taken by position",
          {{"table", key}, {"position", ToString(tracker_.position())}, {"difference", diff}});
    }
  }
  if (!map.unsigned_.empty()) info.unsigned_ = map.unsigned_;
  info.unsigned_.resize(map.types.size(), false);
  if (auto st = AddCharsets(map, info); !st) return util::Fail(st.error());
  for (size_t i = 0; i < codecs->size(); ++i) {
    ColumnCodec& c = (*codecs)[i];
    c.is_unsigned = info.unsigned_[i];
    if (c.type == kTypeString || c.type == kTypeVarchar || c.type == kTypeVarString) {
      c.to_utf8 = Converter(info.charsets[i], key);
    }
  }
  next->codecs = std::move(*codecs);
  return next;
}

util::Result<LayoutPtr> EventStream::WithCharsets(const TableMap& map, const std::string& key, LayoutPtr known) {
  const std::vector<std::string>& charsets = known->info.charsets;
  if (!map.collations.empty() || std::find(charsets.begin(), charsets.end(), kCharsetUnknown) == charsets.end()) {
    return known;
  }
  // A column added or made without a character set has the database's
  // default, which no statement of the table names: the server's column
  // has it.
  auto server = columns_.Columns(map.schema, map.table);
  if (!server) return util::Fail(server.error().Context("read columns"));
  auto next = std::make_shared<KnownLayout>(*known);
  TableInfo& info = next->info;
  for (size_t i = 0; i < info.charsets.size(); ++i) {
    if (info.charsets[i] != kCharsetUnknown) continue;
    info.charsets[i].clear();
    if (!*server) continue;
    const TableInfo& now = **server;
    for (size_t j = 0; j < now.columns.size() && j < now.charsets.size(); ++j) {
      if (util::EqualsIgnoreCase(now.columns[j], info.columns[i])) info.charsets[i] = now.charsets[j];
    }
  }
  layouts_[key] = next;
  return LayoutPtr(std::move(next));
}

util::Status EventStream::AddCharsets(const TableMap& map, TableInfo& info) {
  if (!map.collations.empty()) {
    if (!collations_) {
      CollationMap all;
      if (auto st = columns_.Collations(all); !st) return util::Fail(st.error().Context("read collations"));
      collations_ = std::move(all);
    }
    info.charsets.assign(map.types.size(), "");
    for (size_t i = 0; i < map.collations.size(); ++i) {
      auto it = collations_->find(map.collations[i]);
      if (map.collations[i] != 0 && it != collations_->end()) info.charsets[i] = it->second;
    }
  }
  info.charsets.resize(map.types.size());
  return {};
}

util::CharsetConverter* EventStream::Converter(const std::string& charset, const std::string& key) {
  if (charset.empty() || charset == "binary") return nullptr;  // bytes, not text
  std::string name = util::CharsetOfCollation(charset);
  auto [it, added] = converters_.try_emplace(name);
  if (added) {
    auto conv = util::CharsetConverter::Open(name);
    if (!conv) {
      Log(util::LogLevel::kWarning, "character set not convertible; its text is taken as UTF-8",
          {{"table", key}, {"charset", name}, {"error", conv.error().message()}});
    } else if (!conv->is_utf8()) {
      it->second = std::make_unique<util::CharsetConverter>(std::move(*conv));
    }
  }
  return it->second.get();
}

void EventStream::Log(util::LogLevel level, std::string_view msg,
                      std::initializer_list<util::LogField> f) {
  if (options_.log) options_.log->Log(level, msg, f);
}

util::Status EventStream::OnGtid(const EventHeader& h, ByteSpan body, bool suppress) {
  // MySQL's anonymous transactions (gtid_mode OFF) have the GTID event's
  // layout with a null uuid and number 0: no GTID, but a group all the same.
  util::Result<GtidEvent> g = GtidEvent{};
  if (h.type == kMariaGtidEvent) g = ParseMariaGtid(body, h.server_id);
  if (h.type == kMysqlGtidEvent) g = ParseMysqlGtid(body);
  if (!g) return util::Fail(g.error());
  tracker_.BeginGroup(h.type == kMariaGtidEvent && !g->standalone);
  ResetGroup(g->gtid, g->alter);
  auto replay = std::find_if(replays_.begin(), replays_.end(),
                             [this](const GtidReplay& r) { return r.gtid == group_gtid_; });
  if (replay != replays_.end()) {
    // An interrupted transaction, met again after the link was lost. Where
    // the tracker reads it again by position (the same server), it passes
    // the same row events over; else (by GTID, maybe on another server,
    // whose row events may hold other numbers of rows) the changes handed
    // over are passed over where they are known.
    const bool by_position = suppress || tracker_.skipping();
    replaying_ = replay->rows;
    changes_known_ = replay->changes.has_value();
    replay_changes_ = replay->changes.value_or(0);
    by_changes_ = changes_known_ && !by_position;
    replays_.erase(replay);
    suppress = true;
  }
  if (suppress || h.type == kMysqlAnonymousGtidEvent) return {};
  return Callback(handler_.OnGTID(g->text));
}

util::Status EventStream::OnGtidList(const EventHeader& h, ByteSpan body) {
  // Sent after a GTID connect, the list is the position asked for: known.
  if ((h.flags & kArtificialEventFlag) != 0) return {};
  if (h.type == kPreviousGtidsEvent) {
    auto set = ParsePreviousGtids(body);
    if (!set) return util::Fail(set.error());
    if (const MysqlGtidSet* known = point_.gtid.mysql()) set->Add(*known);
    if (!point_.gtid.known() || point_.gtid.mysql()) point_.gtid = GtidPosition(std::move(*set));
    return {};
  }
  auto list = ParseGtidList(body);
  if (!list) return util::Fail(list.error());
  // The binlog's state where it starts, one GTID per domain and server: the
  // position there is each domain's highest. Domains the position already
  // has stay as they are.
  MariaPosition start;
  for (const MariaGtid& g : *list) {
    const MariaGtid* have = start.Find(g.domain);
    if (!have || g.seq > have->seq) start.Update(g);
  }
  if (const MariaPosition* known = point_.gtid.maria()) {
    MariaPosition merged = *known;
    for (const MariaGtid& g : start.gtids()) {
      if (!merged.Find(g.domain)) merged.Update(g);
    }
    start = std::move(merged);
  } else if (point_.gtid.known()) {
    return {};
  }
  point_.gtid = GtidPosition(std::move(start));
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
  if (replaying_ > 0) {
    --replaying_;
    suppress |= !by_changes_;
  }
  if (!st.pass || st.dropped || suppress) return {};  // no decoding for these
  if (auto d = decoder_.Decode(type, body, phl, st.table->codecs, event_.rows, options_.input_disposable); !d) return d;
  const std::string_view action = RowsAction(type);
  // An update's before and after images are one change.
  const size_t images = action == "update" ? 2 : 1;
  const uint64_t changes = event_.rows.size() / images;
  group_changes_ += changes;
  if (by_changes_ && replay_changes_ > 0) {
    // Handed over before the link was lost: this event's first changes, or
    // all of them.
    const uint64_t passed = std::min(replay_changes_, changes);
    replay_changes_ -= passed;
    if (passed == changes) return {};
    event_.rows.erase(event_.rows.begin(), event_.rows.begin() + static_cast<std::ptrdiff_t>(passed * images));
  }
  // The rows are copies: a large event's bytes can go before the handler's
  // work (look-ups, encoding) adds its own copies.
  if (body.size() > RowsDecoder::kKeepBytes && options_.release_input) options_.release_input();
  event_.table = &st.table->info;
  event_.action = action;
  event_.absent = decoder_.absent();
  event_.pos.file = tracker_.position().file;  // assign: keeps the buffer
  event_.pos.offset = tracker_.position().offset;
  event_.group_row_event = tracker_.group_row_events();
  event_.group_start = event_.group_row_event > 0 ? &tracker_.group_start() : nullptr;
  event_.boundary = &point_;
  event_.group_gtid = group_gtid_;
  event_.group_changes.reset();
  if (changes_known_ && event_.group_row_event > 0) event_.group_changes = group_changes_ + replay_changes_;
  return Callback(handler_.OnRow(event_));
}

util::Status EventStream::GroupEnd(bool suppress) {
  tracker_.EndGroup();
  point_.gtid.Apply(group_gtid_);
  point_.group_gtid = group_gtid_;
  ResetGroup();
  if (suppress) return {};
  return Synced();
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
  if (!suppress) {
    StatementWrite(query, q->schema);
    // Before the group ends: no checkpoint passes a statement whose
    // layouts the history does not have yet. A two-phase ALTER changes
    // them where it commits (its rows before that have the old layout),
    // and not at all where it is rolled back.
    const bool changes_nothing =
        group_alter_ == GtidEvent::AlterPart::kStart || group_alter_ == GtidEvent::AlterPart::kRollback;
    if (!changes_nothing) {
      if (auto st = TrackLayouts(*q, query); !st) return st;
    }
  }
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

namespace binlog {

// A write that reached the binlog as a statement carries no rows: say so,
// for tables the handler deals with, once a period per table.
void EventStream::StatementWrite(std::string_view query, std::string_view schema) {
  std::string target = StatementTarget(query, schema);
  if (target.empty() || !Watched(target)) return;
  auto now = std::chrono::steady_clock::now();
  auto [it, added] = statement_reported_.try_emplace(target, now);
  if (!added) {
    if (now - it->second < kStatementReportPeriod) return;
    it->second = now;
  }
  Log(util::LogLevel::kError,
      "statement-format change to " + target + " is not sent: set binlog_format=ROW",
      {{"table", target}, {"position", ToString(tracker_.position())}});
}

// A statement that changes table layouts updates those the stream follows,
// from the position after it: as an earlier run recorded this very
// statement, where one did (the tables without a record there as the
// statement says); else as the statement itself says; else, where
// the stream has read everything the server wrote, as the server has them
// now. A layout none of these can tell is looked up when its rows come (and
// read by position, with a warning, when the server's no longer fits).
util::Status EventStream::TrackLayouts(const QueryEvent& q, std::string_view query) {
  Ddl ddl = ParseDdl(query, q.schema, q.backslash_escapes, lower_case_names_);
  if (ddl.kind == Ddl::kNone) return {};
  const BinlogPosition& pos = tracker_.position();
  if (options_.history) {
    std::vector<LayoutRecord> recorded = options_.history->RecordedAt(pos);
    if (!recorded.empty()) {
      // The statement itself for the tables it changed whose record here
      // the history's bound dropped (it keeps those of other tables);
      // the records for the rest.
      (void)ApplyDdl(ddl, layouts_, [this](std::string_view t) { return Watched(t); });
      for (const LayoutRecord& r : recorded) {
        if (r.layout) layouts_[r.table] = r.layout;
        else layouts_.erase(r.table);
      }
      return {};
    }
  }
  std::vector<LayoutChange> applied = ApplyDdl(ddl, layouts_, [this](std::string_view t) { return Watched(t); });
  std::vector<LayoutRecord> changes;
  changes.reserve(applied.size());
  for (LayoutChange& c : applied) changes.push_back({c.table, std::move(c.layout)});
  RereadWhereCurrent(changes);
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].layout || !Watched(changes[i].table)) continue;
    Log(util::LogLevel::kWarning, "table layout change not followed; the server's layout is read when its rows come",
        {{"table", changes[i].table}, {"position", ToString(pos)}, {"reason", applied[i].why}});
  }
  // Layouts renamed away from the watched tables are kept for a table
  // renamed back, but not without bound.
  size_t unwatched = 0;
  for (const auto& [key, layout] : layouts_) unwatched += Watched(key) ? 0 : 1;
  for (auto it = layouts_.begin(); unwatched > kUnwatchedLayoutsKept && it != layouts_.end();) {
    if (Watched(it->first)) {
      ++it;
      continue;
    }
    changes.push_back({it->first, nullptr});
    it = layouts_.erase(it);
    --unwatched;
  }
  return Keep(changes);
}

void EventStream::RereadWhereCurrent(std::vector<LayoutRecord>& changes) {
  std::vector<std::pair<size_t, std::optional<TableInfo>>> read;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].layout || !Watched(changes[i].table)) continue;
    auto [schema, table] = SplitTableKey(changes[i].table);
    auto info = columns_.Columns(schema, table);
    if (!info) return;  // not told: the rows' look-up tries again
    read.emplace_back(i, std::move(*info));
  }
  if (read.empty()) return;
  // Asked after the layouts: when nothing follows the statement in the
  // binlog by then, they are the layouts it left.
  auto head = columns_.Head();
  if (!head || *head != tracker_.position()) return;
  for (auto& [i, info] : read) {
    changes[i].layout = LayoutOf(std::move(info));
    layouts_[changes[i].table] = changes[i].layout;
  }
}

util::Status EventStream::Forget(const std::string& key) {
  layouts_.erase(key);
  const LayoutRecord unknown{key, nullptr};
  return Keep({&unknown, 1});
}

// A dump by GTID starts at the beginning of the binlog that holds the
// position, and what the server passes over there the stream had already:
// the layouts it follows hold from this server's start on. The history's
// positions, another server's, mean nothing here: it starts over with them.
util::Status EventStream::RekeyLayouts() {
  if (!options_.history) return {};
  std::vector<LayoutRecord> current;
  current.reserve(layouts_.size());
  for (const auto& [key, layout] : layouts_) current.push_back({key, layout});
  return Kept(options_.history->Restart(tracker_.position(), current));
}

util::Status EventStream::Keep(std::span<const LayoutRecord> changes) {
  if (!options_.history || changes.empty()) return {};
  return Kept(options_.history->Record(tracker_.position(), changes));
}

util::Status EventStream::Kept(util::Status st) {
  if (st) return {};
  util::Error e = st.error().Context("keep the table layouts");
  // Whatever broke, it is not the replication link.
  if (e.Is(util::ErrorKind::kLinkLost)) e = e.WithKind(util::ErrorKind::kOther);
  return util::Fail(std::move(e));
}

}  // namespace binlog
