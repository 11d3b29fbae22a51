// Versions: the wall clock's milliseconds, never the same twice and never
// going back.
#include "node/binlog/version_clock.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

// Not atomic: a test sets it before starting its threads, and those only read it through FakeNow.
int64_t g_now = 0;
int64_t FakeNow() { return g_now; }

TEST(VersionClockTest, AboveTheLastWhateverTheClock) {
  struct Step {
    const char* what;
    int64_t now;        // the clock's reading
    int64_t floor;      // ContinueAbove before Next (0: none)
    int64_t want;
  };
  // The steps run in order on one clock, so each result rests on the one before. After 1005, a
  // reading of 900 gives 1006, the last plus one. A floor of 5000 gives 5001, and the later floor
  // of 10 leaves that alone, so 5002 follows.
  const Step steps[] = {
      {"the clock's millisecond", 1000, 0, 1000},
      {"the same millisecond again", 1000, 0, 1001},
      {"and again", 1000, 0, 1002},
      {"the clock caught up", 1005, 0, 1005},
      {"the clock stepped back", 900, 0, 1006},
      {"a restart above what was sent", 1010, 5000, 5001},
      {"a floor below changes nothing", 1010, 10, 5002},
      {"the clock past the floor", 9000, 0, 9000},
  };
  pipeline::VersionClock clock(FakeNow);
  EXPECT_EQ(clock.last(), 0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    g_now = s.now;
    if (s.floor) clock.ContinueAbove(s.floor);
    EXPECT_EQ(clock.Next(), s.want);
    EXPECT_EQ(clock.last(), s.want);
  }
}

TEST(VersionClockTest, UniqueAcrossThreads) {
  g_now = 42;
  pipeline::VersionClock clock(FakeNow);
  std::vector<std::vector<int64_t>> got(4);
  {
    // Leaving the block joins the jthreads, so got is complete when it is read below.
    std::vector<std::jthread> threads;
    for (auto& out : got) {
      threads.emplace_back([&clock, &out] {
        for (int i = 0; i < 1000; ++i) out.push_back(clock.Next());
      });
    }
  }
  std::set<int64_t> all;
  for (const auto& out : got) all.insert(out.begin(), out.end());
  // With time fixed at 42, 4000 distinct values from 42 to 4041 mean none was repeated or skipped.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 42);
  EXPECT_EQ(*all.rbegin(), 42 + 3999);
}

}  // namespace
