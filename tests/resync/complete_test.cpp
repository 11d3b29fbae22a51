// A resync chunk's records completed a group at a time
// (resync::CompleteInGroups): the text the completed documents hold stays
// near its bound whatever the texts' length, and a failed read leaves the
// rest as they were.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "node/resync/resync.h"

namespace {

using forumkit::HandledResp;

// Completes each record with a text of text(id) bytes; the group sizes it
// was given, in order. The call numbered fail_at (from 1; 0: none) fails.
class Adapter final : public forumkit::ForumEventHandler {
 public:
  std::function<size_t(uint64_t id)> text;
  size_t fail_at = 0;
  std::vector<size_t> groups;

  util::Result<std::vector<HandledResp>> Analysis(std::string_view, std::string_view, std::span<const std::string>,
                                                  std::span<const std::string>, std::span<const util::Row>) override {
    return std::vector<HandledResp>{};
  }
  bool Handles(std::string_view) const override { return true; }
  util::Status LoadRowData(HandledResp&, std::stop_token) override { return {}; }
  Completed LoadRowDataBatch(std::span<HandledResp> records, std::stop_token) override {
    groups.push_back(records.size());
    if (groups.size() == fail_at) return {0, util::Fail("read failed")};
    for (HandledResp& r : records) {
      r.MutableData().Set("content", util::Bytes{std::string(text(std::get<uint64_t>(r.PrimaryId)), 'x')});
    }
    return {records.size(), {}};
  }
};

TEST(CompleteInGroupsTest, TheTextCompletedStaysNearItsBound) {
  constexpr size_t kBound = size_t{4} << 20;
  struct Case {
    const char* name;
    size_t records;
    std::function<size_t(uint64_t)> text;
    size_t fail_at = 0;
    size_t want_count;            // records completed
    size_t most_text;             // the most text they may hold
    std::vector<size_t> groups;   // empty: not checked
    size_t per_record = 0;        // the text per record of the chunks before (0: none)
    size_t want_per_record = 0;   // after
  };
  const std::vector<Case> cases = {
      {"short texts: all, a thousand at a time after the first group", 2500, [](uint64_t) { return size_t{10}; }, 0,
       2500, kBound, {64, 1000, 1000, 436}, 0, 10},
      {"no text (deletions)", 1200, [](uint64_t) { return size_t{0}; }, 0, 1200, 0, {64, 1000, 136}, 0, 1},
      // A thousand at once would hold 16 MiB.
      {"16 KiB each: up to the bound", 1000, [](uint64_t) { return size_t{16} << 10; }, 0, 256, kBound, {64, 192},
       0, size_t{16} << 10},
      {"a later chunk of short texts: no small first group", 1500, [](uint64_t) { return size_t{10}; }, 0, 1500,
       kBound, {1000, 500}, 10, 10},
      {"a later chunk of long texts: a first group of what the bound holds", 1000,
       [](uint64_t) { return size_t{128} << 10; }, 0, 32, kBound, {32}, size_t{128} << 10, size_t{128} << 10},
      {"a failed read stops with those before it", 2000, [](uint64_t) { return size_t{10}; }, 2, 64, kBound,
       {64, 1000}, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Adapter adapter;
    adapter.text = c.text;
    adapter.fail_at = c.fail_at;
    std::vector<HandledResp> records(c.records);
    for (size_t i = 0; i < records.size(); ++i) records[i].PrimaryId = uint64_t{i};
    size_t per_record = c.per_record;
    const auto done = resync::CompleteInGroups(adapter, records, kBound, per_record, {});
    EXPECT_EQ(per_record, c.want_per_record);
    EXPECT_EQ(done.count, c.want_count);
    EXPECT_EQ(done.failure.has_value(), c.fail_at == 0);
    size_t text = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      if (i >= done.count) {
        EXPECT_FALSE(records[i].Data) << "record " << i << " was left as it was";
        continue;
      }
      text += std::get<util::Bytes>(*records[i].Data->Find("content")).data.size();
    }
    EXPECT_LE(text, c.most_text);
    if (!c.groups.empty()) {
      EXPECT_EQ(adapter.groups, c.groups);
    }
    for (size_t g : adapter.groups) {
      EXPECT_LE(g, 1000u);
    }
  }
}

TEST(CompleteInGroupsTest, AStopEndsItBeforeTheNextGroup) {
  Adapter adapter;
  std::stop_source stop;
  adapter.text = [&](uint64_t) {
    stop.request_stop();
    return size_t{1};
  };
  std::vector<HandledResp> records(500);
  for (size_t i = 0; i < records.size(); ++i) records[i].PrimaryId = uint64_t{i};
  size_t per_record = 0;
  const auto done = resync::CompleteInGroups(adapter, records, size_t{4} << 20, per_record, stop.get_token());
  EXPECT_EQ(done.count, 64u);
  EXPECT_EQ(adapter.groups, std::vector<size_t>{64});
}

}  // namespace
