// The schema history of the durable mode on a scratch state directory: what
// it answers as of a position, across a reopen; what it prunes once the
// checkpoint moves on, and its bounds; a damaged or unwritable file.
#include "node/schema/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace {

using binlog::BinlogPosition;
using binlog::KnownLayout;
using binlog::LayoutPtr;
using binlog::LayoutRecord;

BinlogPosition At(const std::string& file, uint64_t offset) { return {file, offset}; }

// A layout of `key` with one column per name, each an int (the first one
// unsigned) or, named "s...", a varchar in gbk.
LayoutPtr Layout(const std::string& key, std::vector<std::string> columns) {
  auto l = std::make_shared<KnownLayout>();
  l->info.schema = key.substr(0, key.find('.'));
  l->info.name = key.substr(key.find('.') + 1);
  l->info.default_charset = "gbk";
  for (size_t i = 0; i < columns.size(); ++i) {
    const bool text = columns[i][0] == 's';
    l->info.columns.push_back(columns[i]);
    l->info.data_types.push_back(text ? "varchar" : "int");
    l->info.unsigned_.push_back(i == 0);
    l->info.charsets.push_back(text ? "gbk" : "");
  }
  return l;
}

LayoutPtr Absent() {
  auto l = std::make_shared<KnownLayout>();
  l->present = false;
  return l;
}

// "t: a b | u: absent | v: unknown", tables in name order.
std::string Describe(const std::vector<LayoutRecord>& records) {
  std::string out;
  for (const LayoutRecord& r : records) {
    if (!out.empty()) out += " | ";
    out += r.table + ":";
    if (!r.layout) {
      out += " unknown";
    } else if (!r.layout->present) {
      out += " absent";
    } else {
      for (const std::string& c : r.layout->info.columns) out += " " + c;
    }
  }
  return out;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = state::StateDir::Open(dir_.path() + "/state");
    ASSERT_TRUE(d) << d.error().message();
    state_.emplace(std::move(*d));
  }

  std::unique_ptr<schema::History> Open() {
    auto h = schema::History::Open(*state_, [this] { return floor_; });
    EXPECT_TRUE(h) << h.error().message();
    return h ? std::move(*h) : nullptr;
  }
  std::string File() const { return state_->File(schema::kHistoryFile); }

  testenv::TempDir dir_;
  std::optional<state::StateDir> state_;
  std::optional<BinlogPosition> floor_;
};

TEST(PositionTest, PositionsOrderAsTheServerCountsFiles) {
  struct Case {
    BinlogPosition a, b;
    int want;
  };
  const Case cases[] = {
      {At("mysql-bin.000001", 4), At("mysql-bin.000001", 4), 0},
      {At("mysql-bin.000001", 4), At("mysql-bin.000001", 900), -1},
      {At("mysql-bin.000002", 4), At("mysql-bin.000001", 900), 1},
      {At("mysql-bin.999999", 900), At("mysql-bin.1000000", 4), -1},  // the number widens
      {At("mysql-bin.000010", 4), At("mysql-bin.9", 4), 1},
      {At("a.000001", 900), At("b.000001", 4), -1},  // other names: by name
      {At("x", 9), At("y", 4), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToString(c.a) + " vs " + ToString(c.b));
    EXPECT_EQ(binlog::ComparePositions(c.a, c.b), c.want);
    EXPECT_EQ(binlog::ComparePositions(c.b, c.a), -c.want);
  }
}

// Records answer as of any position, and read back the same after a
// reopen: names, types, signedness, character sets, absences and unknowns.
TEST_F(HistoryTest, RecordsAnswerAsOfAPositionAcrossAReopen) {
  {
    auto h = Open();
    ASSERT_TRUE(h);
    const LayoutRecord start[] = {{"db.t", Layout("db.t", {"id", "sname"})}, {"db.u", Layout("db.u", {"a"})}};
    ASSERT_TRUE(h->Record(At("bin.000001", 100), start));
    const LayoutRecord alter[] = {{"db.t", Layout("db.t", {"id", "mid", "sname"})}};
    ASSERT_TRUE(h->Record(At("bin.000001", 500), alter));
    const LayoutRecord later[] = {{"db.t", nullptr}, {"db.u", Absent()}};
    ASSERT_TRUE(h->Record(At("bin.000002", 4), later));
  }
  auto h = Open();
  ASSERT_TRUE(h);
  struct Case {
    BinlogPosition at;
    std::string want;
  };
  const Case cases[] = {
      {At("bin.000001", 99), ""},
      {At("bin.000001", 100), "db.t: id sname | db.u: a"},
      {At("bin.000001", 499), "db.t: id sname | db.u: a"},
      {At("bin.000001", 500), "db.t: id mid sname | db.u: a"},
      {At("bin.000001", 90000), "db.t: id mid sname | db.u: a"},
      {At("bin.000002", 4), "db.t: unknown | db.u: absent"},
      {At("bin.000003", 4), "db.t: unknown | db.u: absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToString(c.at));
    EXPECT_EQ(Describe(h->LayoutsAt(c.at)), c.want);
  }
  EXPECT_EQ(Describe(h->RecordedAt(At("bin.000001", 500))), "db.t: id mid sname");
  EXPECT_EQ(Describe(h->RecordedAt(At("bin.000001", 501))), "");
  const auto at = h->LayoutsAt(At("bin.000001", 100));
  ASSERT_EQ(at.size(), 2u);
  const binlog::TableInfo& t = at[0].layout->info;
  EXPECT_EQ(t.schema, "db");
  EXPECT_EQ(t.name, "t");
  EXPECT_EQ(t.data_types, (std::vector<std::string>{"int", "varchar"}));
  EXPECT_EQ(t.unsigned_, (std::vector<bool>{true, false}));
  EXPECT_EQ(t.charsets, (std::vector<std::string>{"", "gbk"}));
  EXPECT_EQ(t.default_charset, "gbk");
  // A record at the same position replaces the earlier one.
  const LayoutRecord again[] = {{"db.t", Layout("db.t", {"id"})}};
  ASSERT_TRUE(h->Record(At("bin.000001", 500), again));
  EXPECT_EQ(Describe(h->RecordedAt(At("bin.000001", 500))), "db.t: id");
  EXPECT_EQ(h->size(), 5u);
}

// Once the checkpoint moves on, each table keeps the record a start there
// needs and those after it; a table neither known nor there by then is
// dropped; no table keeps more than kMaxRecordsPerTable.
TEST_F(HistoryTest, PrunesWhatARestartFromTheCheckpointCannotNeed) {
  auto h = Open();
  ASSERT_TRUE(h);
  for (uint64_t pos = 100; pos <= 400; pos += 100) {
    const LayoutRecord r[] = {{"db.t", Layout("db.t", {"id", "c" + std::to_string(pos)})}};
    ASSERT_TRUE(h->Record(At("bin.000001", pos), r));
  }
  const LayoutRecord gone[] = {{"db.u", Absent()}, {"db.v", nullptr}};
  ASSERT_TRUE(h->Record(At("bin.000001", 150), gone));
  EXPECT_EQ(h->size(), 6u);  // no checkpoint yet: nothing pruned

  floor_ = At("bin.000001", 250);
  const LayoutRecord w[] = {{"db.w", Layout("db.w", {"a"})}};
  ASSERT_TRUE(h->Record(At("bin.000001", 450), w));
  // db.t: 200 (at the checkpoint), 300, 400; db.u and db.v gone; db.w.
  EXPECT_EQ(h->size(), 4u);
  EXPECT_EQ(Describe(h->LayoutsAt(*floor_)), "db.t: id c200");
  EXPECT_EQ(Describe(h->LayoutsAt(At("bin.000001", 450))), "db.t: id c400 | db.w: a");
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->size(), 4u);

  for (uint64_t pos = 1000; pos < 1000 + 2 * schema::kMaxRecordsPerTable; ++pos) {
    const LayoutRecord r[] = {{"db.t", Layout("db.t", {"id", "c" + std::to_string(pos)})}};
    ASSERT_TRUE(h->Record(At("bin.000001", pos), r));
  }
  EXPECT_EQ(h->size(), schema::kMaxRecordsPerTable + 1);  // db.t's within the bound, and db.w
  // The record a start at the checkpoint begins with is never the one the
  // bound drops: the newest after it make up the rest.
  EXPECT_EQ(Describe(h->LayoutsAt(*floor_)), "db.t: id c200");
  const uint64_t oldest_kept = 1000 + 2 * schema::kMaxRecordsPerTable - (schema::kMaxRecordsPerTable - 1);
  EXPECT_EQ(Describe(h->LayoutsAt(At("bin.000001", oldest_kept - 1))), "db.t: id c200 | db.w: a");
  EXPECT_EQ(Describe(h->LayoutsAt(At("bin.000001", oldest_kept))), "db.t: id c" + std::to_string(oldest_kept) + " | db.w: a");
  // Without a checkpoint there is no such record: the oldest go.
  floor_.reset();
  const LayoutRecord more[] = {{"db.t", Layout("db.t", {"id", "c9999"})}};
  ASSERT_TRUE(h->Record(At("bin.000001", 9999), more));
  EXPECT_EQ(Describe(h->LayoutsAt(At("bin.000001", 250))), "");
  EXPECT_EQ(h->size(), schema::kMaxRecordsPerTable + 1);
}

// A name that is not UTF-8 (a GBK statement's, a GBK connection's) is
// kept, with U+FFFD for what JSON cannot hold, rather than failing the
// record (before, the JSON writer threw, ending the stream at the statement
// on every start).
TEST_F(HistoryTest, NamesThatAreNotUtf8AreKept) {
  auto h = Open();
  ASSERT_TRUE(h);
  const std::string gbk = "\xC4\xE3\xBA\xC3";  // GBK for two Chinese characters
  const LayoutRecord r[] = {{"db.t", Layout("db.t", {"id", gbk})}, {"db." + gbk, Layout("db." + gbk, {"a"})}};
  auto st = h->Record(At("bin.000001", 100), r);
  ASSERT_TRUE(st) << st.error().message();
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->size(), 2u);
  const auto at = reopened->LayoutsAt(At("bin.000001", 100));
  ASSERT_EQ(at.size(), 2u);
  const auto& t = at[0].table == "db.t" ? at[0] : at[1];
  ASSERT_EQ(t.table, "db.t");
  ASSERT_TRUE(t.layout && t.layout->present);
  ASSERT_EQ(t.layout->info.columns.size(), 2u);
  EXPECT_EQ(t.layout->info.columns[0], "id");
  EXPECT_NE(t.layout->info.columns[1].find("\xEF\xBF\xBD"), std::string::npos);  // U+FFFD
}

TEST_F(HistoryTest, RestartForgetsEveryEarlierRecord) {
  auto h = Open();
  ASSERT_TRUE(h);
  const LayoutRecord old[] = {{"db.t", Layout("db.t", {"a"})}, {"db.u", Layout("db.u", {"b"})}};
  ASSERT_TRUE(h->Record(At("bin.000001", 900), old));
  const LayoutRecord now[] = {{"db.t", Layout("db.t", {"a", "c"})}};
  ASSERT_TRUE(h->Restart(At("bin.000002", 4), now));
  EXPECT_EQ(Describe(h->LayoutsAt(At("bin.000003", 4))), "db.t: a c");
  EXPECT_EQ(Describe(h->RecordedAt(At("bin.000001", 900))), "");
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->size(), 1u);
}

// A damaged or unreadable file is an error naming it (and, when damaged,
// the way on), never an empty history; a file that cannot be written fails
// the record.
TEST_F(HistoryTest, DamagedOrUnwritableFile) {
  const char* const damaged[] = {
      "not json",
      "{}",
      R"({"tables": {"db.t": [{"pos": 4, "layout": null}]}})",
      R"({"tables": {"db.t": [{"file": "", "pos": 4, "layout": null}]}})",
      R"({"tables": {"db.t": [{"file": "b.1", "pos": -4, "layout": null}]}})",
      R"({"tables": {"db.t": [{"file": "b.1", "pos": 4, "layout": {"present": true, "charset": ""}}]}})",
      R"({"tables": {"db.t": [{"file": "b.1", "pos": 4, "layout": {"present": true, "charset": "", "columns": [{"name": 1}]}}]}})",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    std::ofstream(File(), std::ios::trunc) << text;
    auto h = schema::History::Open(*state_, {});
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().Is(util::ErrorKind::kBadData));
    EXPECT_NE(h.error().message().find(File() + " is damaged"), std::string::npos) << h.error().message();
    EXPECT_NE(h.error().message().find("delete it"), std::string::npos) << h.error().message();
  }
  // A file there that cannot be read is no empty history either: a start
  // would read the server's current layouts, and the next record replace it.
  std::filesystem::remove(File());
  std::filesystem::create_symlink(File(), File());  // opening it loops
  {
    auto h = schema::History::Open(*state_, {});
    ASSERT_FALSE(h);
    EXPECT_FALSE(h.error().Is(util::ErrorKind::kBadData));
    EXPECT_NE(h.error().message().find("read the schema history " + File() + ": "), std::string::npos)
        << h.error().message();
  }
  std::filesystem::remove(File());
  auto h = Open();
  ASSERT_TRUE(h);
  std::filesystem::create_directory(File());  // the rename over it fails
  const LayoutRecord r[] = {{"db.t", Layout("db.t", {"a"})}};
  auto st = h->Record(At("bin.000001", 4), r);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("write the schema history " + File()), std::string::npos)
      << st.error().message();
}

}  // namespace
