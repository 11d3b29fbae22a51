/*
 * Checks the comparison with small hand-made histories, where each expected count can be worked
 * out by hand, and the extraction of changes from stub records. The fault cases share one
 * committed history and vary only what arrived. A separate test adds the table and commit times,
 * and the last one feeds JSON lines through the extraction.
 */
#include "tests/faults/checker.h"

#include <gtest/gtest.h>

namespace faults {
namespace {

// Arrivals built without a time get 0, so their delays come out negative and the maximum stays at
// its initial 0.
Change C(uint64_t key, const char* action, const char* value, int64_t at_us = 0) {
  return Change{key, action, value, at_us};
}

TEST(CheckerTest, CountsEachKindOfFault) {
  // Commit indexes are 0 and 1 for the two inserts, 2 for the update and 3 for the delete; key 1
  // owns 0, 2 and 3.
  const std::vector<Change> committed = {C(1, "insert", "a", 100), C(2, "insert", "b", 200),
                                         C(1, "update", "a2", 300), C(1, "delete", "", 400)};
  struct Case {
    const char* name;
    std::vector<Change> received;
    size_t lost, dup, reordered, unexpected;
  };
  // In the resent case indexes 0 and 1 arrive twice, giving two duplicates and no reordering. In
  // the reordered case index 2 arrives before 0, which gives one; the delete at 3 is then in order
  // again. The value "zz" matches no commit, so it is unexpected while the real update still
  // arrives.
  const std::vector<Case> cases = {
      {"exact", {C(1, "insert", "a"), C(2, "insert", "b"), C(1, "update", "a2"), C(1, "delete", "")}, 0, 0, 0, 0},
      {"other keys interleave freely",
       {C(2, "insert", "b"), C(1, "insert", "a"), C(1, "update", "a2"), C(1, "delete", "")}, 0, 0, 0, 0},
      {"lost", {C(1, "insert", "a"), C(1, "update", "a2"), C(1, "delete", "")}, 1, 0, 0, 0},
      {"resent after a reconnect",
       {C(1, "insert", "a"), C(2, "insert", "b"), C(1, "insert", "a"), C(2, "insert", "b"), C(1, "update", "a2"),
        C(1, "delete", "")},
       0, 2, 0, 0},
      {"reordered within a key",
       {C(1, "update", "a2"), C(1, "insert", "a"), C(2, "insert", "b"), C(1, "delete", "")}, 0, 0, 1, 0},
      {"never committed",
       {C(1, "insert", "a"), C(2, "insert", "b"), C(1, "update", "zz"), C(1, "update", "a2"), C(1, "delete", "")},
       0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No table is passed, so the state count stays 0 and ok() depends on the four counts of the
    // case alone.
    CheckResult r = Compare(committed, c.received);
    EXPECT_EQ(r.lost, c.lost);
    EXPECT_EQ(r.duplicated, c.dup);
    EXPECT_EQ(r.reordered, c.reordered);
    EXPECT_EQ(r.unexpected, c.unexpected);
    EXPECT_EQ(r.ok(), c.lost + c.dup + c.reordered + c.unexpected == 0) << r.Summary();
  }
}

TEST(CheckerTest, TableStateAndDelay) {
  const std::vector<Change> committed = {C(1, "insert", "a", 1'000'000), C(2, "insert", "b", 1'000'000),
                                         C(2, "delete", "", 2'000'000)};
  const std::vector<Change> received = {C(1, "insert", "a", 1'500'000), C(2, "insert", "b", 1'100'000),
                                        C(2, "delete", "", 4'000'000)};
  EXPECT_TRUE(Compare(committed, received, TableState{{1, "a"}}).ok());
  // The delays are 500,000, 100,000 and 2,000,000 us, and the delete of key 2 is the worst.
  EXPECT_EQ(Compare(committed, received, TableState{{1, "a"}}).max_delay_us, 2'000'000);
  EXPECT_EQ(Compare(committed, received, TableState{{1, "old"}}).state_mismatch, 1u);
  // Key 2 was last received as a delete, so a row for it is a mismatch even though "b" was once
  // its value.
  EXPECT_EQ(Compare(committed, received, TableState{{1, "a"}, {2, "b"}}).state_mismatch, 1u);
}

TEST(CheckerTest, ReadsAcceptedMemberNotifications) {
  const std::vector<nlohmann::json> records = {
      nlohmann::json::parse(R"({"endpoint":"notification","index":"user","status":200,"reply_code":0,
        "received_at_us":7,"records":[{"action":"insert","body":{"uid":5,"username":"x"}}]})"),
      nlohmann::json::parse(R"({"endpoint":"notification","index":"user","status":500,"reply_code":null,
        "received_at_us":8,"records":[{"action":"delete","body":{"uid":5}}]})"),
      nlohmann::json::parse(R"({"endpoint":"heart-beat","status":200,"reply_code":0,"records":null})"),
      nlohmann::json::parse(R"({"endpoint":"notification","index":"user","status":200,"reply_code":0,
        "received_at_us":9,"records":[{"action":"delete","body":{"uid":5}}]})"),
  };
  std::vector<Change> got = AcceptedMemberChanges(records);
  // The reply with status 500 and the heart-beat are left out; the first and last lines remain, in
  // their original order.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key, 5u);
  EXPECT_EQ(got[0].value, "x");
  EXPECT_EQ(got[0].at_us, 7);
  EXPECT_EQ(got[1].action, "delete");
  EXPECT_EQ(got[1].value, "");
}

}  // namespace
}  // namespace faults
