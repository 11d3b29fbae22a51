// replicate with records in flight ([replicate] in_flight): against a site
// whose replies take random times, the records of one member still arrive
// in commit order; failures and stops behave as with one record at a time.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <sstream>

#include "tests/monitor/replicate_fixture.h"

namespace {

using namespace std::chrono_literals;

class InFlightTest : public replicate_test::PhpwindFixture {
 protected:
  void StartWith(int in_flight, const std::vector<std::string>& stub_options) {
    stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
    ASSERT_TRUE(stub_->Start(stub_options).has_value());
    Start("phpwind", "pw_", {}, "[replicate]\nin_flight = " + std::to_string(in_flight) + "\n");
  }

  // Commits `changes` (uid, new username or "" to insert with "i<uid>"),
  // many statements per round trip; returns them as committed.
  void Commit(const std::vector<std::pair<int, std::string>>& changes) {
    std::string sql;
    for (size_t i = 0; i < changes.size(); ++i) {
      const auto& [uid, name] = changes[i];
      sql += name.empty() ? "INSERT INTO pw_members (uid, username) VALUES (" + std::to_string(uid) + ", 'i" +
                                std::to_string(uid) + "');"
                          : "UPDATE pw_members SET username = '" + name + "' WHERE uid = " + std::to_string(uid) + ";";
      if (i % 50 == 49 || i + 1 == changes.size()) {
        ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; " + sql));
        sql.clear();
      }
    }
  }

  // The usernames the stub accepted per uid, in arrival order.
  std::map<int, std::vector<std::string>> Arrived() const {
    std::map<int, std::vector<std::string>> out;
    for (const nlohmann::json& n : Notifications()) {
      if (n["reply_code"] != 0) continue;
      const nlohmann::json& body = n["records"][0]["body"];
      out[body["uid"].get<int>()].push_back(body["username"]);
    }
    return out;
  }
  size_t Count(const std::map<int, std::vector<std::string>>& m) const {
    size_t n = 0;
    for (const auto& [uid, names] : m) n += names.size();
    return n;
  }
};

// Many changes to few members and few changes to many, with replies taking
// 2 to 32 ms at random: each member's records arrive in commit order, each
// once.
TEST_F(InFlightTest, PerMemberOrderUnderRandomSiteDelays) {
  StartWith(64, {"--delay-ms", "2", "--jitter-ms", "30", "--seed", "3"});
  std::vector<std::pair<int, std::string>> changes;
  std::map<int, std::vector<std::string>> want;
  for (int uid = 1; uid <= 10; ++uid) {
    changes.emplace_back(uid, "");
    want[uid].push_back("i" + std::to_string(uid));
  }
  for (int round = 0; round < 20; ++round) {
    for (int uid = 1; uid <= 10; ++uid) {
      const std::string name = "r" + std::to_string(uid) + "-" + std::to_string(round);
      changes.emplace_back(uid, name);
      want[uid].push_back(name);
    }
  }
  for (int uid = 1000; uid < 1300; ++uid) {
    changes.emplace_back(uid, "");
    want[uid].push_back("i" + std::to_string(uid));
  }
  Commit(changes);
  std::map<int, std::vector<std::string>> got;
  ASSERT_TRUE(testenv::WaitFor([&] { return Count(got = Arrived()) >= changes.size(); }, 60s))
      << Count(got) << " of " << changes.size();
  EXPECT_EQ(got, want);
  // Each member's records carry versions that go up from one change to the
  // next, however many changes fall in one millisecond.
  std::map<int, int64_t> last;
  for (const nlohmann::json& n : Notifications()) {
    if (n["reply_code"] != 0) continue;
    const nlohmann::json& rec = n["records"][0];
    const int uid = rec["body"]["uid"].get<int>();
    const int64_t version = rec["version"].get<int64_t>();
    EXPECT_GT(version, last[uid]) << "member " << uid;
    last[uid] = version;
  }
  EXPECT_EQ(Log().find("level=error"), std::string::npos) << Log();
  Stop();
}

// Half the requests fail: a record whose three attempts all fail is logged
// and dropped as with one record at a time, the others are delivered, and
// no member's records overtake each other.
TEST_F(InFlightTest, RecordsFailingThreeTimesAmongOthers) {
  StartWith(8, {"--fail-rate", "0.5", "--seed", "11"});
  std::vector<std::pair<int, std::string>> changes;
  for (int uid = 1; uid <= 20; ++uid) changes.emplace_back(uid, "");
  for (int round = 0; round < 5; ++round) {
    for (int uid = 1; uid <= 20; ++uid) changes.emplace_back(uid, "r" + std::to_string(uid) + "-" + std::to_string(round));
  }
  Commit(changes);
  const std::string table = "table=" + db_->name() + ".pw_members";
  auto pipeline_entries = [&] {
    size_t n = 0;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) n += line.find(table) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(testenv::WaitFor([&] { return pipeline_entries() >= changes.size(); }, 60s)) << Log();
  const auto got = Arrived();
  size_t failed = 0;
  {
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      failed += line.find(table) != std::string::npos && line.find("level=error") != std::string::npos;
    }
  }
  EXPECT_GT(failed, 0u);
  EXPECT_EQ(Count(got) + failed, changes.size());
  // Each member's delivered names keep their commit order.
  for (const auto& [uid, names] : got) {
    std::vector<std::string> order;
    for (const auto& [u, name] : changes) {
      if (u == uid) order.push_back(name.empty() ? "i" + std::to_string(uid) : name);
    }
    size_t at = 0;
    for (const std::string& n : names) {
      while (at < order.size() && order[at] != n) ++at;
      EXPECT_LT(at, order.size()) << "member " << uid << ": " << n << " out of order";
    }
  }
  Stop();
}

// A stop while every record in flight waits for a slow reply ends replicate
// in order, at once: well within the bound below, on a busy machine too,
// where waiting for the replies would take a minute.
TEST_F(InFlightTest, StopWithAFullPipeline) {
  StartWith(16, {"--delay-ms", "60000"});
  std::vector<std::pair<int, std::string>> changes;
  for (int uid = 1; uid <= 200; ++uid) changes.emplace_back(uid, "");
  Commit(changes);
  ASSERT_TRUE(stub_->WaitForNotifications(16, 10s));
  proc_.Signal(SIGTERM);
  EXPECT_EQ(proc_.Wait(30s), 0);
  EXPECT_NE(Log().find("replication stopped"), std::string::npos) << Log();
}

}  // namespace
