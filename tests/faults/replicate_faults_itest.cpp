// replicate as a process under faults: the server's dump thread killed, the
// server killed and restarted, links cut, stalled and reset, many binlog
// rotations, a failing site service and stop signals. The checker compares
// what sitestub accepted with the member changes the test committed.
//
// Each case prints a line starting with "FIGURE" with what it measured.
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
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kReplicate = FORUMSYNC_REPLICATE_BIN;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Seconds(int64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(us) / 1e6);
  return buf;
}

void Figure(const std::string& text) {
  std::cout << "FIGURE " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << ": " << text
            << std::endl;
}

// A plain connection that reports failure instead of failing the test: the
// server may be down on purpose.
std::unique_ptr<MYSQL, scratch::MysqlCloser> TryConnect(const testenv::MysqlServer& srv, const std::string& db) {
  std::unique_ptr<MYSQL, scratch::MysqlCloser> m(mysql_init(nullptr));
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned timeout = 5;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m.get(), srv.host.c_str(), srv.user.c_str(), srv.password.c_str(),
                          db.empty() ? nullptr : db.c_str(), srv.port, nullptr, CLIENT_MULTI_STATEMENTS)) {
    return nullptr;
  }
  return m;
}

// A steady stream of single-row member changes, each committed on its own:
// every uid is inserted, renamed twice and deleted, round robin over a few
// live uids, and never used again, so that each change is unique. Every change
// whose commit is certain is kept as the truth; a statement that fails with
// the server going away is resolved by reading the row back once the server
// answers again.
class LoadWriter {
 public:
  LoadWriter(testenv::MysqlServer srv, std::string db, uint32_t first_uid, std::chrono::microseconds pause)
      : srv_(std::move(srv)), db_(std::move(db)), first_uid_(first_uid), pause_(pause) {}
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
        conn = TryConnect(srv_, db_);
        if (!conn || mysql_query(conn.get(), "SET SESSION sql_mode = ''") != 0) {
          conn.reset();
          std::this_thread::sleep_for(50ms);
          continue;
        }
      }
      const uint32_t slot = static_cast<uint32_t>(step % kKeys);
      const uint64_t uid = uid_of[slot];
      Change c;
      c.key = uid;
      const std::string value = "v" + std::to_string(step);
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
      auto conn = TryConnect(srv_, db_);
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
    // Started through a link in a scratch folder, replicate keeps its log there.
    std::filesystem::create_directory(dir_.path() + "/bin");
    std::filesystem::create_symlink(kReplicate, dir_.path() + "/bin/replicate");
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
    std::ostringstream t;
    t << "[mysql]\nhost = \"127.0.0.1\"\nport = " << (port ? port : srv_->port) << "\nuser = \"" << srv_->user
      << "\"\npassword = \"" << srv_->password << "\"\ncharset = \"utf8mb4\"\nserver_id = "
      << 6000 + getpid() % 1000 << "\n[forum]\ntype = \"phpwind\"\ndatabase = \"" << db_->name()
      << "\"\ntable_prefix = \"pw_\"\n[site]\nhostname = \"bbs\"\ntoken = \"" << testenv::kSitestubToken
      << "\"\nenable_gzip = true\n";
    const std::string cfg = dir_.path() + "/forum.toml";
    std::ofstream(cfg) << t.str();
    std::filesystem::remove(LogPath());
    ASSERT_TRUE(proc_.Start({dir_.path() + "/bin/replicate", "-config-file", cfg, "-d=false"},
                            {"FORUMSYNC_SITE_URL=" + stub_->base_url()}, dir_.path() + "/replicate.out")
                    .has_value());
    ASSERT_TRUE(testenv::WaitFor([&] { return Log().find("replication started") != std::string::npos; }, 20s))
        << ReadAll(dir_.path() + "/replicate.out");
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
    EXPECT_TRUE(db_->Exec("SET SESSION sql_mode = ''; REPLACE INTO pw_members (uid, username) VALUES (" + std::to_string(kMarkerUid) + ", '" +
                          value + "')"));
    // Re-reading every record is costly on long runs: poll gently.
    std::vector<Change> got;
    bool arrived = false;
    for (auto end = std::chrono::steady_clock::now() + limit; !arrived && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(200ms);
      got = AcceptedMemberChanges(StubRecords());
      arrived = !got.empty() && got.back().key == kMarkerUid && got.back().value == value;
    }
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
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    for (int i = 0; i < 200; ++i) {  // gone once no longer running (a zombie until reaped)
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string skip, state;
      if (!(stat >> skip >> skip >> state) || state == "Z") break;
      std::this_thread::sleep_for(50ms);
    }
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
};

// The server's Binlog Dump thread is killed five times under a steady write
// load: replicate reconnects (a second later) and resumes after the last event.
TEST_F(ReplicateFaultTest, DumpThreadKilledRepeatedlyUnderLoad) {
  StartStub();
  StartReplicate();
  LoadWriter w(*srv_, db_->name(), 1'000'000, 2ms);
  w.Start();
  std::vector<int64_t> kills;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1500ms);
    const int64_t at = NowUs();
    if (KillDumpThreads()) kills.push_back(at);
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(kills.size(), 5u);
  const std::vector<Change> committed = w.committed();
  CheckResult r = Verify(w);
  const std::vector<Change> received = AcceptedMemberChanges(StubRecords());
  int64_t worst = 0;
  for (int64_t k : kills) {
    const int64_t d = FirstDeliveryAfter(k, received, committed);
    EXPECT_GE(d, 0) << "nothing delivered after a kill";
    EXPECT_LT(d, 5'000'000) << "reconnect took " << Seconds(d);
    worst = std::max(worst, d);
  }
  Figure("5 kills; worst kill-to-next-delivery " + Seconds(worst));
  EXPECT_EQ(LogCount("binlog connection lost"), 5u) << Log();
  EXPECT_EQ(LogCount("binlog connection restored"), 5u) << Log();
}

// mariadbd is SIGKILLed under load and started again, at once and after 5 s;
// replicate keeps running and nothing committed is lost or repeated.
TEST_F(ReplicateFaultTest, ServerKilledAndRestartedUnderLoad) {
  if (!std::getenv("FORUMSYNC_TEST_MARIADBD_ARGS")) GTEST_SKIP() << "server command line not exported";
  // PHPWind's MyISAM tables are not crash-safe with the binary log: a
  // statement cut by the kill may change the table and never reach the log,
  // so no reader of the log could see it. InnoDB commits both or neither.
  ASSERT_TRUE(db_->Exec("ALTER TABLE pw_members ENGINE = InnoDB"));
  StartStub();
  StartReplicate();
  LoadWriter w(*srv_, db_->name(), 2'000'000, 2ms);
  w.Start();
  std::string figures;
  for (auto pause : {0ms, 5000ms}) {
    std::this_thread::sleep_for(1500ms);
    KillServer();
    const int64_t up = RestartServer(pause);
    ASSERT_GT(up, 0) << "server did not come back";
    std::cout << "server up again at " << up << " us" << std::endl;
    std::this_thread::sleep_for(3000ms);
    const auto received = AcceptedMemberChanges(StubRecords());
    const int64_t d = FirstDeliveryAfter(up, received, w.committed());
    EXPECT_GE(d, 0) << "nothing delivered after the restart";
    figures += "; restart after " + std::to_string(pause.count() / 1000) + " s: server-up-to-delivery " + Seconds(d);
  }
  Verify(w, figures);
  EXPECT_TRUE(proc_.running());
}

// The dump connection is killed twice while a 10,000-row transaction
// streams: each row still arrives exactly once, in order.
TEST_F(ReplicateFaultTest, DumpKilledInsideLargeTransaction) {
  StartStub();
  StartReplicate();
  constexpr uint32_t kFirst = 100'000;
  constexpr int kRows = 10'000;
  const int64_t at = NowUs();
  // The transaction reaches the binary log at its commit; replicate then
  // works through its rows while the dump connection is killed twice.
  std::jthread writer([&] { EXPECT_TRUE(db_->Exec(BigTransaction(kFirst, kRows))); });
  std::vector<size_t> cut_at;
  for (size_t threshold : {1000u, 5000u}) {
    ASSERT_TRUE(testenv::WaitFor([&] { return Accepted() >= threshold && !DumpThreads().empty(); }, 60s));
    cut_at.push_back(Accepted());
    EXPECT_TRUE(KillDumpThreads());
  }
  writer.join();
  const std::vector<Change> got = Settle(120s);
  CheckResult r = Compare(BigTruth(kFirst, kRows, at), got, Table());
  Figure(r.Summary() + "; killed after " + std::to_string(cut_at[0]) + " and " + std::to_string(cut_at[1]) +
         " rows");
  EXPECT_TRUE(r.ok()) << r.Summary() << "\n  " << ::testing::PrintToString(r.samples);
  EXPECT_LT(cut_at[1], static_cast<size_t>(kRows)) << "the second kill came after the transaction";
  EXPECT_EQ(LogCount("binlog connection lost"), 2u) << Log();
}

// Binary logs rotate every 4 KiB and on FLUSH BINARY LOGS under load, and
// several times while replicate is disconnected.
TEST_F(ReplicateFaultTest, ManyRotationsConnectedAndDisconnected) {
  StartStub();
  StartReplicate();
  MYSQL* admin = db_->admin();
  const std::string old_size = scratch::Scalar(admin, "SELECT @@global.max_binlog_size");
  ASSERT_TRUE(scratch::Exec(admin, "SET GLOBAL max_binlog_size = 4096"));
  const std::string first_file = scratch::Scalar(admin, "SHOW MASTER STATUS");
  LoadWriter w(*srv_, db_->name(), 3'000'000, 2ms);
  w.Start();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    scratch::Exec(admin, "FLUSH BINARY LOGS");
  }
  // Disconnected: the dump thread is killed, and the logs rotate before
  // replicate comes back a second later.
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(KillDumpThreads());
    for (int i = 0; i < 5; ++i) scratch::Exec(admin, "FLUSH BINARY LOGS");
    std::this_thread::sleep_for(1500ms);
  }
  const std::string last_file = scratch::Scalar(admin, "SHOW MASTER STATUS");
  scratch::Exec(admin, "SET GLOBAL max_binlog_size = " + old_size);
  auto number = [](const std::string& f) { return std::stol(f.substr(f.rfind('.') + 1)); };
  Verify(w, "; " + std::to_string(number(last_file) - number(first_file)) + " binlog files");
}

// The site service fails in each way it can: every record gets exactly three
// attempts, one error entry per failed attempt and one for the record, and
// the next record still goes out.
TEST_F(ReplicateFaultTest, SiteServiceFaults) {
  struct Case {
    const char* name;
    std::vector<std::string> stub;  // sitestub options
    bool stop_stub;                 // connections refused
    size_t failed_attempts;         // of the three records, in total
    size_t delivered;               // records accepted at last
    size_t stub_accepted;           // notifications the stub answered with code 0
    const char* error;              // text of the failure entries
  };
  const std::vector<Case> cases = {
      {"HTTP 500", {"--status", "500"}, false, 9, 0, 0, "none 200 status code: 500"},
      {"malformed JSON", {"--reply-body", "{\"code\":0,"}, false, 9, 0, 0, ""},
      {"code out of range", {"--code", "300"}, false, 9, 0, 0, ""},
      {"non-zero code", {"--code", "7", "--text", "busy"}, false, 9, 0, 0, "msg=busy"},
      {"no task id", {"--no-task-id"}, false, 9, 0, 9, "missing task id"},
      {"connection refused", {}, true, 9, 0, 0, ""},
      {"first two attempts fail", {"--fail-first", "2"}, false, 2, 3, 3, "none 200 status code: 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec("DELETE FROM pw_members"));
    StartStub(c.stub);
    if (c.stop_stub) {
      ASSERT_TRUE(stub_->Stop().has_value());
    }
    StartReplicate();
    const uint32_t base = 5000;
    ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; "
                          "INSERT INTO pw_members (uid, username) VALUES (5000, 'a'); "
                          "INSERT INTO pw_members (uid, username) VALUES (5001, 'b'); "
                          "INSERT INTO pw_members (uid, username) VALUES (5002, 'c')"));
    // Each record ends in one pipeline entry (info on success, error after
    // the third failure).
    const bool finished = testenv::WaitFor([&] { return LogCount("table=" + db_->name() + ".pw_members") >= 3; }, 60s);
    EXPECT_TRUE(finished) << Log();
    const std::string log = Log();
    EXPECT_EQ(LogCount("action=send retries="), c.failed_attempts) << log;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const size_t per = c.failed_attempts == 9 ? 3 : (attempt < 2 ? 1 : 0);
      EXPECT_EQ(LogCount("retries=" + std::to_string(attempt)), per) << log;
    }
    if (*c.error) {
      EXPECT_EQ(LogCount(c.error), c.failed_attempts + (c.delivered ? 0 : 3)) << log;
    }
    EXPECT_EQ(LogCount("level=error") - LogCount("action=send retries="), 3 - c.delivered) << log;
    if (!c.stop_stub) {
      // Attempts per record at the stub: three for a failing record, and the
      // records in binlog order.
      std::map<uint64_t, size_t> attempts;
      std::vector<uint64_t> order;
      for (const json& line : StubRecords()) {
        if (line["endpoint"] != "notification" || !line["records"].is_array()) continue;
        const uint64_t uid = line["records"][0]["body"]["uid"].get<uint64_t>();
        if (attempts[uid]++ == 0) order.push_back(uid);
      }
      EXPECT_EQ(order, (std::vector<uint64_t>{base, base + 1, base + 2}));
      const size_t total = attempts[base] + attempts[base + 1] + attempts[base + 2];
      EXPECT_EQ(total, c.delivered ? 3 + c.failed_attempts : 9u);
      if (!c.delivered) {
        for (auto [uid, n] : attempts) EXPECT_EQ(n, 3u) << uid;
      }
      EXPECT_EQ(AcceptedMemberChanges(StubRecords()).size(), c.stub_accepted);
    }
    Figure(std::string(c.name) + ": " + std::to_string(LogCount("action=send retries=")) +
           " failed attempts logged for 3 records, " + std::to_string(c.delivered) + " delivered");
    proc_.Signal(SIGTERM);
    EXPECT_EQ(proc_.Wait(10s), 0);
    if (stub_->running()) {
      ASSERT_TRUE(stub_->Stop().has_value());
    }
  }
}

// Every stop signal, with replicate idle and while it streams a large
// transaction: exit status 0 in bounded time, and the server's dump thread
// for it gone.
TEST_F(ReplicateFaultTest, SignalsIdleAndStreaming) {
  StartStub();
  uint32_t next_uid = 200'000;
  for (bool streaming : {false, true}) {
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
      SCOPED_TRACE(std::string(streaming ? "streaming, " : "idle, ") + strsignal(sig));
      StartReplicate();
      if (streaming) {
        const size_t before = Accepted();
        ASSERT_TRUE(db_->Exec(BigTransaction(next_uid, 3000)));
        next_uid += 3000;
        ASSERT_TRUE(testenv::WaitFor(
            [&] { return Accepted() >= before + 100; }, 30s));
      }
      // "replication started" comes just before the dump connection opens.
      ASSERT_TRUE(testenv::WaitFor([&] { return !DumpThreads().empty(); }, 10s));
      const auto t0 = std::chrono::steady_clock::now();
      proc_.Signal(sig);
      EXPECT_EQ(proc_.Wait(10s), 0);
      const auto exited = std::chrono::steady_clock::now();
      // Left to itself the server would notice the closed link only at its
      // next heartbeat write (10 s, twice); replicate ends the thread itself.
      const bool gone = testenv::WaitFor([&] { return DumpThreads().empty(); }, 5s);
      const auto cleared = std::chrono::steady_clock::now();
      EXPECT_TRUE(gone) << "dump thread still there 5 s after exit";
      if (!gone) testenv::WaitFor([&] { return DumpThreads().empty(); }, 25s);
      auto us = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
      Figure(std::string(streaming ? "streaming " : "idle ") + strsignal(sig) + ": exit 0 after " +
             Seconds(us(exited - t0)) + ", dump thread gone " + Seconds(us(cleared - exited)) + " after exit");
    }
  }
}

// A stop signal while a send hangs at the site service, while the server is
// down, and while the link to it is silent: exit status 0 in bounded time,
// no dump thread left behind.
TEST_F(ReplicateFaultTest, SignalsWhileSendingOrDisconnected) {
  enum class Trouble { kStalledPost, kServerDown, kSilentLink };
  struct Case {
    const char* name;
    Trouble trouble;
  };
  const std::vector<Case> cases = {
      {"in the middle of a stalled POST", Trouble::kStalledPost},
      {"with the server down", Trouble::kServerDown},
      {"with the link silent", Trouble::kSilentLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trouble == Trouble::kServerDown && !std::getenv("FORUMSYNC_TEST_MARIADBD_ARGS")) continue;
    std::unique_ptr<FaultProxy> proxy;
    if (c.trouble == Trouble::kSilentLink) {
      auto p = FaultProxy::Start(srv_->port);
      ASSERT_TRUE(p) << p.error().message();
      proxy = std::move(*p);
    }
    StartStub(c.trouble == Trouble::kStalledPost ? std::vector<std::string>{"--delay-ms", "20000"}
                                                 : std::vector<std::string>{});
    StartReplicate(proxy ? proxy->port() : 0);
    ASSERT_TRUE(testenv::WaitFor([&] { return !DumpThreads().empty(); }, 10s));
    switch (c.trouble) {
      case Trouble::kStalledPost:
        ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (7000, 'p')"));
        ASSERT_TRUE(testenv::WaitFor(
            [&] {
              auto st = stub_->Stats();
              return st && (*st)["notifications"].get<int>() >= 1;
            },
            10s));
        break;
      case Trouble::kServerDown:
        KillServer();
        std::this_thread::sleep_for(1500ms);  // replicate is in its reconnect loop
        break;
      case Trouble::kSilentLink:
        proxy->Stall(true);
        std::this_thread::sleep_for(500ms);
        break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    proc_.Signal(SIGTERM);
    EXPECT_EQ(proc_.Wait(10s), 0);
    const double exit_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (c.trouble == Trouble::kServerDown) {
      ASSERT_GT(RestartServer(0s), 0) << "server did not come back";
    }
    // Through a silent link the server cannot be asked to end the thread; it
    // goes once the link heals and the server's next write fails.
    if (proxy) proxy->Stall(false);
    const auto healed = std::chrono::steady_clock::now();
    const bool gone = testenv::WaitFor([&] { return DumpThreads().empty(); }, 30s);
    const double gone_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - healed).count();
    EXPECT_TRUE(gone);
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s: exit 0 after %.2f s, no dump thread %.2f s later", c.name, exit_s, gone_s);
    Figure(buf);
    stub_->Stop();
  }
}

// The link to the server goes silent (every packet held by a proxy) while
// writes go on: replicate notices within its read time-out and, once the
// link heals, delivers everything. Then the link is reset and cut in the
// middle of packets.
TEST_F(ReplicateFaultTest, LinkStalledResetAndCut) {
  auto proxy = FaultProxy::Start(srv_->port);
  ASSERT_TRUE(proxy) << proxy.error().message();
  StartStub();
  StartReplicate((*proxy)->port());
  ASSERT_TRUE(testenv::WaitFor([&] { return !DumpThreads().empty(); }, 10s));
  LoadWriter w(*srv_, db_->name(), 4'000'000, 5ms);

  // Silent while idle (only heartbeats would flow), then while busy.
  std::string figures;
  for (bool busy : {false, true}) {
    if (busy) {
      w.Start();
      std::this_thread::sleep_for(1s);
    }
    const size_t lost_before = LogCount("binlog connection lost");
    const auto stalled = std::chrono::steady_clock::now();
    (*proxy)->Stall(true);
    const bool noticed = testenv::WaitFor([&] { return LogCount("binlog connection lost") > lost_before; }, 60s);
    const double notice_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count();
    EXPECT_TRUE(noticed) << Log();
    (*proxy)->Stall(false);
    char buf[96];
    std::snprintf(buf, sizeof buf, "; silent link noticed after %.1f s %s", notice_s, busy ? "busy" : "idle");
    figures += buf;
    std::this_thread::sleep_for(3s);
  }
  (*proxy)->ResetAll();
  std::this_thread::sleep_for(3s);
  (*proxy)->CutAfter(5000);
  std::this_thread::sleep_for(3s);
  Verify(w, figures);
  EXPECT_EQ(LogCount("binlog connection lost"), 4u) << Log();
  EXPECT_GE(LogCount("binlog connection restored"), 3u) << Log();
}

}  // namespace
}  // namespace faults
