// The event side of the client replayed offline: byte sequences of a binlog
// in, handler calls out; error texts for bad input; filtering without
// decoding; column refresh after DDL; resuming without duplicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "lib/binlog/stream.h"
#include "lib/binlog/table_map.h"
#include "tests/binlog/bytes.h"
#include "tests/binlog/captured_log.h"

namespace binlog {
namespace {

class FakeColumns : public ColumnSource {
 public:
  util::Result<BinlogPosition> Head() override {
    if (!head) return util::Fail(util::ErrorKind::kNotFound, "no head");
    return *head;
  }
  std::optional<BinlogPosition> head;  // none: not known
  util::Result<std::optional<TableInfo>> Columns(const std::string& schema,
                                                 const std::string& table) override {
    ++calls;
    if (fail) return util::Fail(lost ? util::ErrorKind::kLinkLost : util::ErrorKind::kRefused, "Access denied");
    auto it = tables.find(schema + "." + table);
    if (it == tables.end()) return std::optional<TableInfo>();
    return std::optional<TableInfo>(it->second);
  }
  std::map<std::string, TableInfo> tables;
  int calls = 0;
  bool fail = false;
  bool lost = false;
};

// Every callback as one line of text.
class Recorder : public BinlogEventHandler {
 public:
  util::Status OnRow(const RowsEvent& e) override {
    std::string line = std::string(e.action) + " " + e.table->schema + "." + e.table->name + " @" +
                       std::to_string(e.pos.offset);
    for (const util::Row& r : e.rows) {
      line += " [";
      for (size_t i = 0; i < r.size(); ++i) line += (i ? "," : "") + util::ToText(r[i]);
      line += "]";
    }
    calls.push_back(line);
    columns = e.table->columns;
    groups.push_back(e.group_start ? std::to_string(e.group_start->offset) + "#" + std::to_string(e.group_row_event)
                                   : "-");
    group_changes.push_back(e.group_changes ? std::to_string(*e.group_changes) : "unknown");
    return {};
  }
  util::Status OnRotate(const BinlogPosition& p) override { return Add("rotate " + ToString(p)); }
  util::Status OnDDL(const BinlogPosition&, std::string_view, std::string_view q) override {
    return Add("ddl " + std::string(q));
  }
  util::Status OnXID(const BinlogPosition& p) override { return Add("xid @" + std::to_string(p.offset)); }
  util::Status OnGTID(std::string_view g) override { return Add("gtid " + std::string(g)); }
  util::Status OnSynced(const StreamPoint& p) override {
    if (record_synced) {
      calls.push_back("synced " + ToString(p.pos) + " gtid " + p.gtid.ToString() +
                      (p.server ? " on " + Describe(*p.server) : ""));
    }
    return {};
  }
  util::Status OnTableChanged(std::string_view s, std::string_view t) override {
    return Add("changed " + std::string(s) + "." + std::string(t));
  }
  util::Status Add(std::string s) {
    calls.push_back(std::move(s));
    return {};
  }
  std::vector<std::string> calls;
  std::vector<std::string> columns;  // of the last row event
  bool record_synced = false;  // OnSynced adds "synced <position> gtid <GTID position>"
  std::vector<std::string> groups;   // each row event's "group start#number", "-" outside a group
  std::vector<std::string> group_changes;  // each row event's group_changes, "unknown" where none
};

// Events of one binlog file, each with its real end position.
struct Binlog {
  std::string file = "bin.000001";
  uint32_t pos = 4;
  Bytes Add(uint8_t type, const Bytes& body) {
    pos += static_cast<uint32_t>(kEventHeaderSize + body.size() + 4);
    return Event(type, body, pos);
  }
  Bytes Fde() {
    Bytes e = FormatDescriptionEvent("10.11.19-MariaDB", 1, 0);
    pos += static_cast<uint32_t>(e.size());
    return FormatDescriptionEvent("10.11.19-MariaDB", 1, pos);
  }
};

Bytes Rotate(const std::string& file, uint64_t pos) {
  return Event(kRotateEvent, B().le(pos, 8).str(file).v, 0, true, kArtificialEventFlag);
}
Bytes Gtid(uint64_t seq) { return B().le(seq, 8).le(0, 4).u8(0).le(0, 6).v; }
// MariaDB GTID_EVENT of `domain`; FL_STANDALONE (1) where the group has no COMMIT.
Bytes GtidIn(uint32_t domain, uint64_t seq, uint8_t flags = 0) { return B().le(seq, 8).le(domain, 4).u8(flags).le(0, 6).v; }
Bytes Xid() { return B().le(9, 8).v; }
Bytes Query(std::string_view q) { return B().le(1, 4).le(0, 4).u8(2).le(0, 2).le(0, 2).str("db").u8(0).str(q).v; }

// TABLE_MAP of db.<table>: INT, VARCHAR(20), or one column of `odd_type`.
Bytes Map(uint64_t id, std::string_view table, int odd_type = -1) {
  B b;
  b.le(id, 6).le(1, 2).u8(2).str("db").u8(0).u8(table.size()).str(table).u8(0);
  if (odd_type >= 0) return b.u8(1).u8(static_cast<uint8_t>(odd_type)).u8(0).u8(0).v;
  return b.u8(2).u8(kTypeLong).u8(kTypeVarchar).u8(2).le(20, 2).u8(0b11).v;
}
// WRITE_ROWS v1 of table `id`: (n, text).
Bytes Rows(uint64_t id, uint32_t n, std::string_view text) {
  return B().le(id, 6).le(1, 2).u8(2).u8(0b11).u8(0).le(n, 4).u8(text.size()).str(text).v;
}

// WRITE_ROWS v1 (UPDATE_ROWS v1 with `update`: each row's before image
// (n, "was"), then its after image) of table `id`: rows (n, "r<n>") for n
// from `first`, `count` of them.
Bytes RowsFrom(uint64_t id, uint32_t first, uint32_t count, bool update = false) {
  B b;
  b.le(id, 6).le(1, 2).u8(2).u8(0b11);
  if (update) b.u8(0b11);
  for (uint32_t n = first; n < first + count; ++n) {
    if (update) b.u8(0).le(n, 4).u8(3).str("was");
    const std::string text = "r" + std::to_string(n);
    b.u8(0).le(n, 4).u8(text.size()).str(text);
  }
  return b.v;
}

TableInfo Info(std::string table) {
  return {"db", std::move(table), {"id", "name"}, {true, false}};
}

class StreamTest : public ::testing::Test {
 protected:
  StreamTest() {
    columns_.tables["db.t"] = Info("t");
    columns_.tables["db.u"] = Info("u");
    columns_.tables["db.odd"] = {"db", "odd", {"v"}, {false}};
  }
  void Begin(std::vector<std::string> patterns = {}, StreamOptions options = {}) {
    auto f = TableFilter::Create(patterns);
    ASSERT_TRUE(f);
    filter_ = std::move(*f);
    if (!options.log) options.log = &lines_.log;
    stream_ = std::make_unique<EventStream>(filter_, columns_, rec_, std::move(options));
    stream_->Start({log_.file, 4});
    stream_->NewConnection(ChecksumAlg::kCrc32);
    Feed(Rotate(log_.file, 4));
    Feed(log_.Fde());
  }
  void Feed(const Bytes& e) {
    auto st = stream_->Handle(e);
    ASSERT_TRUE(st) << st.error().message();
  }
  // The text of the error Handle fails with; its kind stays in last_kind_.
  std::string FeedError(const Bytes& e) {
    auto st = stream_->Handle(e);
    last_kind_ = st ? util::ErrorKind::kOther : st.error().kind();
    return st ? std::string("no error") : st.error().message();
  }

  Binlog log_;
  FakeColumns columns_;
  TableFilter filter_;
  Recorder rec_;
  CapturedLog lines_;
  std::unique_ptr<EventStream> stream_;
  util::ErrorKind last_kind_ = util::ErrorKind::kOther;
};

TEST_F(StreamTest, TransactionReachesTheHandlerInOrder) {
  Begin();
  Feed(log_.Add(kMariaGtidEvent, Gtid(5)));
  Feed(log_.Add(kTableMapEvent, Map(70, "t")));
  Bytes rows = log_.Add(kWriteRowsV1, Rows(70, 4000000000u, "a"));
  uint32_t after_rows = log_.pos;
  Feed(rows);
  Feed(log_.Add(kXidEvent, Xid()));
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{
                            "gtid 0-1-5", "insert db.t @" + std::to_string(after_rows) + " [4000000000,a]",
                            "xid @" + std::to_string(log_.pos)}));
  EXPECT_EQ(stream_->position(), (BinlogPosition{log_.file, log_.pos}));
}

TEST_F(StreamTest, FilteredTablesCostNoDecodingAndNoLookUp) {
  Begin({"^db\\.t$"});
  Feed(log_.Add(kTableMapEvent, Map(71, "u")));
  // A body no decoder would accept: never looked at.
  Feed(log_.Add(kWriteRowsV1, B().le(71, 6).le(1, 2).u8(2).u8(0b11).str("garbage").v));
  EXPECT_EQ(columns_.calls, 0);
  EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(StreamTest, BadInputNamesFilePositionAndTable) {
  Begin();
  uint32_t map_start = log_.pos;
  std::string e = FeedError(log_.Add(kTableMapEvent, Map(72, "odd", 242)));
  EXPECT_EQ(e.rfind("binlog bin.000001:" + std::to_string(map_start) + ": table db.odd: ", 0), 0u) << e;
  EXPECT_NE(e.find("type 242"), std::string::npos) << e;
  EXPECT_EQ(last_kind_, util::ErrorKind::kBadData);

  Feed(log_.Add(kTableMapEvent, Map(73, "t")));
  uint32_t rows_start = log_.pos;
  Bytes cut = Rows(73, 1, "abc");
  cut.pop_back();
  e = FeedError(log_.Add(kWriteRowsV1, cut));
  EXPECT_EQ(e.rfind("binlog bin.000001:" + std::to_string(rows_start) + ": table db.t: ", 0), 0u) << e;
  EXPECT_NE(e.find("truncated"), std::string::npos) << e;
  EXPECT_EQ(last_kind_, util::ErrorKind::kBadData);

  Bytes corrupt = log_.Add(kWriteRowsV1, Rows(73, 1, "abc"));
  corrupt[kEventHeaderSize + 9] ^= 0x10;
  e = FeedError(corrupt);
  EXPECT_NE(e.find("checksum mismatch"), std::string::npos) << e;
  EXPECT_NE(e.find("binlog bin.000001:"), std::string::npos) << e;
  EXPECT_EQ(last_kind_, util::ErrorKind::kBadData);

  e = FeedError(log_.Add(kWriteRowsV1, Rows(99, 1, "x")));
  EXPECT_NE(e.find("table id 99 without a table map"), std::string::npos) << e;
  EXPECT_EQ(last_kind_, util::ErrorKind::kBadData);
  EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(StreamTest, DroppedTablesAreSkippedAndUnreadableOnesStop) {
  Begin();
  Feed(log_.Add(kTableMapEvent, Map(74, "gone")));
  Feed(log_.Add(kWriteRowsV1, Rows(74, 1, "x")));
  EXPECT_TRUE(rec_.calls.empty());

  columns_.fail = true;
  std::string e = FeedError(log_.Add(kTableMapEvent, Map(75, "t")));
  EXPECT_NE(e.find("table db.t: read columns: Access denied"), std::string::npos) << e;
  EXPECT_EQ(last_kind_, util::ErrorKind::kRefused);  // the stream stops
  columns_.lost = true;
  FeedError(log_.Add(kTableMapEvent, Map(76, "t")));
  EXPECT_EQ(last_kind_, util::ErrorKind::kLinkLost);  // the stream reconnects
}

TEST_F(StreamTest, ColumnsAreReadOnceAndAgainAfterDdl) {
  Begin();
  Feed(log_.Add(kTableMapEvent, Map(77, "t")));
  Feed(log_.Add(kTableMapEvent, Map(78, "t")));  // other id, same table: cached
  EXPECT_EQ(columns_.calls, 1);
  columns_.tables["db.t"].columns = {"id2", "name2"};
  Feed(log_.Add(kQueryEvent, Query("ALTER TABLE t CHANGE id id2 INT")));
  Feed(log_.Add(kTableMapEvent, Map(78, "t")));
  EXPECT_EQ(columns_.calls, 2);
  Feed(log_.Add(kWriteRowsV1, Rows(78, 1, "x")));
  EXPECT_EQ(rec_.calls.front(), "ddl ALTER TABLE t CHANGE id id2 INT");
  // A changed layout under the same name is noticed without DDL too.
  Feed(log_.Add(kTableMapEvent, Map(79, "u")));
  columns_.tables["db.u"] = {"db", "u", {"only"}, {false}};
  Feed(log_.Add(kTableMapEvent, Map(80, "u", kTypeLong)));
  EXPECT_EQ(rec_.calls.back(), "changed db.u");
}

TEST_F(StreamTest, ResumeInsideATransactionDeliversEachRowOnce) {
  Begin();
  uint32_t group_start = log_.pos;
  std::vector<Bytes> group = {log_.Add(kMariaGtidEvent, Gtid(6)), log_.Add(kTableMapEvent, Map(81, "t")),
                              log_.Add(kWriteRowsV1, Rows(81, 1, "a")), log_.Add(kTableMapEvent, Map(81, "t")),
                              log_.Add(kWriteRowsV1, Rows(81, 2, "b"))};
  Bytes rest = log_.Add(kWriteRowsV1, Rows(81, 3, "c"));
  Bytes xid = log_.Add(kXidEvent, Xid());
  for (size_t i = 0; i < 3; ++i) Feed(group[i]);  // row 1 delivered, then the link breaks
  EXPECT_EQ(stream_->PrepareResume(), (BinlogPosition{log_.file, group_start}));
  // The primary, asked for the group start, sends it again (table ids may differ
  // after a restart; here they do not).
  stream_->NewConnection(ChecksumAlg::kCrc32);
  Feed(Rotate(log_.file, group_start));
  Feed(FormatDescriptionEvent("10.11.19-MariaDB", 1, 0));
  for (const Bytes& e : group) Feed(e);
  Feed(rest);
  Feed(xid);
  std::vector<std::string> rows;
  for (const std::string& c : rec_.calls) {
    if (c.rfind("insert", 0) == 0) rows.push_back(c.substr(c.find('[')));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"[1,a]", "[2,b]", "[3,c]"}));
  EXPECT_EQ(std::count(rec_.calls.begin(), rec_.calls.end(), "gtid 0-1-6"), 1);
}

// A start at a transaction's first event with some of its row events done
// (a checkpoint inside it) passes exactly those over, every row event
// counting, watched or not, also when the link breaks inside the group
// before or after them; the GTID still reaches the handler, and the next
// transaction is whole. Each row event carries the group's start and its
// number in the group.
TEST_F(StreamTest, AStartInsideATransactionPassesOverItsRowEventsDone) {
  Binlog b;
  b.pos = 1000;
  const uint32_t start = b.pos;
  const std::vector<Bytes> group = {
      b.Add(kMariaGtidEvent, Gtid(7)),   b.Add(kTableMapEvent, Map(90, "t")), b.Add(kWriteRowsV1, Rows(90, 1, "a")),
      b.Add(kWriteRowsV1, Rows(90, 2, "b")), b.Add(kTableMapEvent, Map(91, "skip")),
      b.Add(kWriteRowsV1, Rows(91, 9, "z")), b.Add(kTableMapEvent, Map(92, "u")), b.Add(kWriteRowsV1, Rows(92, 3, "c")),
      b.Add(kXidEvent, Xid())};
  const uint32_t next = b.pos;
  const std::vector<Bytes> after = {b.Add(kMariaGtidEvent, Gtid(8)), b.Add(kTableMapEvent, Map(90, "t")),
                                    b.Add(kWriteRowsV1, Rows(90, 4, "d")), b.Add(kXidEvent, Xid())};
  const std::string s = std::to_string(start) + "#", n = std::to_string(next) + "#";
  struct Case {
    const char* name;
    uint64_t done;
    size_t break_after = 0;  // events of the group read before the link breaks (0: it does not)
    std::vector<std::string> rows;    // handed over, in order
    std::vector<std::string> groups;  // their group start and number
  };
  const std::vector<Case> cases = {
      {"nothing done", 0, 0, {"[1,a]", "[2,b]", "[3,c]", "[4,d]"}, {s + "1", s + "2", s + "4", n + "1"}},
      {"the first done", 1, 0, {"[2,b]", "[3,c]", "[4,d]"}, {s + "2", s + "4", n + "1"}},
      {"an unwatched row event counts", 3, 0, {"[3,c]", "[4,d]"}, {s + "4", n + "1"}},
      {"all done", 4, 0, {"[4,d]"}, {n + "1"}},
      {"more than the group has: the next one is whole", 9, 0, {"[4,d]"}, {n + "1"}},
      {"link lost among those passed over", 3, 3, {"[3,c]", "[4,d]"}, {s + "4", n + "1"}},
      {"link lost after the first handed over", 1, 5, {"[2,b]", "[3,c]", "[4,d]"}, {s + "2", s + "4", n + "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto f = TableFilter::Create({"^db\\.(t|u)$"});
    ASSERT_TRUE(f);
    EventStream stream(*f, columns_, rec, {});
    StreamPoint from{{b.file, start}};
    from.row_events = c.done;
    stream.Start(from);
    auto connect = [&] {
      // The primary, asked for the group's start, begins with these.
      stream.NewConnection(ChecksumAlg::kCrc32);
      ASSERT_TRUE(stream.Handle(Rotate(b.file, start)));
      ASSERT_TRUE(stream.Handle(FormatDescriptionEvent("10.11.19-MariaDB", 1, 0)));
    };
    connect();
    if (c.break_after > 0) {
      for (size_t i = 0; i < c.break_after; ++i) ASSERT_TRUE(stream.Handle(group[i]));
      EXPECT_EQ(stream.PrepareResume(), (BinlogPosition{b.file, start}));
      connect();
    }
    for (const Bytes& e : group) ASSERT_TRUE(stream.Handle(e));
    for (const Bytes& e : after) ASSERT_TRUE(stream.Handle(e));
    std::vector<std::string> rows;
    for (const std::string& call : rec.calls) {
      if (call.rfind("insert", 0) == 0) rows.push_back(call.substr(call.find('[')));
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(rec.groups, c.groups);
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "gtid 0-1-7"), 1);
    EXPECT_EQ(stream.position(), (BinlogPosition{b.file, b.pos}));
  }
}

TEST_F(StreamTest, TablesTheHandlerSkipsCostNoLookUp) {
  StreamOptions options;
  options.handles = [](std::string_view key) { return key != "db.u"; };
  Begin({}, std::move(options));
  Feed(log_.Add(kTableMapEvent, Map(90, "u")));
  Feed(log_.Add(kWriteRowsV1, B().le(90, 6).le(1, 2).u8(2).u8(0b11).str("garbage").v));
  Feed(log_.Add(kTableMapEvent, Map(91, "t")));
  Feed(log_.Add(kWriteRowsV1, Rows(91, 1, "a")));
  EXPECT_EQ(columns_.calls, 1);  // db.t only
  ASSERT_EQ(rec_.calls.size(), 1u);
  EXPECT_EQ(rec_.calls[0].rfind("insert db.t", 0), 0u) << rec_.calls[0];
}

// Rows written before an ALTER are read after it: the layout the client knew
// holds, with its names; a layout it never knew is named by position from
// the server, with one warning, and the stream goes on.
TEST_F(StreamTest, LayoutsTheServerNoLongerHasAreDecoded) {
  Begin();
  Feed(log_.Add(kTableMapEvent, Map(92, "t")));
  columns_.tables["db.t"] = {"db", "t", {"id", "mid", "name"}, {false, false, false}};
  Feed(log_.Add(kQueryEvent, Query("CREATE TABLE other.x (a INT)")));
  Feed(log_.Add(kTableMapEvent, Map(92, "t")));  // before the ALTER, read after it
  Feed(log_.Add(kWriteRowsV1, Rows(92, 1, "a")));
  EXPECT_EQ(rec_.columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(rec_.calls.back().substr(rec_.calls.back().find('[')), "[1,a]");  // still unsigned

  columns_.tables["db.u"] = {"db", "u", {"id", "mid", "name"}, {false, false, false}};
  uint32_t at = 0;
  for (uint64_t id : {93, 94}) {
    Bytes map = log_.Add(kTableMapEvent, Map(id, "u"));
    at = at ? at : log_.pos;
    Feed(map);
    Feed(log_.Add(kWriteRowsV1, Rows(id, 2, "b")));
  }
  EXPECT_EQ(rec_.columns, (std::vector<std::string>{"id", "mid"}));
  EXPECT_EQ(lines_.Count("columns taken by position"), 1u) << lines_.Text();
  EXPECT_EQ(lines_.Count("table=db.u"), 1u) << lines_.Text();
  EXPECT_EQ(lines_.Count("bin.000001:" + std::to_string(at)), 1u) << lines_.Text();
  EXPECT_EQ(lines_.Count("the server lists 3 columns, the binlog 2"), 1u) << lines_.Text();
}

// Keeps records in memory, as the durable mode's file would.
class MemoryHistory : public SchemaHistory {
 public:
  std::vector<LayoutRecord> LayoutsAt(const BinlogPosition&) const override { return {}; }
  std::vector<LayoutRecord> RecordedAt(const BinlogPosition& pos) const override {
    auto it = preset.find(ToString(pos));
    return it == preset.end() ? std::vector<LayoutRecord>{} : it->second;
  }
  util::Status Record(const BinlogPosition& pos, std::span<const LayoutRecord> records) override {
    for (const LayoutRecord& r : records) {
      recorded.push_back(ToString(pos) + " " + r.table + " " +
                         (!r.layout ? "unknown" : !r.layout->present ? "absent" : Names(r.layout->info)));
    }
    return {};
  }
  util::Status Restart(const BinlogPosition& pos, std::span<const LayoutRecord> records) override {
    std::vector<std::string> tables;
    for (const LayoutRecord& r : records) tables.push_back(r.table + "=" + (r.layout ? Names(r.layout->info) : "?"));
    std::sort(tables.begin(), tables.end());
    std::string line = ToString(pos);
    for (const std::string& t : tables) line += " " + t;
    restarts.push_back(line);
    return {};
  }
  static std::string Names(const TableInfo& t) {
    std::string out;
    for (const std::string& c : t.columns) out += (out.empty() ? "" : ",") + c;
    return out;
  }
  std::map<std::string, std::vector<LayoutRecord>> preset;  // by "file:pos": what an earlier run kept
  std::vector<std::string> recorded;                         // "file:pos table names"
  std::vector<std::string> restarts;                         // "file:pos table=names ..."
};

LayoutPtr Known(std::string table, std::vector<std::string> columns) {
  auto l = std::make_shared<KnownLayout>();
  l->info = {"db", std::move(table), std::move(columns), {false, false}, {"", "utf8mb4"}, {"int", "varchar"}};
  return l;
}

// Layouts known at the start name the rows whatever the server says now,
// and follow the statements: one read from the statement, one the stream
// cannot read taken from the server where the stream is at the server's
// head (else left to the look-up, with a warning), one an earlier run
// recorded at that very position taken as it was; a followed layout that
// does not fit the rows is dropped with a warning. Each change is kept in
// the history at its position.
TEST_F(StreamTest, FollowedLayoutsNameTheRows) {
  MemoryHistory history;
  StreamOptions options;
  options.history = &history;
  Begin({}, std::move(options));
  const LayoutRecord seeds[] = {{"db.t", Known("t", {"id", "name"})},
                                {"db.u", Known("u", {"a", "b"})},
                                {"db.w", Known("w", {"a", "b", "c"})}};
  stream_->Seed(seeds);
  columns_.tables["db.t"] = {"db", "t", {"now1", "now2"}, {false, false}};
  auto row = [&](uint64_t id, const char* table) {
    Feed(log_.Add(kTableMapEvent, Map(id, table)));
    Feed(log_.Add(kWriteRowsV1, Rows(id, 1, "x")));
    return rec_.columns;
  };
  auto statement = [&](const std::string& q, bool current) {
    Bytes e = log_.Add(kQueryEvent, Query(q));
    columns_.head = BinlogPosition{log_.file, current ? log_.pos : log_.pos + 1000};
    Feed(e);
    return ToString({log_.file, log_.pos});
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(row(100, "t"), (Names{"id", "name"}));
  EXPECT_EQ(columns_.calls, 0);

  const std::string renamed = statement("ALTER TABLE t RENAME COLUMN name TO label", false);
  EXPECT_EQ(row(101, "t"), (Names{"id", "label"}));

  const std::string reread = statement("ALTER TABLE t FROBNICATE", true);
  EXPECT_EQ(row(102, "t"), (Names{"now1", "now2"}));

  columns_.tables["db.t"].columns = {"later1", "later2"};
  const std::string lost = statement("ALTER TABLE t FROBNICATE", false);
  EXPECT_EQ(lines_.Count("table layout change not followed"), 1u) << lines_.Text();
  EXPECT_EQ(row(103, "t"), (Names{"later1", "later2"}));  // looked up when its row came

  // An earlier run, current at this statement, kept what it found.
  Bytes e = log_.Add(kQueryEvent, Query("ALTER TABLE u FROBNICATE"));
  history.preset[ToString({log_.file, log_.pos})] = {{"db.u", Known("u", {"kept1", "kept2"})}};
  Feed(e);
  EXPECT_EQ(row(104, "u"), (Names{"kept1", "kept2"}));

  columns_.tables["db.w"] = {"db", "w", {"w1", "w2"}, {false, false}};
  Bytes map = log_.Add(kTableMapEvent, Map(105, "w"));
  const std::string misfit = ToString({log_.file, log_.pos});
  Feed(map);
  Feed(log_.Add(kWriteRowsV1, Rows(105, 1, "x")));
  EXPECT_EQ(rec_.columns, (Names{"w1", "w2"}));
  EXPECT_EQ(lines_.Count("the table layout followed from the binlog does not fit its rows"), 1u) << lines_.Text();
  EXPECT_EQ(lines_.Count("the followed layout lists 3 columns, the binlog 2"), 1u) << lines_.Text();

  EXPECT_EQ(history.recorded, (std::vector<std::string>{renamed + " db.t id,label", reread + " db.t now1,now2",
                                                        lost + " db.t unknown", misfit + " db.w unknown"}));
  EXPECT_EQ(lines_.Count("columns taken by position"), 0u) << lines_.Text();
}

// A statement an earlier run kept records of for some of the tables it
// changed only (the history's bound dropped the others' there): the
// records hold for their tables, and the statement itself changes the
// others. Before, the others kept their layout from before the statement,
// and a restart named their rows with it.
TEST_F(StreamTest, AStatementRecordedForSomeOfItsTablesChangesTheOthersToo) {
  MemoryHistory history;
  StreamOptions options;
  options.history = &history;
  Begin({}, std::move(options));
  const LayoutRecord seeds[] = {{"db.t", Known("t", {"id", "name"})}, {"db.u", Known("u", {"a", "b"})}};
  stream_->Seed(seeds);
  Bytes e = log_.Add(kQueryEvent, Query("RENAME TABLE t TO t_old, u TO t"));
  history.preset[ToString({log_.file, log_.pos})] = {{"db.t_old", Known("t_old", {"kept1", "kept2"})}};
  Feed(e);
  auto row = [&](uint64_t id, const char* table) {
    Feed(log_.Add(kTableMapEvent, Map(id, table)));
    Feed(log_.Add(kWriteRowsV1, Rows(id, 1, "x")));
    return rec_.columns;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(row(100, "t"), (Names{"a", "b"}));  // u's layout, renamed
  EXPECT_EQ(row(101, "t_old"), (Names{"kept1", "kept2"}));
  EXPECT_EQ(columns_.calls, 0);
  EXPECT_TRUE(history.recorded.empty());  // nothing kept again
}

// MariaDB's two-phase ALTER (binlog_alter_two_phase) writes the statement
// twice: in a START ALTER group, while rows still come with the old layout,
// and in a COMMIT ALTER group, or a ROLLBACK ALTER one when it failed. The
// layout changes once, at the commit. Before, the START ALTER part changed
// it (naming the rows written meanwhile with the new layout), and the COMMIT
// ALTER part's second go lost it ("table layout change not followed").
TEST_F(StreamTest, TwoPhaseAlterChangesTheLayoutWhereItCommits) {
  MemoryHistory history;
  StreamOptions options;
  options.history = &history;
  Begin({}, std::move(options));
  const LayoutRecord seeds[] = {{"db.t", Known("t", {"id", "name"})}};
  stream_->Seed(seeds);
  // A standalone DDL group's GTID (flags 0x29), or with a commit id (0x2b),
  // with the extra flags `extra` and the START ALTER's number after COMMIT
  // or ROLLBACK ALTER (4, 8).
  auto gtid = [](uint64_t seq, uint8_t extra, bool commit_id = false) {
    B b;
    b.le(seq, 8).le(0, 4).u8(commit_id ? 0x2b : 0x29);
    if (commit_id) b.le(77, 8);
    b.u8(extra);
    if (extra & 0x0c) b.le(seq - 1, 8);
    else b.le(0, 5);
    return b.v;
  };
  auto row = [&](uint64_t id) {
    Feed(log_.Add(kTableMapEvent, Map(id, "t")));
    Feed(log_.Add(kWriteRowsV1, Rows(id, 1, "x")));
    return rec_.columns;
  };
  using Names = std::vector<std::string>;
  const std::string rename = "ALTER TABLE t RENAME COLUMN name TO label";
  Feed(log_.Add(kMariaGtidEvent, gtid(10, 0x02)));
  Feed(log_.Add(kQueryEvent, Query(rename)));
  EXPECT_EQ(row(100), (Names{"id", "name"}));  // written before the ALTER is done
  Feed(log_.Add(kMariaGtidEvent, gtid(11, 0x04)));
  Feed(log_.Add(kQueryEvent, Query(rename)));
  const std::string committed = ToString({log_.file, log_.pos});
  EXPECT_EQ(row(101), (Names{"id", "label"}));
  // Rolled back: nothing changed.
  const std::string undone = "ALTER TABLE t RENAME COLUMN label TO other";
  Feed(log_.Add(kMariaGtidEvent, gtid(12, 0x02, true)));
  Feed(log_.Add(kQueryEvent, Query(undone)));
  Feed(log_.Add(kMariaGtidEvent, gtid(13, 0x08, true)));
  Feed(log_.Add(kQueryEvent, Query(undone)));
  EXPECT_EQ(row(102), (Names{"id", "label"}));
  EXPECT_EQ(columns_.calls, 0);
  EXPECT_EQ(lines_.Count("not followed"), 0u) << lines_.Text();
  EXPECT_EQ(lines_.Count("does not fit"), 0u) << lines_.Text();
  EXPECT_EQ(history.recorded, (std::vector<std::string>{committed + " db.t id,label"}));
}

// Sizes of one BLOB column, seen as the handler gets the rows and after it
// had their long values freed.
class Releaser : public BinlogEventHandler {
 public:
  util::Status OnRow(const RowsEvent& e) override {
    auto size = [&e] { return std::get<util::Bytes>(e.rows.at(0).at(0)).data.size(); };
    const std::string& data = std::get<util::Bytes>(e.rows.at(0).at(0)).data;
    whole.push_back(std::ranges::all_of(data, [](char c) { return c == 'v'; }));
    got.push_back(size());
    if (e.release_rows) e.release_rows();
    kept.push_back(size());
    return {};
  }
  std::vector<size_t> got, kept;
  std::vector<bool> whole;  // every byte of the value as sent
};

// A row event past 1 MiB lets its bytes go once decoded, before the handler
// runs; the handler can free the rows' long values once it has read them.
// Smaller events keep both. The events' bytes are disposable here, so a long
// value is copied out with the pages behind it given back: it arrives whole.
TEST_F(StreamTest, LongRowsLetTheirBytesAndValuesGo) {
  int released = 0;
  StreamOptions options;
  options.release_input = [&released] { ++released; };
  options.input_disposable = true;
  Releaser handler;
  auto filter = TableFilter::Create({});
  ASSERT_TRUE(filter);
  EventStream stream(*filter, columns_, handler, std::move(options));
  stream.Start({log_.file, 4});
  stream.NewConnection(ChecksumAlg::kCrc32);
  auto feed = [&stream](const Bytes& e) {
    auto st = stream.Handle(e);
    ASSERT_TRUE(st) << st.error().message();
  };
  feed(Rotate(log_.file, 4));
  feed(log_.Fde());
  // db.odd with one LONGBLOB column (four length bytes).
  feed(log_.Add(kTableMapEvent, B().le(72, 6).le(1, 2).u8(2).str("db").u8(0).u8(3).str("odd").u8(0)
                                    .u8(1).u8(kTypeBlob).u8(1).u8(4).u8(1).v));
  struct Case {
    size_t size;
    int releases;  // calls of release_input
    size_t kept;   // the value's size after release_rows
  };
  const Case cases[] = {{100, 0, 100}, {3u << 20, 1, 0}, {10, 0, 10}, {(1u << 20) + 100, 1, 0},
                        {(5u << 20) + 12345, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");
    released = 0;
    handler.got.clear();
    handler.kept.clear();
    handler.whole.clear();
    const std::string text(c.size, 'v');
    feed(log_.Add(kWriteRowsV1,
                  B().le(72, 6).le(1, 2).u8(1).u8(0b1).u8(0).le(c.size, 4).str(text).v));
    EXPECT_EQ(released, c.releases);
    EXPECT_EQ(handler.got, std::vector<size_t>{c.size});
    EXPECT_EQ(handler.kept, std::vector<size_t>{c.kept});
    EXPECT_EQ(handler.whole, std::vector<bool>{true});
  }
}

TEST_F(StreamTest, StatementWritesToWatchedTablesAreLoggedOncePerTable) {
  Begin({"^db\\."});
  for (int i = 0; i < 3; ++i) {
    Feed(log_.Add(kQueryEvent, Query("BEGIN")));
    Feed(log_.Add(kQueryEvent, Query("/* app */ INSERT IGNORE INTO t VALUES (1, 'a')")));
    Feed(log_.Add(kQueryEvent, Query("update `db`.`u` set name = 'b'")));
    Feed(log_.Add(kQueryEvent, Query("DELETE FROM other.t")));  // not watched
    Feed(log_.Add(kQueryEvent, Query("ALTER TABLE t ADD x INT")));
    Feed(log_.Add(kXidEvent, Xid()));
  }
  Feed(log_.Add(kTableMapEvent, Map(95, "t")));
  Feed(log_.Add(kWriteRowsV1, Rows(95, 1, "a")));
  EXPECT_EQ(lines_.Count("level=error"), 2u) << lines_.Text();
  EXPECT_EQ(lines_.Count("statement-format change to db.t is not sent: set binlog_format=ROW"), 1u);
  EXPECT_EQ(lines_.Count("statement-format change to db.u is not sent"), 1u);
  EXPECT_EQ(rec_.calls.back().rfind("insert db.t", 0), 0u);  // the stream goes on
}

// The GTID position moves at each transaction's end, with the transaction's
// GTID: what a checkpoint there resumes from on another server.
TEST_F(StreamTest, GtidPositionMovesAtTransactionBoundaries) {
  rec_.record_synced = true;
  Begin();
  auto start = MariaPosition::Parse("0-1-4");
  ASSERT_TRUE(start);
  StreamPoint point{{log_.file, log_.pos}, GtidPosition(*start), std::make_shared<ServerIdentity>(ServerIdentity{1, "", "mariadb"})};
  stream_->Start(point);
  Feed(log_.Add(kMariaGtidEvent, GtidIn(0, 5)));
  Feed(log_.Add(kTableMapEvent, Map(70, "t")));
  Feed(log_.Add(kWriteRowsV1, Rows(70, 1, "a")));
  Feed(log_.Add(kWriteRowsV1, Rows(70, 2, "b")));
  // A transaction's rows learn where it began (for a resumption inside it).
  EXPECT_EQ(stream_->point().gtid.ToString(), "0-1-4");
  Feed(log_.Add(kXidEvent, Xid()));
  const uint32_t after_first = log_.pos;
  Feed(log_.Add(kMariaGtidEvent, GtidIn(0, 6, 1)));  // standalone: DDL
  Feed(log_.Add(kQueryEvent, Query("CREATE TABLE x (a INT)")));
  const uint32_t after_ddl = log_.pos;
  Feed(log_.Add(kMariaGtidEvent, GtidIn(2, 1)));
  Feed(log_.Add(kQueryEvent, Query("BEGIN")));
  Feed(log_.Add(kQueryEvent, Query("COMMIT")));
  const uint32_t after_other_domain = log_.pos;
  auto synced = [&](uint32_t at, const std::string& gtid) {
    return "synced " + log_.file + ":" + std::to_string(at) + " gtid " + gtid + " on server_id 1 (mariadb)";
  };
  std::vector<std::string> got;
  for (const std::string& c : rec_.calls) {
    if (c.rfind("synced", 0) == 0) got.push_back(c);
  }
  EXPECT_EQ(got, (std::vector<std::string>{synced(after_first, "0-1-5"), synced(after_ddl, "0-1-6"),
                                           synced(after_other_domain, "0-1-6,2-1-1")}));
  EXPECT_EQ(stream_->point().gtid.ToString(), "0-1-6,2-1-1");
}

// A position nobody read is learned where a binlog starts: MariaDB's
// GTID_LIST (each domain's highest; the list sent after a GTID connect is
// only the position asked for), MySQL's PREVIOUS_GTIDS; the transactions'
// GTIDs then move it. MySQL's anonymous transactions have none.
TEST_F(StreamTest, UnknownGtidPositionIsLearnedAtABinlogStart) {
  rec_.record_synced = true;
  const std::string uuid = "3e11fa47-71ca-11e1-9e33-c80aa9429562";
  auto set = MysqlGtidSet::Parse(uuid + ":1-22");
  ASSERT_TRUE(set);
  const Bytes sid = B().be(0x3E11FA47, 4).be(0x71CA, 2).be(0x11E1, 2).be(0x9E33, 2).be(0xC80AA9429562, 6).v;
  struct Case {
    std::string name;
    std::vector<std::pair<uint8_t, Bytes>> events;  // type, body
    std::vector<uint16_t> flags;                     // of each event; default 0
    std::string gtid;                                // the position at the end
  };
  const Bytes list = B().le(3, 4).le(0, 4).le(1, 4).le(10, 8).le(0, 4).le(2, 4).le(12, 8).le(1, 4).le(1, 4).le(3, 8).v;
  const std::vector<Case> cases = {
      {"MariaDB list, then a transaction",
       {{kMariaGtidListEvent, list}, {kMariaGtidEvent, GtidIn(0, 13)}, {kXidEvent, Xid()}},
       {},
       "0-1-13,1-1-3"},
      {"MariaDB list sent after a GTID connect", {{kMariaGtidListEvent, list}, {kMariaGtidEvent, GtidIn(0, 13)}, {kXidEvent, Xid()}},
       {kArtificialEventFlag, 0, 0},
       ""},
      {"MySQL previous GTIDs, then a transaction",
       {{kPreviousGtidsEvent, set->Encode()}, {kMysqlGtidEvent, B().u8(1).raw(sid).le(23, 8).v}, {kXidEvent, Xid()}},
       {},
       uuid + ":1-23"},
      {"MySQL anonymous transaction",
       {{kPreviousGtidsEvent, set->Encode()}, {kMysqlAnonymousGtidEvent, B().u8(1).raw(Bytes(16, 0)).le(0, 8).v},
        {kXidEvent, Xid()}},
       {},
       uuid + ":1-22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.calls.clear();
    Begin();
    rec_.calls.clear();
    for (size_t i = 0; i < c.events.size(); ++i) {
      const uint16_t flags = i < c.flags.size() ? c.flags[i] : 0;
      log_.pos += static_cast<uint32_t>(kEventHeaderSize + c.events[i].second.size() + 4);
      Feed(Event(c.events[i].first, c.events[i].second, log_.pos, true, flags));
    }
    EXPECT_EQ(stream_->point().gtid.ToString(), c.gtid);
    EXPECT_EQ(std::count_if(rec_.calls.begin(), rec_.calls.end(), [](const std::string& s) { return s.rfind("gtid ", 0) == 0; }),
              c.name == "MySQL anonymous transaction" ? 0 : 1);
  }
}

// After a lost link the stream may resume by GTID on another server: its
// positions are that server's from its ROTATE on, other transactions may come
// first, and the interrupted transaction, met again by its GTID, hands over
// only the rows the handler did not get; then the rest of it, once.
TEST_F(StreamTest, ResumeByGtidOnAnotherServerDeliversEachRowOnce) {
  rec_.record_synced = true;
  Begin();
  auto start = MariaPosition::Parse("0-1-5,1-1-2");
  ASSERT_TRUE(start);
  auto old_server = std::make_shared<ServerIdentity>(ServerIdentity{1, "", "mariadb"});
  stream_->Start(StreamPoint{{log_.file, log_.pos}, GtidPosition(*start), old_server});
  Feed(log_.Add(kMariaGtidEvent, GtidIn(0, 6)));
  Feed(log_.Add(kTableMapEvent, Map(81, "t")));
  Feed(log_.Add(kWriteRowsV1, Rows(81, 1, "a")));
  Feed(log_.Add(kWriteRowsV1, Rows(81, 2, "b")));  // the link breaks here
  (void)stream_->PrepareResume();
  EXPECT_EQ(stream_->point().gtid.ToString(), "0-1-5,1-1-2");  // resumed from before the transaction

  auto new_server = std::make_shared<ServerIdentity>(ServerIdentity{2, "", "mariadb"});
  stream_->ResumeByGtid(new_server);
  stream_->NewConnection(ChecksumAlg::kCrc32);
  Binlog other;
  other.file = "replica-bin.000003";
  Feed(Rotate(other.file, 4));
  Feed(other.Fde());
  Feed(other.Add(kMariaGtidListEvent, B().le(1, 4).le(0, 4).le(1, 4).le(1, 8).v));
  // Another domain's transaction comes first; then the interrupted one, with
  // other table ids, and a second interruption inside what was handed over.
  Feed(other.Add(kMariaGtidEvent, GtidIn(1, 3)));
  Feed(other.Add(kTableMapEvent, Map(12, "u")));
  Feed(other.Add(kWriteRowsV1, Rows(12, 9, "z")));
  Feed(other.Add(kXidEvent, Xid()));
  const uint32_t after_other_domain = other.pos;
  Feed(other.Add(kMariaGtidEvent, GtidIn(0, 6)));
  Feed(other.Add(kTableMapEvent, Map(13, "t")));
  Feed(other.Add(kWriteRowsV1, Rows(13, 1, "a")));  // the link breaks again
  (void)stream_->PrepareResume();
  stream_->ResumeByGtid(new_server);
  stream_->NewConnection(ChecksumAlg::kCrc32);
  Binlog again = other;
  again.pos = after_other_domain;
  Feed(Rotate(other.file, 4));
  Feed(FormatDescriptionEvent("10.11.19-MariaDB", 1, 0));
  Feed(again.Add(kMariaGtidEvent, GtidIn(0, 6)));
  Feed(again.Add(kTableMapEvent, Map(14, "t")));
  Feed(again.Add(kWriteRowsV1, Rows(14, 1, "a")));
  Feed(again.Add(kWriteRowsV1, Rows(14, 2, "b")));
  Feed(again.Add(kWriteRowsV1, Rows(14, 3, "c")));
  Feed(again.Add(kXidEvent, Xid()));
  std::vector<std::string> got;
  for (const std::string& c : rec_.calls) {
    if (c.rfind("insert", 0) == 0) got.push_back(c.substr(7, 4) + c.substr(c.find('[')));
    if (c.rfind("synced", 0) == 0 || c.rfind("gtid", 0) == 0) got.push_back(c);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "gtid 0-1-6", "db.t[1,a]", "db.t[2,b]", "gtid 1-1-3", "db.u[9,z]",
                     "synced " + other.file + ":" + std::to_string(after_other_domain) +
                         " gtid 0-1-5,1-1-3 on server_id 2 (mariadb)",
                     "db.t[3,c]",
                     "synced " + other.file + ":" + std::to_string(again.pos) +
                         " gtid 0-1-6,1-1-3 on server_id 2 (mariadb)"}));
}

// The interrupted transaction, found again by its GTID on another server,
// may come there in other row events: a server splits a transaction's rows
// into row events by its own binlog_row_event_max_size and row image. What
// was handed over is passed over by its row changes, so that each change
// is handed over once however the new server split them; where they are
// not known (a checkpoint from before they were kept), by row events.
TEST_F(StreamTest, ResumeByGtidPassesOverTheChangesHandedOverHoweverTheyAreSplit) {
  // Row events of one transaction: the table ("t" watched, "u" not), the
  // first row's number and how many rows.
  struct Ev {
    std::string table;
    uint32_t first;
    uint32_t count;
  };
  struct Case {
    std::string name;
    std::vector<Ev> old_events;  // as the old primary wrote the transaction
    size_t handed;               // of those, handed over before the link broke
    std::vector<Ev> new_events;  // the same rows as the new primary wrote them
    bool update = false;         // update events: two images per change
    bool from_checkpoint = false;  // the handed-over part is a checkpoint's, at a start
    bool changes_known = true;     // the checkpoint kept its row changes
  };
  const std::vector<Case> cases = {
      {"fewer, larger row events", {{"t", 1, 1}, {"t", 2, 1}, {"t", 3, 1}, {"t", 4, 1}}, 1, {{"t", 1, 2}, {"t", 3, 2}}},
      {"more, smaller row events", {{"t", 1, 3}, {"t", 4, 3}}, 1, {{"t", 1, 1}, {"t", 2, 1}, {"t", 3, 1}, {"t", 4, 1},
                                                                  {"t", 5, 1}, {"t", 6, 1}}},
      {"the same row events", {{"t", 1, 2}, {"t", 3, 2}, {"t", 5, 2}}, 2, {{"t", 1, 2}, {"t", 3, 2}, {"t", 5, 2}}},
      {"an unwatched table's row events in between",
       {{"t", 1, 1}, {"u", 1, 1}, {"t", 2, 1}, {"t", 3, 1}}, 2, {{"t", 1, 3}, {"u", 1, 1}}},
      {"updates", {{"t", 1, 1}, {"t", 2, 1}, {"t", 3, 1}}, 2, {{"t", 1, 3}}, true},
      {"from a checkpoint, fewer row events", {{"t", 1, 1}, {"t", 2, 1}, {"t", 3, 1}}, 2, {{"t", 1, 3}}, false, true},
      {"from a checkpoint without its row changes, the same row events", {{"t", 1, 2}, {"t", 3, 2}}, 1,
       {{"t", 1, 2}, {"t", 3, 2}}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = Recorder();
    log_ = Binlog();
    Begin({"^db\\.t$"});
    auto start = MariaPosition::Parse("0-1-5");
    ASSERT_TRUE(start);
    const auto old_server = std::make_shared<ServerIdentity>(ServerIdentity{1, "", "mariadb"});
    const uint8_t type = c.update ? kUpdateRowsV1 : kWriteRowsV1;
    uint32_t total = 0;  // changes of db.t in the transaction
    for (const Ev& e : c.old_events) total += e.table == "t" ? e.count : 0;
    uint32_t handed = 0;  // of them handed over
    for (size_t i = 0; i < c.handed; ++i) handed += c.old_events[i].table == "t" ? c.old_events[i].count : 0;
    StreamPoint point{{log_.file, log_.pos}, GtidPosition(*start), old_server};
    if (c.from_checkpoint) {
      point.row_events = c.handed;
      point.group_gtid = MariaGtid{0, 1, 6};
      if (c.changes_known) point.row_changes = handed;
      stream_->Start(point);
    } else {
      stream_->Start(point);
      Feed(log_.Add(kMariaGtidEvent, GtidIn(0, 6)));
      Feed(log_.Add(kTableMapEvent, Map(81, "t")));
      Feed(log_.Add(kTableMapEvent, Map(82, "u")));
      for (size_t i = 0; i < c.handed; ++i) {
        const Ev& e = c.old_events[i];
        Feed(log_.Add(type, RowsFrom(e.table == "t" ? 81 : 82, e.first, e.count, c.update)));
      }
      (void)stream_->PrepareResume();  // the link breaks here
    }
    const size_t before = rec_.calls.size();

    stream_->ResumeByGtid(std::make_shared<ServerIdentity>(ServerIdentity{2, "", "mariadb"}));
    stream_->NewConnection(ChecksumAlg::kCrc32);
    Binlog other;
    other.file = "replica-bin.000003";
    Feed(Rotate(other.file, 4));
    Feed(other.Fde());
    Feed(other.Add(kMariaGtidEvent, GtidIn(0, 6)));
    Feed(other.Add(kTableMapEvent, Map(13, "t")));
    Feed(other.Add(kTableMapEvent, Map(14, "u")));
    std::vector<std::string> changes;  // of the new server, by row number
    for (const Ev& e : c.new_events) {
      Feed(other.Add(type, RowsFrom(e.table == "t" ? 13 : 14, e.first, e.count, c.update)));
    }
    Feed(other.Add(kXidEvent, Xid()));
    for (size_t i = 0; i < rec_.calls.size(); ++i) {
      const std::string& call = rec_.calls[i];
      if (call.rfind("insert ", 0) != 0 && call.rfind("update ", 0) != 0) continue;
      // Each change's (after) image: "[n,rn]".
      for (size_t at = call.find('['); at != std::string::npos; at = call.find('[', at + 1)) {
        const std::string image = call.substr(at + 1, call.find(']', at) - at - 1);
        if (image.find(",r") != std::string::npos) changes.push_back((i < before ? "old " : "new ") + image);
      }
    }
    std::vector<std::string> want;
    for (uint32_t n = 1; n <= total; ++n) {
      want.push_back(std::string(n <= handed && !c.from_checkpoint ? "old " : "new ") + std::to_string(n) +
                     ",r" + std::to_string(n));
    }
    if (c.from_checkpoint) want.erase(want.begin(), want.begin() + handed);
    EXPECT_EQ(changes, want);
    // The last row event's count covers the whole transaction: a checkpoint
    // there resumes past all of it.
    ASSERT_FALSE(rec_.group_changes.empty());
    EXPECT_EQ(rec_.group_changes.back(), c.changes_known ? std::to_string(total) : "unknown");
  }
}

// After a resumption by GTID on another server the history's positions,
// the old server's, mean nothing: it starts over at the new server's first
// position with the layouts followed so far, and statements there are kept
// at that server's positions.
TEST_F(StreamTest, ResumeByGtidStartsTheHistoryOverOnTheNewServer) {
  MemoryHistory history;
  StreamOptions options;
  options.history = &history;
  Begin({}, std::move(options));
  auto start = MariaPosition::Parse("0-1-5");
  ASSERT_TRUE(start);
  stream_->Start(StreamPoint{{log_.file, log_.pos}, GtidPosition(*start),
                             std::make_shared<ServerIdentity>(ServerIdentity{1, "", "mariadb"})});
  const LayoutRecord seeds[] = {{"db.t", Known("t", {"id", "name"})}, {"db.u", Known("u", {"a", "b"})}};
  stream_->Seed(seeds);
  Feed(log_.Add(kMariaGtidEvent, GtidIn(0, 6, 1)));
  Feed(log_.Add(kQueryEvent, Query("ALTER TABLE t RENAME COLUMN name TO label")));
  ASSERT_EQ(history.recorded.size(), 1u);
  EXPECT_EQ(history.recorded[0], ToString({log_.file, log_.pos}) + " db.t id,label");
  (void)stream_->PrepareResume();

  stream_->ResumeByGtid(std::make_shared<ServerIdentity>(ServerIdentity{2, "", "mariadb"}));
  stream_->NewConnection(ChecksumAlg::kCrc32);
  Binlog other;
  other.file = "replica-bin.000001";
  Feed(Rotate(other.file, 4));
  EXPECT_EQ(history.restarts, (std::vector<std::string>{"replica-bin.000001:4 db.t=id,label db.u=a,b"}));
  Feed(other.Fde());
  Feed(other.Add(kMariaGtidEvent, GtidIn(0, 7, 1)));
  Feed(other.Add(kQueryEvent, Query("ALTER TABLE u RENAME COLUMN b TO c")));
  ASSERT_EQ(history.recorded.size(), 2u);
  EXPECT_EQ(history.recorded[1], ToString({other.file, other.pos}) + " db.u a,c");
}

}  // namespace
}  // namespace binlog
