#include "lib/util/thread_annotations.h"

#include <gtest/gtest.h>

#include <latch>
#include <stop_token>
#include <thread>

namespace {

// A flag a waiter waits for, and a latch that tells the other thread the
// waiter is inside its wait: it counts down with the lock held, and the lock
// is only given up by the wait, so whoever takes the lock after the latch
// finds the waiter waiting.
struct Waiting {
  util::Mutex mu;
  util::CondVar cv;
  bool flag GUARDED_BY(mu) = false;
  std::latch inside{1};
};

TEST(CondVarTest, SignalWakesAWaiter) {
  Waiting w;
  std::jthread signaller([&] {
    w.inside.wait();
    util::MutexLock lock(&w.mu);
    w.flag = true;
    w.cv.Signal();
  });
  util::MutexLock lock(&w.mu);
  w.inside.count_down();
  while (!w.flag) w.cv.Wait(w.mu);
  EXPECT_TRUE(w.flag);
}

// The stop-aware wait ends on a signal as well as on a stop, and says which.
TEST(CondVarTest, StopAwareWaitTellsASignalFromAStop) {
  struct Case {
    const char* name;
    bool stop_before;  // the stop comes before the wait
    bool stop_during;  // the other thread stops instead of signalling
    bool want_flag;
    bool want_result;  // of the last Wait
  };
  const Case cases[] = {
      {"signalled", false, false, true, true},
      {"stopped before", true, false, false, false},
      {"stopped during", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Waiting w;
    std::stop_source stop;
    if (c.stop_before) stop.request_stop();
    std::jthread other([&] {
      w.inside.wait();
      util::MutexLock lock(&w.mu);
      if (c.stop_during) {
        stop.request_stop();
      } else if (!c.stop_before) {
        w.flag = true;
        w.cv.Signal();
      }
    });
    util::MutexLock lock(&w.mu);
    w.inside.count_down();
    bool result = true;
    while (!w.flag && result) result = w.cv.Wait(w.mu, stop.get_token());
    EXPECT_EQ(w.flag, c.want_flag);
    EXPECT_EQ(result, c.want_result);
  }
}

}  // namespace
