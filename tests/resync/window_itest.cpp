// The edges of a resync window, with replicate run in this process so that a
// hook between the window's low end and its read can hold the read: a
// change just before the window is read with it; one just after its low end
// (the stream passing the window while the read waits) leaves the row to
// the live record, whether the read sees it (MyISAM) or not (an InnoDB
// snapshot); a chunk read ahead of a stream still busy with earlier changes
// enters after them.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/mysql/library.h"
#include "lib/site/curl_global.h"
#include "lib/site/site_url.h"
#include "node/config/config.h"
#include "node/config/settings.h"
#include "node/monitor/monitor.h"
#include "tests/resync/resync_fixture.h"

namespace {

using namespace std::chrono_literals;
using resync_test::Forum;
using resync_test::Forums;
using resync_test::ReadAll;

// What one hook call does: the test's change inside the window.
using Inside = std::function<void()>;

class WindowTest : public resync_test::ResyncFixture {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(mysql::LibraryInit());
    auto curl = site::CurlGlobal::Init();
    ASSERT_TRUE(curl);
    curl_.emplace(std::move(*curl));
  }
  static void TearDownTestSuite() { curl_.reset(); }

  void TearDown() override {
    if (m_) StopInProcess();
  }

  // Starts replicate here with `toml`'s [replicate] table; `inside` runs in
  // the first window, between its low end and its read.
  void StartInProcess(const Forum& f, const std::string& toml, Inside inside) {
    auto cfg = config::ParseConfig(Toml(f.type, f.prefix, toml), "test.toml");
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto settings = config::ReplicateSettingsFrom(*cfg);
    ASSERT_TRUE(settings) << settings.error().message();
    auto url = site::ParseSiteUrl(stub_->base_url());
    ASSERT_TRUE(url);
    WriteConfig(Toml(f.type, f.prefix, toml));
    auto hook = [this, inside = std::move(inside)] {
      if (!std::exchange(hooked_, true) && inside) inside();
    };
    auto m = monitor::MonitorHandler::NewMonitorHandler(*settings, dir_.path() + "/bin/replicate", *url,
                                                        {.from_current = false, .log_dir = {}, .warnings = {}, .resync_before_read = hook});
    ASSERT_TRUE(m) << m.error().message();
    m_ = std::move(*m);
    serv_ = std::thread([this] { served_ = m_->Serv(); });
    ASSERT_TRUE(testenv::WaitFor([&] { return Log().find("replication started") != std::string::npos; }, 20s)) << Log();
  }

  void StopInProcess() {
    m_->Term();
    serv_.join();
    EXPECT_TRUE(served_) << served_.error().message();
    m_.reset();
  }

  // The member records the stub accepted, in arrival order, with whether
  // the resync sent them (the log's pk lines say so).
  std::vector<nlohmann::json> Members() const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& n : Notifications()) {
      if (n["index"] == "user" && n["reply_code"] == 0) out.push_back(n["records"][0]);
    }
    return out;
  }

  static std::optional<site::CurlGlobal> curl_;
  std::unique_ptr<monitor::MonitorHandler> m_;
  std::thread serv_;
  util::Status served_;
  bool hooked_ = false;
};

std::optional<site::CurlGlobal> WindowTest::curl_;

TEST_F(WindowTest, AChangeAtTheWindowsEdgeIsNeverUndoneByTheRead) {
  const Forum f = Forums()[0];
  struct Case {
    const char* name;
    bool innodb;
    // Run before the resync is asked for (its live record delivered first).
    std::string before;
    // Run inside the window (after its low end, before the read); the test
    // waits for its live record before the read goes on.
    std::string inside;
    // The records member 3 must have, in order: (action, username).
    std::vector<std::pair<std::string, std::string>> member3;
  };
  const Case cases[] = {
      {"renamed just before the window: read with it", false, f.rename_member(3, "before"), "",
       {{"index", "before"}, {"index", "before"}}},
      {"hidden inside the window, MyISAM: left to the live record", false, "", f.hide_member(3, ""),
       {{"delete", "m3"}}},
      {"hidden inside the window, InnoDB snapshot: left to the live record", true, "", f.hide_member(3, ""),
       {{"delete", "m3"}}},
      {"renamed inside the window: left to the live record", true, "", f.rename_member(3, "inside"),
       {{"index", "inside"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.emplace(*srv_);
    stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
    ASSERT_TRUE(stub_->Start().has_value());
    std::filesystem::remove_all(StateDir());
    std::filesystem::remove(LogPath());
    hooked_ = false;
    ASSERT_NO_FATAL_FAILURE(LoadForum(f));
    std::string sql = AddMembers(f, 5);
    if (c.innodb) sql += "; ALTER TABLE pre_common_member ENGINE=InnoDB";
    ASSERT_TRUE(db_->Exec(sql));
    Inside inside;
    if (!c.inside.empty()) {
      inside = [&] {
        ASSERT_TRUE(db_->Exec(c.inside));
        // The stream passes the window's low end meanwhile.
        ASSERT_TRUE(testenv::WaitFor([&] { return !Members().empty(); }, 20s)) << Log();
      };
    }
    ASSERT_NO_FATAL_FAILURE(StartInProcess(f, Durable(10, 1), inside));
    if (!c.before.empty()) {
      ASSERT_TRUE(db_->Exec(c.before));
      ASSERT_TRUE(testenv::WaitFor([&] { return !Members().empty(); }, 20s)) << Log();
    }
    ASSERT_EQ(Command({"-resync", "members"}).exit_status, 0);
    ASSERT_TRUE(testenv::WaitFor([&] { return ResyncDone(); }, 30s)) << Log();
    StopInProcess();
    std::vector<std::pair<std::string, std::string>> got;
    int64_t last_version = 0;
    std::set<uint64_t> others;
    for (const nlohmann::json& r : Members()) {
      if (r["id"] != 3) {
        others.insert(r["id"].get<uint64_t>());
        continue;
      }
      got.emplace_back(r["action"], r["body"]["username"]);
      EXPECT_GT(r["version"].get<int64_t>(), last_version);
      last_version = r["version"].get<int64_t>();
    }
    EXPECT_EQ(got, c.member3);
    // The other rows were sent as they are.
    EXPECT_EQ(others, (std::set<uint64_t>{1, 2, 4, 5}));
  }
}

// A chunk read while the stream is still busy with earlier changes (a slow
// site, one record at a time) waits for the stream to pass it: its records
// come after every record of those changes, with higher versions.
TEST_F(WindowTest, AChunkReadAheadOfTheStreamEntersAfterTheChangesBeforeIt) {
  const Forum f = Forums()[0];
  ASSERT_NO_FATAL_FAILURE(LoadForum(f));
  std::string sql = AddMembers(f, 4);
  ASSERT_TRUE(db_->Exec(sql));
  stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
  ASSERT_TRUE(stub_->Start({"--delay-ms", "150"}).has_value());
  // Inside the window: five threads, whose records take the stream a while.
  Inside burst = [&] {
    std::string threads = "SET SESSION sql_mode = ''";
    for (int id = 1; id <= 5; ++id) threads += "; " + f.add_thread(id, "T" + std::to_string(id));
    ASSERT_TRUE(db_->Exec(threads));
  };
  ASSERT_NO_FATAL_FAILURE(StartInProcess(f, Durable(10, 1), burst));
  ASSERT_EQ(Command({"-resync", "members"}).exit_status, 0);
  ASSERT_TRUE(testenv::WaitFor([&] { return ResyncDone(); }, 60s)) << Log();
  StopInProcess();
  int64_t last_thread_seq = 0, first_member_seq = INT64_MAX, thread_version = 0, member_version = INT64_MAX;
  size_t threads = 0, members = 0;
  for (const nlohmann::json& n : Notifications()) {
    const nlohmann::json& r = n["records"][0];
    if (n["index"] == "content") {
      ++threads;
      last_thread_seq = std::max(last_thread_seq, n["seq"].get<int64_t>());
      thread_version = std::max(thread_version, r["version"].get<int64_t>());
    } else {
      ++members;
      first_member_seq = std::min(first_member_seq, n["seq"].get<int64_t>());
      member_version = std::min(member_version, r["version"].get<int64_t>());
    }
  }
  EXPECT_GE(threads, 5u);
  EXPECT_EQ(members, 4u);
  EXPECT_LT(last_thread_seq, first_member_seq);
  EXPECT_LT(thread_version, member_version);
}

}  // namespace
