// Shared by the binlog integration tests: a scratch database, a client run on
// its own thread, and a handler that records what it receives.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/binlog/client.h"
#include "lib/binlog/schema.h"
#include "lib/mysql/link.h"
#include "tests/support/test_env.h"

namespace binlog::testing {

struct GotEvent {
  std::string table;  // "schema.table"
  std::string action;
  std::vector<std::string> columns;
  std::vector<util::Row> rows;
};

// Records row events; waits for a condition on them.
class RecordingHandler : public BinlogEventHandler {
 public:
  util::Status OnRow(const RowsEvent& e) override {
    if (auto ms = delay_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
    events_.push_back({e.table->schema + "." + e.table->name, std::string(e.action), e.table->columns,
                       e.rows});
    cv_.notify_all();
    if (fail_with_) return util::Fail(*fail_with_);
    return {};
  }

  // Waits (at most a generous bound) until `done(events)` holds; returns it.
  bool WaitFor(const std::function<bool(const std::vector<GotEvent>&)>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done(events_); });
  }
  std::vector<GotEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void FailWith(std::string text) { fail_with_ = std::move(text); }
  // While held, OnRow waits (after announcing itself) until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until OnRow has been entered `n` times.
  bool WaitEntered(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_ >= n; });
  }
  // Makes each OnRow take `d`, so that the stream falls behind the primary.
  void SetDelay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<GotEvent> events_;
  std::optional<std::string> fail_with_;
  std::atomic<int64_t> delay_ms_{0};
  size_t entered_ = 0;
  bool held_ = false;
};

inline mysql::LinkOptions AdminOptions(const testenv::MysqlServer& srv) {
  mysql::LinkOptions o;
  o.host = srv.host;
  o.port = srv.port;
  o.user = srv.user;
  o.password = srv.password;
  o.charset = "utf8mb4";
  o.read_timeout = std::chrono::seconds(30);
  return o;
}

inline BinlogSettings ClientSettings(const testenv::MysqlServer& srv) {
  static std::atomic<uint32_t> next_id{0};
  BinlogSettings s;
  s.addr = srv.host + ":" + std::to_string(srv.port);
  s.user = srv.user;
  s.password = srv.password;
  s.charset = "utf8mb4";
  // Slots 8 to 15: clear of the replicate processes a test starts (slot 0).
  s.server_id = testenv::ReplicaServerId(8 + next_id++ % 8);
  // Set where ctest runs a program's cases once more with the dump read by
  // the library's fetch alone (tests/binlog/CMakeLists.txt).
  s.library_fetch = std::getenv("FORUMSYNC_TEST_LIBRARY_FETCH") != nullptr;
  return s;
}

// Runs SQL, failing the test on error.
inline void Exec(st_mysql* conn, const std::string& sql) {
  auto r = Query(conn, sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

// A database of its own, dropped at the end.
class ScratchDb {
 public:
  // `conn` may be replaced (reconnected) while this lives.
  explicit ScratchDb(mysql::Link& conn) : conn_(conn) {
    static std::atomic<int> n{0};
    name_ = "binlog_it_" + std::to_string(getpid()) + "_" + std::to_string(n++);
    Exec(conn_.get(), "CREATE DATABASE " + name_);
  }
  ~ScratchDb() {
    if (conn_) (void)Query(conn_.get(), "DROP DATABASE IF EXISTS " + name_);
  }
  const std::string& name() const { return name_; }

 private:
  mysql::Link& conn_;
  std::string name_;
};

// A test against the server scripts/test starts: an admin link, a scratch
// database, and the helpers every such test uses. Skips without a server.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testenv::Mysql();
    if (!srv) GTEST_SKIP() << "FORUMSYNC_TEST_MYSQL_PORT not set; run scripts/test";
    srv_ = *srv;
    auto c = mysql::Link::Open(AdminOptions(srv_));
    ASSERT_TRUE(c) << c.error().message();
    admin_ = std::move(*c);
    db_ = std::make_unique<ScratchDb>(admin_);
  }

  // The server's current position, as `c` reads it.
  BinlogPosition Now(BinlogClient& c) {
    auto p = c.MasterPosition();
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : BinlogPosition{};
  }
  // `table` qualified with the scratch database.
  std::string T(std::string_view table) const { return db_->name() + "." + std::string(table); }

  testenv::MysqlServer srv_;
  mysql::Link admin_;
  std::unique_ptr<ScratchDb> db_;
};

// RunFrom on a thread of its own; Close and join on destruction.
class Runner {
 public:
  Runner(BinlogClient& client, BinlogPosition from) : client_(client) {
    thread_ = std::thread([this, from] { status_ = client_.RunFrom(from); });
  }
  // What the run ended with matters only to a test that asked for it.
  ~Runner() { (void)Stop(); }
  // Closes the client and returns RunFrom's result.
  util::Status Stop() {
    client_.Close();
    if (thread_.joinable()) thread_.join();
    return status_;
  }
  // Waits for RunFrom to return by itself.
  util::Status Join() {
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  BinlogClient& client_;
  std::thread thread_;
  util::Status status_;
};

}  // namespace binlog::testing
