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

}  // namespace
