// The ids a failed batch is logged with.
#include "node/dump/batch_ids.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/forumkit/fields.h"

namespace {

using forumkit::HandledResp;

HandledResp Record(util::Value id) {
  HandledResp r;
  r.PrimaryId = std::move(id);
  return r;
}

std::vector<HandledResp> Members(std::initializer_list<uint64_t> uids) {
  std::vector<HandledResp> out;
  for (uint64_t u : uids) out.push_back(Record(u));
  return out;
}

// Every other uid from `first`, `n` of them: no two are consecutive.
std::vector<HandledResp> Alternating(uint64_t first, size_t n) {
  std::vector<HandledResp> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Record(first + 2 * i));
  return out;
}

TEST(BatchIdsTest, Shapes) {
  struct Case {
    std::string name;
    std::vector<HandledResp> records;
    std::string want;
  };
  std::vector<HandledResp> threads;
  for (uint64_t tid : {7, 8, 9, 11}) threads.push_back(Record(forumkit::ThreadDocumentId(tid)));
  std::vector<HandledResp> widths = {Record(uint32_t{5}), Record(int64_t{6}), Record(uint8_t{7}), Record(int16_t{9})};
  std::vector<HandledResp> odd = {Record(uint64_t{4}), Record(util::Absent{}), Record(std::string("thread-")),
                                  Record(std::string("thread-1x")), Record(std::string("thread--2")),
                                  Record(std::string("post-3")), Record(int32_t{-5}), Record(uint64_t{5})};
  // 170 runs of two: "1,2,4,5,..." is longer than the limit.
  std::vector<HandledResp> pairs;
  for (uint64_t i = 0; i < 170; ++i) {
    pairs.push_back(Record(3 * i + 1));
    pairs.push_back(Record(3 * i + 2));
  }
  const std::vector<Case> cases = {
      {"one member", Members({12}), "12"},
      {"two in a row", Members({12, 13}), "12,13"},
      {"runs and gaps", Members({12, 13, 15, 16, 17, 18, 40, 42, 43, 44}), "12,13,15-18,40,42-44"},
      {"out of order, with a repeat", Members({40, 15, 12, 17, 16, 13, 16}), "12,13,15-17,40"},
      {"thread ids are their tids", threads, "7-9,11"},
      {"any integer width", widths, "5-7,9"},
      {"ids that are no number are left out", odd, "4,5"},
      {"nothing that is a number", {Record(util::Absent{}), Record(std::string("x"))}, ""},
      {"no records", {}, ""},
      {"the largest ids", Members({UINT64_MAX - 2, UINT64_MAX - 1, UINT64_MAX}), "18446744073709551613-18446744073709551615"},
      // Consecutive ids are one run, however many.
      {"thousands without a gap", [] {
         std::vector<HandledResp> v;
         for (uint64_t i = 1000; i < 6000; ++i) v.push_back(Record(i));
         return v;
       }(), "1000-5999"},
      // Too long a list: the span, whose rows are the batch.
      {"thousands with gaps", Alternating(101, 2000), "101..4099"},
      {"runs of two are written out, so too long as well", pairs, "1..509"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = dump::BatchIds(c.records);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), dump::kMaxBatchIdsText);
  }
}

// The longest list that is still written as a list, and one id more.
TEST(BatchIdsTest, LimitIsTheListLength) {
  // Ids 100000.. every other one: "100000,100002,..." is 7 characters an id.
  std::vector<HandledResp> records = Alternating(100000, 1);
  std::string last;
  while (true) {
    std::string got = dump::BatchIds(records);
    if (got.find("..") != std::string::npos) {
      EXPECT_EQ(got, "100000.." + std::to_string(100000 + 2 * (records.size() - 1)));
      break;
    }
    ASSERT_LE(got.size(), dump::kMaxBatchIdsText);
    last = std::move(got);
    records.push_back(Record(100000 + 2 * records.size()));
  }
  // The last list fitted, and one id more (7 characters) would not have.
  EXPECT_LE(last.size(), dump::kMaxBatchIdsText);
  EXPECT_GT(last.size() + 7, dump::kMaxBatchIdsText);
}

}  // namespace
