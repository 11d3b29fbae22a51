// What the process-level tests of replicate share: a scratch forum database
// on the real MariaDB server, a sitestub of its own, replicate started
// through a link in a scratch folder (so its log lands there), and tables of
// cases from SQL statements to the notifications sitestub accepts.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/mysql/scratch_db.h"
#include "tests/support/child_process.h"
#include "tests/support/sitestub_process.h"
#include "tests/support/test_env.h"

namespace replicate_test {

using namespace std::chrono_literals;

inline const std::string kReplicate = FORUMSYNC_REPLICATE_BIN;

using testenv::ReadAll;

// The text of tests/fixtures/<name>.
inline std::string Fixture(std::string_view name) {
  return ReadAll(std::string(FORUMSYNC_SOURCE_DIR) + "/tests/fixtures/" + std::string(name));
}

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// SQL statements and what replicate must deliver for them.
struct Case {
  const char* name;
  std::string sql;
  // Expected notifications in order: index slot, then the record as JSON with
  // sorted keys and without its version stamp.
  std::vector<std::pair<std::string, std::string>> want;
  std::vector<std::string> log;  // expected pipeline entries (substrings), in order
};

// How a layout closes a case: statements that give exactly one notification,
// for a record whose "id" or body "uid" is the marker number, and one log
// entry holding log(marker). Since replicate follows one stream in binlog
// order, once the marker's notification has arrived everything the case
// produced has arrived before it.
struct Marker {
  std::function<std::string(uint32_t)> sql;
  std::function<std::string(uint32_t)> log;
};

// One replicate process over a scratch forum, with its own sitestub.
class ReplicateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = testenv::Mysql();
    if (!srv_) GTEST_SKIP() << "FORUMSYNC_TEST_MYSQL_PORT not set; run scripts/test";
    FORUMSYNC_SKIP_WITHOUT_SITESTUB();
    db_.emplace(*srv_);
    stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
    ASSERT_TRUE(stub_->Start().has_value());
    // Started through a link in a scratch folder, replicate keeps its log there.
    std::filesystem::create_directory(dir_.path() + "/bin");
    std::filesystem::create_symlink(kReplicate, dir_.path() + "/bin/replicate");
  }

  // Puts back the global settings SetGlobal changed.
  void TearDown() override {
    for (auto it = saved_globals_.rbegin(); it != saved_globals_.rend(); ++it) {
      scratch::Exec(db_->admin(), "SET GLOBAL " + it->first + " = " + it->second);
    }
  }

  // True when SetUp skipped or failed, so a derived SetUp must stop.
  bool NotSetUp() const { return IsSkipped() || HasFatalFailure(); }

  // Sets the server's global `name` to `value` (SQL) for this test; TearDown
  // puts the old value back. The test needs the server to itself (ALONE).
  void SetGlobal(const std::string& name, const std::string& value) {
    const std::string old = scratch::Scalar(db_->admin(), "SELECT @@GLOBAL." + name);
    ASSERT_FALSE(old.empty()) << name;
    ASSERT_TRUE(scratch::Exec(db_->admin(), "SET GLOBAL " + name + " = " + value)) << name;
    saved_globals_.emplace_back(name, old);
  }

  // Loads tests/fixtures files into the scratch database, in order.
  void Load(std::initializer_list<std::string_view> files) {
    for (std::string_view f : files) ASSERT_TRUE(db_->Exec(Fixture(f))) << f;
  }

  std::string Toml(const std::string& type, const std::string& prefix = "pw_", const std::string& extra = "") const {
    std::ostringstream t;
    t << "[mysql]\nhost = \"" << srv_->host << "\"\nport = " << srv_->port << "\nuser = \"" << srv_->user
      << "\"\npassword = \"" << srv_->password << "\"\ncharset = \"utf8mb4\"\nserver_id = " << ServerId()
      << "\n[forum]\ntype = \"" << type << "\"\ndatabase = \"" << db_->name() << "\"\ntable_prefix = \"" << prefix
      << "\"\n[site]\nhostname = \"bbs\"\ntoken = \"" << testenv::kSitestubToken << "\"\nenable_gzip = true\n"
      << extra;
    return t.str();
  }

  // The replica server_id replicate runs under.
  static uint32_t ServerId() { return testenv::ReplicaServerId(0); }

  std::string WriteConfig(const std::string& text) {
    const std::string path = dir_.path() + "/forum.toml";
    std::ofstream(path) << text;
    return path;
  }

  std::vector<std::string> Env() const {
    return {"FORUMSYNC_SITE_URL=" + stub_->base_url(), "FORUMSYNC_CONFIG_KEY=0123456789abcdef",
            "FORUMSYNC_CONFIG_KEY_FILE="};
  }

  std::string LogPath() const { return dir_.path() + "/bin/log/bbs.log"; }
  std::string Log() const { return ReadAll(LogPath()); }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(Log());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Starts replicate on a plain configuration for forum `type` with table
  // prefix `prefix` (and `extra` TOML appended), `env` added to its
  // environment, and waits until it streams.
  void Start(const std::string& type = "phpwind", const std::string& prefix = "pw_",
             const std::vector<std::string>& env = {}, const std::string& extra = "") {
    const std::string cfg = WriteConfig(Toml(type, prefix, extra));
    std::vector<std::string> all = Env();
    all.insert(all.end(), env.begin(), env.end());
    ASSERT_TRUE(proc_.Start({dir_.path() + "/bin/replicate", "-config-file", cfg, "-d=false"}, all,
                            dir_.path() + "/replicate.out")
                    .has_value());
    ASSERT_TRUE(testenv::WaitFor([&] { return Log().find("replication started") != std::string::npos; }, 20s))
        << ReadAll(dir_.path() + "/replicate.out");
  }

  // The notifications the stub accepted so far.
  std::vector<nlohmann::json> Notifications() const {
    std::vector<nlohmann::json> out;
    auto recs = stub_->Records();
    if (!recs) return out;
    for (auto& r : *recs) {
      if (r["endpoint"] == "notification") out.push_back(r);
    }
    return out;
  }

  // Runs `cases` in order against the running replicate, closing each with
  // `marker`, and checks every notification (index slot, signature, gzip
  // body, version stamp, record) and the pipeline's log entries. Then stops
  // replicate with SIGTERM and expects exit status 0.
  void RunCases(std::span<const Case> cases, const Marker& marker) {
    uint32_t mark = 9000;
    size_t seen = Notifications().size();
    size_t log_seen = LogLines().size();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const int64_t before = NowMs();
      ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; " + c.sql));
      ++mark;
      ASSERT_TRUE(db_->Exec(marker.sql(mark)));
      std::vector<nlohmann::json> all;
      const bool arrived = testenv::WaitFor(
          [&] {
            all = Notifications();
            if (all.size() <= seen) return false;
            nlohmann::json& last = all.back()["records"][0];
            return last["id"] == mark || (last["body"].is_object() && last["body"]["uid"] == mark);
          },
          10s);
      ASSERT_TRUE(arrived) << "marker " << mark << " never arrived; last: "
                           << (all.empty() ? std::string("none") : all.back().dump()) << "\n"
                           << Log();
      ASSERT_EQ(all.size(), seen + c.want.size() + 1) << all.back().dump();
      for (size_t i = 0; i < c.want.size(); ++i) {
        SCOPED_TRACE("notification " + std::to_string(i));
        const nlohmann::json& n = all[seen + i];
        EXPECT_EQ(n["index"], c.want[i].first);
        EXPECT_TRUE(n["sign_ok"].get<bool>());
        EXPECT_EQ(n["reply_code"], 0);
        EXPECT_EQ(n["content_type"], "application/json-gzip");
        ASSERT_EQ(n["records"].size(), 1u);
        nlohmann::json doc = n["records"][0];
        EXPECT_EQ(doc["version_type"], "external");
        const int64_t v = doc["version"].get<int64_t>();
        EXPECT_GE(v, before);
        EXPECT_LE(v, NowMs());
        doc.erase("version");
        doc.erase("version_type");
        EXPECT_EQ(doc.dump(), c.want[i].second);
      }
      seen = all.size();
      // The pipeline's entries for the case, then the marker's (written right
      // after the reply, so they may trail the stub's record a moment).
      const std::string marker_log = marker.log(mark);
      std::vector<std::string> lines;
      testenv::WaitFor(
          [&] {
            lines = LogLines();
            return !lines.empty() && lines.back().find(marker_log) != std::string::npos &&
                   lines.size() >= log_seen + c.log.size() + 1;
          },
          5s);
      ASSERT_EQ(lines.size(), log_seen + c.log.size() + 1) << Log();
      for (size_t i = 0; i < c.log.size(); ++i) {
        EXPECT_NE(lines[log_seen + i].find(c.log[i]), std::string::npos) << lines[log_seen + i];
      }
      log_seen = lines.size();
    }
    Stop();
  }

  // Stops replicate with SIGTERM and expects exit status 0.
  void Stop() {
    proc_.Signal(SIGTERM);
    EXPECT_EQ(proc_.Wait(20s), 0) << Log();
  }

  // The durable mode's state folder, for a [replicate] state_dir.
  std::string StateDir() const { return dir_.path() + "/state"; }

  std::optional<testenv::MysqlServer> srv_;
  std::optional<scratch::Db> db_;
  std::optional<testenv::SitestubProcess> stub_;
  testenv::TempDir dir_;
  testenv::ChildProcess proc_;

 private:
  std::vector<std::pair<std::string, std::string>> saved_globals_;  // (name, old value), in order set
};

// A ReplicateFixture over the PHPWind 8 tables.
class PhpwindFixture : public ReplicateFixture {
 protected:
  void SetUp() override {
    ReplicateFixture::SetUp();
    if (NotSetUp()) return;
    Load({"phpwind8.sql"});
  }
};

}  // namespace replicate_test
