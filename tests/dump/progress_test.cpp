// The text of the progress lines shown at a terminal.
#include "node/dump/progress.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressLineTest, Shapes) {
  struct Case {
    std::string name;
    dump::ProgressSnapshot s;
    std::string want;
  };
  // `failed` and `stopped_early` are not parameters; the two cases that need them set them on the
  // result.
  auto snap = [](uint64_t read, uint64_t delivered, int64_t estimate, double seconds, bool running, bool finished) {
    dump::ProgressSnapshot s;
    s.name = "discuzThread";
    s.read = read;
    s.delivered = delivered;
    s.estimate = estimate;
    s.seconds = seconds;
    s.running = running;
    s.finished = finished;
    return s;
  };
  // An estimate of -1 means there is none, so the line shows no time left. The rate is 100
  // delivered in 10 s, not 300 read.
  dump::ProgressSnapshot failed = snap(300, 100, -1, 10, true, false);
  failed.failed = 200;
  dump::ProgressSnapshot stopped = snap(300, 300, 900, 3, false, true);
  stopped.stopped_early = true;
  // Rate and time left both follow delivered rows: 1000 in 2 s is 500 rows/s, and the remaining
  // 3000 take 6 s. Delivering more than the estimate gives 0:00, never a negative time. From one
  // hour on the time gains a field: 36000 rows at 10 per second are 1:00:00. A finished line shows
  // the time taken and ignores the estimate.
  const std::vector<Case> cases = {
      {"not started", snap(0, 0, -1, 0, false, false), "discuzThread    read 0  delivered 0  waiting"},
      {"time left from the estimate", snap(1200, 1000, 4000, 2, true, false),
       "discuzThread    read 1200  delivered 1000  500 rows/s  left ~0:06"},
      {"past the estimate", snap(5000, 5000, 4000, 10, true, false),
       "discuzThread    read 5000  delivered 5000  500 rows/s  left ~0:00"},
      {"no estimate", failed, "discuzThread    read 300  delivered 100  failed 200  10 rows/s"},
      {"hours", snap(10, 10, 36010, 1, true, false), "discuzThread    read 10  delivered 10  10 rows/s  left ~1:00:00"},
      {"done", snap(300, 300, 900, 3, false, true), "discuzThread    read 300  delivered 300  100 rows/s  done in 0:03"},
      {"stopped early", stopped, "discuzThread    read 300  delivered 300  100 rows/s  stopped early after 0:03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump::FormatProgressLine(c.s), c.want);
  }
}

}  // namespace
