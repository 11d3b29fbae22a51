#include "lib/util/pause.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

// The answer says whether a stop came, whether it came before the pause,
// during it, or not at all.
TEST(PauseTest, TellsAStopFromTheTimeRunningOut) {
  std::stop_source none;
  EXPECT_TRUE(util::PauseFor(5ms, none.get_token()));

  std::stop_source before;
  before.request_stop();
  EXPECT_FALSE(util::PauseFor(10s, before.get_token()));

  std::stop_source during;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    during.request_stop();
  });
  EXPECT_FALSE(util::PauseFor(10s, during.get_token()));
}

// The same answers for a pause up to a point in time; a point already past
// ends the pause at once.
TEST(PauseTest, UntilTellsAStopFromTheDeadline) {
  const auto now = std::chrono::steady_clock::now();
  std::stop_source none;
  EXPECT_TRUE(util::PauseUntil(now - 1s, none.get_token()));
  EXPECT_TRUE(util::PauseUntil(now + 5ms, none.get_token()));

  std::stop_source before;
  before.request_stop();
  EXPECT_FALSE(util::PauseUntil(now + 10s, before.get_token()));

  std::stop_source during;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    during.request_stop();
  });
  EXPECT_FALSE(util::PauseUntil(now + 10s, during.get_token()));
}

}  // namespace
