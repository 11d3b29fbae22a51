// What protects the site service, with replicate as a process: [site]
// max_per_second caps live, spooled and resync notifications together, and a
// 429 or 503 with Retry-After pauses sending in the durable mode only.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "tests/monitor/replicate_fixture.h"
#include "tests/support/run_command.h"

namespace {

using namespace std::chrono_literals;
using replicate_test::ReadAll;

class LimitsTest : public replicate_test::PhpwindFixture {
 protected:
  std::vector<int64_t> Arrivals() const {
    std::vector<int64_t> at;
    for (const nlohmann::json& n : Notifications()) at.push_back(n["received_at_us"].get<int64_t>());
    std::sort(at.begin(), at.end());
    return at;
  }
};

TEST_F(LimitsTest, RetryAfterPausesSendingInTheDurableModeOnly) {
  struct Case {
    const char* name;
    bool durable;
    bool paused;
  };
  const Case cases[] = {{"durable: paused for the time asked", true, true},
                        {"default: a failed attempt, as always", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
    ASSERT_TRUE(stub_->Start({"--status", "429", "--retry-after", "2", "--faults-first", "1"}).has_value());
    std::filesystem::remove(LogPath());
    std::filesystem::remove_all(StateDir());
    Start("corvalle", "pw_", {}, c.durable ? "[replicate]\nstate_dir = \"" + StateDir() + "\"\n" : "");
    ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (" +
                          std::to_string(c.durable ? 1 : 2) + ", '" + (c.durable ? "a" : "b") + "')"));
    ASSERT_TRUE(stub_->WaitForNotifications(2, 20s)) << Log();
    const auto at = Arrivals();
    ASSERT_EQ(at.size(), 2u);
    const bool warned = Log().find("the site asks to pause sending") != std::string::npos;
    EXPECT_EQ(warned, c.paused) << Log();
    if (c.paused) {
      EXPECT_GE(at[1] - at[0], 2'000'000);
    }
    Stop();
  }
}

// Live changes and a resync at once: together they never go faster than the
// cap (a second's worth at once, then the rate), and every record arrives.
TEST_F(LimitsTest, TheCapHoldsForLiveAndResyncRecordsTogether) {
  constexpr int kRate = 20;
  std::string sql = "SET SESSION sql_mode = ''";
  for (int id = 1; id <= 30; ++id) {
    sql += "; INSERT INTO pw_members (uid, username, gender) VALUES (" + std::to_string(id) + ", 'm" +
           std::to_string(id) + "', 1)";
  }
  ASSERT_TRUE(db_->Exec(sql));
  // Written right after the fixture's [site] table, so the cap is its.
  Start("corvalle", "pw_", {},
        "max_per_second = " + std::to_string(kRate) + "\n[replicate]\nstate_dir = \"" + StateDir() +
            "\"\nin_flight = 4\nresync_chunk_rows = 5\n");
  const auto asked = testenv::RunCommand(
      {dir_.path() + "/bin/replicate", "-config-file", dir_.path() + "/forum.toml", "-d=false", "-resync", "members"},
      Env());
  ASSERT_EQ(asked.exit_status, 0) << asked.err;
  for (int id = 101; id <= 115; ++id) {
    ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (" +
                          std::to_string(id) + ", 'live" + std::to_string(id) + "')"));
  }
  ASSERT_TRUE(stub_->WaitForNotifications(45, 60s)) << Log();
  const auto at = Arrivals();
  ASSERT_GE(at.size(), 45u);
  for (size_t i = 0; i < at.size(); ++i) {
    for (size_t j = i; j < at.size(); ++j) {
      const double span = static_cast<double>(at[j] - at[i]) / 1e6;
      ASSERT_LE(static_cast<double>(j - i + 1), kRate * span + kRate + 1) << i << ".." << j;
    }
  }
  Stop();
}

}  // namespace
