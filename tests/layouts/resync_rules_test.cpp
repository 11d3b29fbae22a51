// Each layout's re-sync tables and how a row read from the database becomes
// the record a live change of it gives: a shown row its insert's record, a
// hidden row the record of the change into its hidden state, an id without
// a row its deletion's record, rows the layout never sends nothing. Rows are
// given as the re-sync's query gives them: the columns its rules read, by
// name, typed as the binary log types them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/forumkit/record.h"
#include "lib/forumkit/resync.h"
#include "lib/layouts/registry.h"

namespace {

using util::Row;
using util::Value;

// A row and the record it must give (JSON without version; empty: none).
struct RowCase {
  const char* name;
  Row row;
  std::string want;
};

struct TableCase {
  const char* layout;
  const char* table;  // the re-sync table's name
  std::vector<std::string> columns;  // ResyncColumns must give these
  std::vector<RowCase> rows;
  uint64_t gone_id;
  std::string gone;  // the record of an id without a row
};

std::string Json(const forumkit::HandledResp& r) {
  auto json = forumkit::EncodeRecords(std::span<const forumkit::HandledResp>(&r, 1));
  return json ? r.DataSource + " " + *json : json.error().message();
}

std::vector<TableCase> Cases() {
  using S = std::string;
  return {
      {"discuz", "members", {"uid", "username", "status"},
       {{"shown", {uint32_t{5}, S("eve"), int8_t{0}}, R"(user [{"id":5,"action":"index","body":{"uid":5,"username":"eve"}}])"},
        {"hidden", {uint32_t{6}, S("mal"), int8_t{-1}}, R"(user [{"id":6,"action":"delete","body":{"uid":6}}])"}},
       7, R"(user [{"id":7,"action":"delete","body":{"uid":7}}])"},
      {"discuz", "threads", {"tid", "fid", "subject", "displayorder"},
       {{"shown", {uint32_t{10}, uint16_t{2}, S("Hi"), int8_t{0}}, R"(content [{"id":10,"action":"create","body":{}}])"},
        {"pinned", {uint32_t{12}, uint16_t{2}, S("Top"), int8_t{3}}, R"(content [{"id":12,"action":"create","body":{}}])"},
        {"hidden", {uint32_t{11}, uint16_t{2}, S("Gone"), int8_t{-3}}, R"(content [{"id":11,"action":"delete","body":{}}])"}},
       13, R"(content [{"id":13,"action":"delete","body":{}}])"},
      {"phpwind", "members", {"uid", "username"},
       {{"shown", {uint32_t{3}, S("pat")}, R"(user [{"id":null,"action":"insert","body":{"uid":3,"username":"pat"}}])"}},
       4, R"(user [{"id":null,"action":"delete","body":{"uid":4}}])"},
      {"phpwind", "threads", {"tid", "ifcheck"},
       {{"shown", {uint32_t{20}, int8_t{1}}, R"(thread [{"id":null,"action":"insert","body":{"tid":20}}])"},
        {"unchecked", {uint32_t{21}, int8_t{0}}, R"(thread [{"id":null,"action":"delete","body":{"tid":21}}])"}},
       22, R"(thread [{"id":null,"action":"delete","body":{"tid":22}}])"},
      {"corvalle", "members", {"uid", "username", "gender"},
       {{"shown", {uint32_t{8}, S("kim"), int8_t{1}},
         R"(user [{"id":8,"action":"create","body":{"gender":0,"uid":8,"username":"kim"}}])"}},
       9, R"(user [{"id":9,"action":"delete","body":{"uid":9}}])"},
      {"corvalle", "threads", {"tid", "fid", "subject", "ifcheck"},
       {{"shown", {uint32_t{30}, uint16_t{5}, S("A"), int8_t{1}}, R"(content [{"id":30,"action":"create","body":{}}])"},
        {"unchecked", {uint32_t{31}, uint16_t{5}, S("B"), int8_t{2}}, R"(content [{"id":31,"action":"delete","body":{}}])"},
        // Board 444 is never sent on creation.
        {"excluded board", {uint32_t{32}, uint16_t{444}, S("C"), int8_t{1}}, ""}},
       33, R"(content [{"id":33,"action":"delete","body":{}}])"},
      {"tarnwick", "threads", {"tid", "fid", "subject", "ifcheck"},
       {{"listed board", {uint32_t{40}, uint16_t{247}, S("A"), int8_t{1}}, R"(content [{"id":40,"action":"create","body":{}}])"},
        {"listed, unchecked", {uint32_t{41}, uint16_t{305}, S("B"), int8_t{0}},
         R"(content [{"id":41,"action":"delete","body":{}}])"},
        {"unlisted board", {uint32_t{42}, uint16_t{181}, S("C"), int8_t{1}}, ""},
        {"unlisted, unchecked", {uint32_t{43}, uint16_t{181}, S("D"), int8_t{0}}, ""}},
       44, R"(content [{"id":44,"action":"delete","body":{}}])"},
  };
}

const forumkit::ResyncTable& TableOf(const forumkit::Layout& layout, std::string_view name) {
  for (const forumkit::ResyncTable& t : layout.resync) {
    if (t.name == name) return t;
  }
  ADD_FAILURE() << layout.name << " has no resync table " << name;
  return layout.resync.front();
}

TEST(ResyncRulesTest, EveryLayoutWalksMembersThenThreads) {
  for (const forumkit::Layout* layout : layouts::All()) {
    SCOPED_TRACE(layout->name);
    ASSERT_EQ(layout->resync.size(), 2u);
    EXPECT_EQ(layout->resync[0].name, "members");
    EXPECT_EQ(layout->resync[1].name, "threads");
    // The tables are among those the layout watches.
    for (const forumkit::ResyncTable& t : layout->resync) {
      EXPECT_NE(std::find(layout->tables.begin(), layout->tables.end(), t.table), layout->tables.end()) << t.table;
    }
  }
}

TEST(ResyncRulesTest, RowsGiveTheRecordsOfLiveChanges) {
  for (const TableCase& c : Cases()) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.table);
    auto layout = layouts::Find(c.layout);
    ASSERT_TRUE(layout);
    auto adapter = (*layout)->adapter({nullptr, "forum", "pre_"});
    const forumkit::ResyncTable& t = TableOf(**layout, c.table);
    const std::string qualified = "forum.pre_" + std::string(t.table);
    const std::vector<std::string> columns = forumkit::ResyncColumns(*adapter, qualified, t);
    EXPECT_EQ(columns, c.columns);

    // Each row alone, then all of them in one chunk: the same records.
    std::vector<std::string> all_want;
    std::vector<Row> all_rows;
    for (const RowCase& r : c.rows) {
      SCOPED_TRACE(r.name);
      std::vector<Row> rows{r.row};
      auto records = forumkit::ResyncRecords(*adapter, qualified, t, columns, rows);
      if (r.want.empty()) {
        EXPECT_TRUE(records.empty()) << Json(records.front());
        continue;
      }
      ASSERT_EQ(records.size(), 1u);
      EXPECT_TRUE(records[0].Replicate);
      EXPECT_EQ(Json(records[0]), r.want);
      all_want.push_back(r.want);
      all_rows.push_back(r.row);
    }
    auto chunk = forumkit::ResyncRecords(*adapter, qualified, t, columns, all_rows);
    std::vector<std::string> got;
    for (const auto& rec : chunk) got.push_back(Json(rec));
    std::sort(got.begin(), got.end());
    std::sort(all_want.begin(), all_want.end());
    EXPECT_EQ(got, all_want);

    auto gone = forumkit::GoneRecord(*adapter, qualified, t, c.gone_id);
    ASSERT_TRUE(gone) << gone.error().message();
    ASSERT_TRUE(*gone);
    EXPECT_EQ(Json(**gone), c.gone);
  }
}

// A row the rules cannot read is left out and named; the chunk's other rows
// still give their records.
TEST(ResyncRulesTest, AnUnreadableRowCostsOnlyItself) {
  auto layout = layouts::Find("discuz");
  ASSERT_TRUE(layout);
  auto adapter = (*layout)->adapter({nullptr, "forum", "pre_"});
  const forumkit::ResyncTable& t = TableOf(**layout, "members");
  const std::string qualified = "forum.pre_common_member";
  const std::vector<std::string> columns = forumkit::ResyncColumns(*adapter, qualified, t);
  struct Case {
    const char* name;
    std::vector<Row> rows;
    size_t records;
    std::vector<std::string> skipped;  // error pieces, in order
  };
  const Case cases[] = {
      {"a user name that is not text",
       {{uint32_t{1}, std::string("a"), int8_t{0}},
        {uint32_t{2}, util::Bytes{"b"}, int8_t{0}},
        {uint32_t{3}, std::string("c"), int8_t{0}}},
       2,
       {"column \"username\" holds bytes, expected text"}},
      {"hidden rows too",
       {{uint32_t{4}, std::string("d"), int8_t{-1}}, {uint32_t{5}, int64_t{9}, int8_t{-1}}},
       1,
       {"column \"username\" holds int64, expected text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> rows = c.rows;
    std::vector<std::string> skipped;
    auto records = forumkit::ResyncRecords(*adapter, qualified, t, columns, rows,
                                           [&](const Row&, const util::Error& e) { skipped.push_back(e.message()); });
    EXPECT_EQ(records.size(), c.records);
    ASSERT_EQ(skipped.size(), c.skipped.size());
    for (size_t i = 0; i < skipped.size(); ++i) EXPECT_NE(skipped[i].find(c.skipped[i]), std::string::npos) << skipped[i];
  }
}

}  // namespace
