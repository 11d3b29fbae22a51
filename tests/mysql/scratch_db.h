// A database of its own for one integration test, created and dropped over
// an administrative connection that does not go through the session.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/mysql/options.h"
#include "lib/mysql/session.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace scratch {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

// Connects the administrative connection; ADD_FAILURE and nullptr on error.
inline std::unique_ptr<MYSQL, MysqlCloser> Admin(const testenv::MysqlServer& srv) {
  std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m.get(), srv.host.c_str(), srv.user.c_str(), srv.password.c_str(),
                          nullptr, srv.port, nullptr, CLIENT_MULTI_STATEMENTS)) {
    ADD_FAILURE() << "admin connect: " << mysql_error(m.get());
    return nullptr;
  }
  return m;
}

// Runs `sql` (several statements allowed) and discards any result; returns
// false with a test failure on error.
inline bool Exec(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "exec: " << mysql_error(m) << "\n  in: " << sql;
    return false;
  }
  int status = 0;
  do {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    status = mysql_next_result(m);
    if (status > 0) {
      ADD_FAILURE() << "exec: " << mysql_error(m) << "\n  in: " << sql;
      return false;
    }
  } while (status == 0);
  return true;
}

// The first column of the first row of `sql` as text ("" when none).
inline std::string Scalar(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "query: " << mysql_error(m) << "\n  in: " << sql;
    return "";
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> r(mysql_store_result(m),
                                                            &mysql_free_result);
  if (!r) return "";
  MYSQL_ROW row = mysql_fetch_row(r.get());
  return row && row[0] ? std::string(row[0]) : std::string();
}

// Rotates the server of `m` to a new binlog and purges every older one. The
// server keeps a binlog back (silently) until its commits are durable in the
// engines, a moment after the rotation, so the purge is repeated until only
// the newest is left; false when older ones remain after `limit`.
inline bool PurgeOlderBinlogs(MYSQL* m, std::chrono::milliseconds limit) {
  if (!Exec(m, "FLUSH BINARY LOGS")) return false;
  return testenv::WaitFor(
      [&] {
        const std::string last = Scalar(m, "SHOW MASTER STATUS");  // the file written now
        if (last.empty() || mysql_query(m, ("PURGE BINARY LOGS TO '" + last + "'").c_str()) != 0) return false;
        if (mysql_query(m, "SHOW BINARY LOGS") != 0) return false;
        std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> logs(mysql_store_result(m), &mysql_free_result);
        return logs && mysql_num_rows(logs.get()) == 1;
      },
      limit);
}

// A fresh database named after the running test; dropped on destruction.
class Db {
 public:
  explicit Db(const testenv::MysqlServer& srv) : srv_(srv), admin_(Admin(srv)) {
    static std::atomic<int> counter{0};
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : test) {
      if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    name_ = "fs_" + test.substr(0, 30) + "_" + std::to_string(getpid()) + "_" +
            std::to_string(counter++);
    if (admin_) scratch::Exec(admin_.get(), "CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
  }
  ~Db() {
    if (admin_) scratch::Exec(admin_.get(), "DROP DATABASE IF EXISTS `" + name_ + "`");
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  const std::string& name() const { return name_; }
  MYSQL* admin() { return admin_.get(); }

  // Runs `sql` in this database.
  bool Exec(std::string_view sql) {
    return admin_ && scratch::Exec(admin_.get(), "USE `" + name_ + "`; " + std::string(sql));
  }

  // Session options for this database: pool of `max_open` connections.
  mysql::Options Options(int max_open = 2) const {
    mysql::Options o;
    o.host = srv_.host;
    o.port = srv_.port;
    o.user = srv_.user;
    o.password = srv_.password;
    o.database = name_;
    o.charset = "utf8mb4";
    o.max_open = max_open;
    o.max_idle = max_open;
    return o;
  }

 private:
  testenv::MysqlServer srv_;
  std::unique_ptr<MYSQL, MysqlCloser> admin_;
  std::string name_;
};

// Fixture of tests that work in a scratch database through a session;
// skips the test when no server is configured.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = testenv::Mysql();
    if (!srv_) GTEST_SKIP() << "FORUMSYNC_TEST_MYSQL_PORT not set; run scripts/test";
    db_.emplace(*srv_);
  }

  // Runs `ddl` (if any) in the scratch database, then opens session() with
  // `options`.
  void Open(std::string_view ddl, mysql::Options options) {
    if (!ddl.empty()) {
      ASSERT_TRUE(db_->Exec(ddl));
    }
    auto s = mysql::Session::Open(std::move(options));
    ASSERT_TRUE(s) << s.error().message();
    session_.emplace(std::move(*s));
  }
  // The same with the scratch database's options.
  void Open(std::string_view ddl) { Open(ddl, db_->Options()); }

  Db& db() { return *db_; }
  mysql::Session& session() { return *session_; }

 private:
  std::optional<testenv::MysqlServer> srv_;
  std::optional<Db> db_;
  std::optional<mysql::Session> session_;
};

}  // namespace scratch
