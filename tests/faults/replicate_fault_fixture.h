// The fault suite's fixture: a scratch PHPWind forum on the suite's own
// server, replicate as a process posting to sitestub, a steady writer whose
// committed changes are the truth, and the means to kill, restart and
// inspect the server.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/faults/checker.h"
#include "tests/faults/fault_proxy.h"
#include "tests/mysql/scratch_db.h"
#include "tests/support/child_process.h"
#include "tests/support/sitestub_process.h"
#include "tests/support/test_env.h"

namespace faults {


using namespace std::chrono_literals;
using nlohmann::json;

inline const std::string kReplicate = FORUMSYNC_REPLICATE_BIN;

inline int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using testenv::ReadAll;

inline std::string Seconds(int64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(us) / 1e6);
  return buf;
}

// Seconds from `t` to now.
inline double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

inline void Figure(const std::string& text) {
  std::cout << "FIGURE " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << ": " << text
            << std::endl;
}

// A plain connection that reports failure instead of failing the test: the
// server may be down on purpose. `via_socket` connects through the server's
// local socket, out of reach of link faults on its TCP port.
inline std::unique_ptr<MYSQL, scratch::MysqlCloser> TryConnect(const testenv::MysqlServer& srv, const std::string& db,
                                                               bool via_socket = false) {
  std::unique_ptr<MYSQL, scratch::MysqlCloser> m(mysql_init(nullptr));
  const char* socket = via_socket ? std::getenv("FORUMSYNC_TEST_MYSQL_SOCKET") : nullptr;
  if (via_socket && socket == nullptr) return nullptr;
  unsigned protocol = via_socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  unsigned timeout = 5;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Connector/C takes the socket only for "localhost".
  if (!mysql_real_connect(m.get(), via_socket ? "localhost" : srv.host.c_str(), srv.user.c_str(), srv.password.c_str(),
                          db.empty() ? nullptr : db.c_str(), srv.port, socket, CLIENT_MULTI_STATEMENTS)) {
    return nullptr;
  }
  return m;
}

// A steady stream of single-row member changes, each committed on its own:
// every uid is inserted, renamed twice and deleted, round robin over a few
// live uids, and never used again, so that each change is unique. Every change
// whose commit is certain is kept as the truth; a statement that fails with
// the server going away is resolved by reading the row back once the server
// answers again. `session_sql` (e.g. "SET SESSION gtid_domain_id = 1") runs
// on each of its connections; the names it writes start with `value_prefix`
// (names are unique in the table: writers that share one need prefixes of
// their own).
class LoadWriter {
 public:
  LoadWriter(testenv::MysqlServer srv, std::string db, uint32_t first_uid, std::chrono::microseconds pause,
             bool via_socket = false, std::string session_sql = "", std::string value_prefix = "v")
      : srv_(std::move(srv)),
        db_(std::move(db)),
        first_uid_(first_uid),
        pause_(pause),
        via_socket_(via_socket),
        session_sql_(std::move(session_sql)),
        value_prefix_(std::move(value_prefix)) {}
  ~LoadWriter() { Stop(); }

  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  // Stops after the statement in progress; the truth is complete afterwards.
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  std::vector<Change> committed() {
    std::lock_guard lock(mu_);
    return committed_;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return committed_.size();
  }
  std::string error() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  static constexpr uint32_t kKeys = 40;

  void Run(std::stop_token stop) {
    std::vector<uint64_t> uid_of(kKeys);
    std::vector<int> state(kKeys, -1);  // -1 absent, else renames done
    uint64_t next_uid = first_uid_;
    for (uint64_t& u : uid_of) u = next_uid++;
    uint64_t step = 0;
    std::unique_ptr<MYSQL, scratch::MysqlCloser> conn;
    while (!stop.stop_requested()) {
      if (!conn) {
        conn = TryConnect(srv_, db_, via_socket_);
        if (!conn || mysql_query(conn.get(), "SET SESSION sql_mode = ''") != 0 ||
            (!session_sql_.empty() && mysql_query(conn.get(), session_sql_.c_str()) != 0)) {
          conn.reset();
          std::this_thread::sleep_for(50ms);
          continue;
        }
      }
      const uint32_t slot = static_cast<uint32_t>(step % kKeys);
      const uint64_t uid = uid_of[slot];
      Change c;
      c.key = uid;
      const std::string value = value_prefix_ + std::to_string(step);
      std::string sql;
      if (state[slot] < 0) {
        c.action = "insert";
        c.value = value;
        sql = "INSERT INTO pw_members (uid, username) VALUES (" + std::to_string(uid) + ", '" + value + "')";
      } else if (state[slot] < 2) {
        c.action = "update";
        c.value = value;
        sql = "UPDATE pw_members SET username = '" + value + "' WHERE uid = " + std::to_string(uid);
      } else {
        c.action = "delete";
        sql = "DELETE FROM pw_members WHERE uid = " + std::to_string(uid);
      }
      c.at_us = NowUs();
      bool done = mysql_query(conn.get(), sql.c_str()) == 0;
      if (!done) {
        conn.reset();
        auto resolved = Resolve(c, stop);
        if (!resolved) return;  // stopped while the server was away
        done = *resolved;
      }
      if (done) {
        state[slot] = c.action == "delete" ? -1 : state[slot] + 1;
        if (c.action == "delete") uid_of[slot] = next_uid++;
        std::lock_guard lock(mu_);
        committed_.push_back(std::move(c));
        ++step;
      }
      std::this_thread::sleep_for(pause_);
    }
  }

  // Whether `c` took effect, read back once the server answers (for up to a
  // minute); nullopt when stopped or the server never answered.
  std::optional<bool> Resolve(const Change& c, std::stop_token stop) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < give_up) {
      auto conn = TryConnect(srv_, db_, via_socket_);
      if (conn) {
        const std::string q = "SELECT username FROM pw_members WHERE uid = " + std::to_string(c.key);
        if (mysql_query(conn.get(), q.c_str()) == 0) {
          std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> r(mysql_store_result(conn.get()),
                                                                    &mysql_free_result);
          MYSQL_ROW row = r ? mysql_fetch_row(r.get()) : nullptr;
          if (c.action == "delete") return row == nullptr;
          return row != nullptr && row[0] != nullptr && c.value == row[0];
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    std::lock_guard lock(mu_);
    if (!stop.stop_requested()) error_ = "server did not answer for a minute";
    return std::nullopt;
  }

  const testenv::MysqlServer srv_;
  const std::string db_;
  const uint32_t first_uid_;
  const std::chrono::microseconds pause_;
  const bool via_socket_;
  const std::string session_sql_;
  const std::string value_prefix_;
  std::mutex mu_;
  std::vector<Change> committed_;
  std::string error_;
  std::jthread thread_;
};

class ReplicateFaultTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kMarkerUid = 16'000'000;

  void SetUp() override {
    srv_ = testenv::Mysql();
    if (!srv_) GTEST_SKIP() << "FORUMSYNC_TEST_MYSQL_PORT not set; run scripts/test-faults";
    FORUMSYNC_SKIP_WITHOUT_SITESTUB();
    db_.emplace(*srv_);
    // Cases restart the server; the scratch database's connection follows.
    my_bool reconnect = 1;
    mysql_optionsv(db_->admin(), MYSQL_OPT_RECONNECT, &reconnect);
    ASSERT_TRUE(db_->Exec(ReadAll(std::string(FORUMSYNC_SOURCE_DIR) + "/tests/fixtures/phpwind8.sql")));
  }

  void TearDown() override {
    if (proc_.running()) {
      proc_.Signal(SIGTERM);
      if (!proc_.Wait(10s)) proc_.Signal(SIGKILL);
      proc_.Wait(5s);
    }
    // A case that killed the server leaves it running again for the next one.
    if (srv_ && !TryConnect(*srv_, "")) RestartServer(0s);
  }

  void StartStub(const std::vector<std::string>& options = {}) {
    stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
    ASSERT_TRUE(stub_->Start(options).has_value());
  }

  // Starts replicate (its MySQL address at `port`, the server's by default)
  // and waits until it streams.
  void StartReplicate(uint16_t port = 0) {
    StartReplicateIn(dir_.path(), proc_, stub_->base_url(), port, 0);
  }

  // Starts a replicate of its own from `dir` as `proc`, posting to
  // `site_url`, and waits until it streams; its log is `dir`/bin/log/bbs.log.
  // Concurrent instances need distinct `instance` numbers: the server ends
  // the older of two dump connections with the same server id.
  void StartReplicateIn(const std::string& dir, testenv::ChildProcess& proc, const std::string& site_url,
                        uint16_t port, int instance) {
    LaunchReplicateIn(dir, proc, site_url, port, instance);
    ASSERT_FALSE(HasFatalFailure());
    const std::string log = dir + "/bin/log/bbs.log";
    ASSERT_TRUE(testenv::WaitFor([&] { return ReadAll(log).find("replication started") != std::string::npos; }, 20s))
        << ReadAll(dir + "/replicate.out");
  }

  // Starts replicate as StartReplicateIn does, without waiting for it to
  // stream (it may be refused); its standard output and error go to
  // `dir`/replicate.out.
  void LaunchReplicateIn(const std::string& dir, testenv::ChildProcess& proc, const std::string& site_url,
                         uint16_t port, int instance) {
    std::ostringstream t;
    t << "[mysql]\nhost = \"127.0.0.1\"\nport = " << (port ? port : srv_->port) << "\nuser = \"" << srv_->user
      << "\"\npassword = \"" << srv_->password << "\"\ncharset = \"utf8mb4\"\nserver_id = "
      << 6000 + getpid() % 1000 * 10 + instance << "\n[forum]\ntype = \"phpwind\"\ndatabase = \"" << db_->name()
      << "\"\ntable_prefix = \"pw_\"\n[site]\nhostname = \"bbs\"\ntoken = \"" << testenv::kSitestubToken
      << "\"\nenable_gzip = true\n" << extra_toml_;
    if (!std::filesystem::exists(dir + "/bin/replicate")) {
      std::filesystem::create_directories(dir + "/bin");
      std::filesystem::create_symlink(kReplicate, dir + "/bin/replicate");
    }
    const std::string cfg = dir + "/forum.toml";
    std::ofstream(cfg) << t.str();
    const std::string log = dir + "/bin/log/bbs.log";
    std::filesystem::remove(log);
    ASSERT_TRUE(proc.Start({dir + "/bin/replicate", "-config-file", cfg, "-d=false"},
                           Env(site_url), dir + "/replicate.out")
                    .has_value());
  }

  // replicate's environment: the site URL and extra_env_.
  std::vector<std::string> Env(const std::string& site_url) const {
    std::vector<std::string> env{"FORUMSYNC_SITE_URL=" + site_url};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  std::string LogPath() const { return dir_.path() + "/bin/log/bbs.log"; }
  std::string Log() const { return ReadAll(LogPath()); }
  size_t LogCount(const std::string& needle) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }

  // Records the stub accepted so far (cheap: its counters only).
  size_t Accepted() const {
    auto s = stub_->Stats();
    return s ? (*s)["records"].get<size_t>() : 0;
  }

  // What a kill inside one long insert saw (InsertMembersAndKill).
  struct KilledInsert {
    int64_t at_us = 0;     // when the insert began (for BigTruth)
    size_t at_kill = 0;    // records the site had accepted at the kill
    double pace = 0;       // records per second accepted until the kill
  };

  // Inserts members first .. first + rows - 1 in one statement (one
  // transaction) and SIGKILLs replicate once the site has accepted
  // `kill_after` of their records.
  void InsertMembersAndKill(uint32_t first, int rows, size_t kill_after, KilledInsert* out) {
    out->at_us = NowUs();
    ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) SELECT seq, "
                          "CONCAT('t', seq) FROM seq_" + std::to_string(first) + "_to_" +
                          std::to_string(first + static_cast<uint32_t>(rows) - 1)));
    ASSERT_TRUE(testenv::WaitFor([&] { return Accepted() > 0; }, std::chrono::seconds(60))) << Log();
    const auto streaming = std::chrono::steady_clock::now();
    ASSERT_TRUE(testenv::WaitFor([&] { return Accepted() >= kill_after; }, std::chrono::seconds(180)))
        << Accepted();
    proc_.Signal(SIGKILL);
    ASSERT_TRUE(proc_.Wait(std::chrono::seconds(10)).has_value());
    out->at_kill = Accepted();
    out->pace = static_cast<double>(out->at_kill) / SecondsSince(streaming);
  }

  // The log's lines holding `needle`.
  std::string LogLines(const std::string& needle) const {
    std::istringstream in(Log());
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out += line + "\n";
    }
    return out;
  }

  std::vector<json> StubRecords() const {
    auto r = stub_->Records();
    return r ? *r : std::vector<json>{};
  }

  // Commits a marker change and waits (up to `limit`) for its notification:
  // everything committed before it has then arrived, one stream in binlog
  // order. Returns the accepted member changes without the marker.
  std::vector<Change> Settle(std::chrono::milliseconds limit = 60s) {
    const std::string value = "m" + std::to_string(++markers_);
    EXPECT_TRUE(db_->Exec("SET SESSION sql_mode = ''; REPLACE INTO pw_members (uid, username) VALUES (" +
                          std::to_string(kMarkerUid) + ", '" + value + "')"));
    // Re-reading every record is costly on long runs: poll gently.
    std::vector<Change> got;
    const bool arrived = testenv::WaitFor(
        [&] {
          got = AcceptedMemberChanges(StubRecords());
          return !got.empty() && got.back().key == kMarkerUid && got.back().value == value;
        },
        limit, 200ms);
    EXPECT_TRUE(arrived) << "marker " << value << " did not arrive; log:\n" << Log();
    std::erase_if(got, [](const Change& c) { return c.key == kMarkerUid; });
    return got;
  }

  // The pw_members rows by uid.
  TableState Table() {
    TableState t;
    MYSQL* m = db_->admin();
    const std::string q = "SELECT uid, username FROM `" + db_->name() + "`.pw_members";
    EXPECT_EQ(mysql_query(m, q.c_str()), 0) << mysql_error(m);
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> r(mysql_store_result(m), &mysql_free_result);
    while (MYSQL_ROW row = r ? mysql_fetch_row(r.get()) : nullptr) t[std::stoull(row[0])] = std::string(row[1]);
    return t;
  }

  // Stops `w`, settles and checks; the result is also printed as a figure.
  CheckResult Verify(LoadWriter& w, const std::string& extra = "") {
    w.Stop();
    EXPECT_EQ(w.error(), "");
    const std::vector<Change> committed = w.committed();
    CheckResult r = Compare(committed, Settle(), Table());
    Figure(r.Summary() + extra);
    EXPECT_TRUE(r.ok()) << r.Summary() << "\n  " << ::testing::PrintToString(r.samples) << "\nlog:\n"
                        << LogLines("binlog");
    return r;
  }

  // Silences the database link twice, idle and then with `w` writing:
  // `silence()` starts the fault and returns a guard that heals it when it
  // goes. Each time the fault lasts until replicate gives the link up (60 s
  // at most) and at least `min_silence`; then the link must be restored
  // within 10 s. Returns the figures.
  template <class Silence>
  std::string SilenceIdleThenBusy(LoadWriter& w, std::string_view fault, Silence silence,
                                  std::chrono::seconds min_silence) {
    std::string figures;
    for (bool busy : {false, true}) {
      if (busy) {
        w.Start();
        std::this_thread::sleep_for(1s);
      }
      const size_t lost_before = LogCount("binlog connection lost");
      const size_t restored_before = LogCount("binlog connection restored");
      const size_t written_before = w.count();
      const auto start = std::chrono::steady_clock::now();
      double notice_s = 0;
      {
        auto guard = silence();
        // The read time-out (30 s) bounds it; the heartbeat (10 s) only
        // keeps a healthy idle link under that.
        const bool noticed = testenv::WaitFor([&] { return LogCount("binlog connection lost") > lost_before; }, 60s);
        notice_s = SecondsSince(start);
        EXPECT_TRUE(noticed) << Log();
        std::this_thread::sleep_until(start + min_silence);
      }
      const auto healed = std::chrono::steady_clock::now();
      EXPECT_TRUE(testenv::WaitFor([&] { return LogCount("binlog connection restored") > restored_before; }, 10s))
          << Log();
      const double restore_s = SecondsSince(healed);
      if (busy) {
        EXPECT_GT(w.count(), written_before) << "the writer stood still during the fault";
      }
      char buf[192];
      std::snprintf(buf, sizeof buf,
                    "; %.*s noticed after %.1f s %s (%zu changes written meanwhile), restored %.1f s later",
                    static_cast<int>(fault.size()), fault.data(), notice_s, busy ? "busy" : "idle",
                    w.count() - written_before, restore_s);
      figures += buf;
    }
    return figures;
  }

  // Time from `since_us` to the first arrival of a change committed after it.
  static int64_t FirstDeliveryAfter(int64_t since_us, const std::vector<Change>& received,
                                    const std::vector<Change>& committed) {
    int64_t first = -1;
    for (const Change& got : received) {
      auto it = std::find_if(committed.begin(), committed.end(), [&](const Change& c) {
        return c.key == got.key && c.action == got.action && c.value == got.value;
      });
      if (it == committed.end() || it->at_us < since_us) continue;
      if (first < 0 || got.at_us < first) first = got.at_us;
    }
    return first < 0 ? -1 : first - since_us;
  }

  // Thread ids of the server's Binlog Dump threads (this suite's server serves
  // only this suite's replicate).
  std::vector<std::string> DumpThreads() {
    std::vector<std::string> ids;
    auto admin = TryConnect(*srv_, "");
    if (!admin) return ids;
    const char* q = "SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%'";
    if (mysql_query(admin.get(), q) != 0) return ids;
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> r(mysql_store_result(admin.get()), &mysql_free_result);
    while (MYSQL_ROW row = r ? mysql_fetch_row(r.get()) : nullptr) ids.emplace_back(row[0]);
    return ids;
  }

  // Kills the server's dump threads; false when there was none.
  bool KillDumpThreads() {
    auto ids = DumpThreads();
    auto admin = TryConnect(*srv_, "");
    if (!admin) return false;
    for (const std::string& id : ids) mysql_query(admin.get(), ("KILL " + id).c_str());
    return !ids.empty();
  }

  // SIGKILLs the server and waits until it is gone.
  void KillServer() {
    const char* dir = std::getenv("FORUMSYNC_TEST_MYSQL_DIR");
    ASSERT_NE(dir, nullptr);
    pid_t pid = 0;
    std::ifstream(std::string(dir) + "/mysqld.pid") >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testenv::KillAndWaitGone(pid, 10s));
  }

  // Starts the server again after `pause` with its own command line; returns
  // the time it answered (Unix us), or -1.
  int64_t RestartServer(std::chrono::milliseconds pause) {
    const char* args = std::getenv("FORUMSYNC_TEST_MARIADBD_ARGS");
    if (!args) return -1;
    std::this_thread::sleep_for(pause);
    const std::string cmd = "setsid mariadbd " + std::string(args) + " </dev/null >/dev/null 2>&1 &";
    if (std::system(cmd.c_str()) != 0) return -1;
    for (int i = 0; i < 600; ++i) {
      if (TryConnect(*srv_, "")) return NowUs();
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }

  // A single transaction of `rows` one-row inserts from uid `first`.
  std::string BigTransaction(uint32_t first, int rows) const {
    std::string sql = "SET SESSION sql_mode = ''; BEGIN;";
    for (int i = 0; i < rows; ++i) {
      const std::string uid = std::to_string(first + i);
      sql += " INSERT INTO pw_members (uid, username) VALUES (" + uid + ", 't" + uid + "');";
    }
    return sql + " COMMIT";
  }
  static std::vector<Change> BigTruth(uint32_t first, int rows, int64_t at_us) {
    std::vector<Change> out;
    for (int i = 0; i < rows; ++i) {
      const std::string uid = std::to_string(first + i);
      out.push_back(Change{first + static_cast<uint64_t>(i), "insert", "t" + uid, at_us});
    }
    return out;
  }

  std::optional<testenv::MysqlServer> srv_;
  std::optional<scratch::Db> db_;
  std::optional<testenv::SitestubProcess> stub_;
  testenv::TempDir dir_;
  testenv::ChildProcess proc_;
  int markers_ = 0;
  // Appended to the configuration and the environment of the replicate
  // processes started from here on.
  std::string extra_toml_;
  std::vector<std::string> extra_env_;
};

}  // namespace faults
