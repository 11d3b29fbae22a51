// replicate -check and the refusal at start, against the real server (set up
// to fail one check at a time), a second server without a binary log, and
// sitestub.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "lib/binlog/client.h"
#include "tests/binlog/test_util.h"
#include "tests/monitor/replicate_fixture.h"
#include "tests/preflight/no_binlog_server.h"

namespace {

using namespace std::chrono_literals;
using replicate_test::ReadAll;

// Replaces every `from` in `text` with `to`.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

class PreflightTest : public replicate_test::ReplicateFixture {
 protected:
  void SetUp() override {
    ReplicateFixture::SetUp();
    if (NotSetUp()) return;
    Load({"phpwind8.sql"});
  }

  struct Run {
    int status = -1;
    std::string out;  // standard output and error together
  };

  // Runs replicate (with -check when `check`) on configuration `toml` with
  // `env` added; one that is still running after 30 s is stopped and fails.
  Run Replicate(const std::string& toml, const std::vector<std::string>& env, bool check) {
    const std::string cfg = WriteConfig(toml);
    const std::string out = dir_.path() + "/run.out";
    std::filesystem::remove(out);
    std::vector<std::string> argv = {dir_.path() + "/bin/replicate", "-config-file", cfg, "-d=false"};
    if (check) argv.push_back("-check");
    std::vector<std::string> all = Env();
    all.insert(all.end(), env.begin(), env.end());
    testenv::ChildProcess p;
    Run r;
    if (!p.Start(argv, all, out)) {
      ADD_FAILURE() << "cannot start replicate";
      return r;
    }
    auto status = p.Wait(30s);
    if (!status) {
      p.Signal(SIGTERM);
      ADD_FAILURE() << "replicate did not end by itself";
      status = p.Wait(10s);
    }
    r.status = status.value_or(-1);
    r.out = ReadAll(out);
    return r;
  }
};

// On a good server every check has its line, in a fixed order, and none fails.
TEST_F(PreflightTest, CheckListsEveryCheckInOrder) {
  Run check = Replicate(Toml("phpwind"), {}, true);
  EXPECT_EQ(check.status, 0) << check.out;
  std::vector<std::string> names;
  std::istringstream in(check.out);
  for (std::string level, name, rest; in >> level >> name && std::getline(in, rest);) {
    EXPECT_TRUE(level == "ok" || level == "warn") << level << " " << name << rest;
    names.push_back(name);
  }
  const std::vector<std::string> want = {"server",          "log_bin",    "binlog_format", "binlog_row_image",
                                         "binlog_row_metadata", "binlog_checksum", "privileges", "server_id",
                                         "tables",          "binlog_retention", "site"};
  EXPECT_EQ(names, want) << check.out;
}

// Each case sets the server (or the configuration) up to pass or fail one
// check, then runs replicate -check and a plain start on it.
TEST_F(PreflightTest, CheckReportsAndStartRefusesWhatLosesChanges) {
  MYSQL* admin = db_->admin();
  const std::string db = db_->name();
  const std::string limited = "fs_limited_" + std::to_string(getpid());
  ASSERT_TRUE(scratch::Exec(admin, "DROP USER IF EXISTS '" + limited + "'@'127.0.0.1'"));
  ASSERT_TRUE(scratch::Exec(admin, "CREATE USER '" + limited + "'@'127.0.0.1' IDENTIFIED BY 'limited-pw'"));
  ASSERT_TRUE(scratch::Exec(admin, "GRANT SELECT ON `" + db + "`.* TO '" + limited + "'@'127.0.0.1'"));
  const std::string granted = "fs_granted_" + std::to_string(getpid());
  ASSERT_TRUE(scratch::Exec(admin, "DROP USER IF EXISTS '" + granted + "'@'127.0.0.1'"));
  ASSERT_TRUE(scratch::Exec(admin, "CREATE USER '" + granted + "'@'127.0.0.1' IDENTIFIED BY 'granted-pw'"));
  ASSERT_TRUE(scratch::Exec(admin, "GRANT REPLICATION SLAVE, REPLICATION CLIENT ON *.* TO '" + granted + "'@'127.0.0.1'"));
  ASSERT_TRUE(scratch::Exec(admin, "GRANT SELECT ON `" + db + "`.* TO '" + granted + "'@'127.0.0.1'"));
  const std::string id = std::to_string(ServerId());
  // Settings the cases change and put back.
  const std::string row_metadata = scratch::Scalar(admin, "SELECT @@global.binlog_row_metadata");
  const std::string expire = scratch::Scalar(admin, "SELECT @@global.binlog_expire_logs_seconds");
  auto as = [&](const std::string& user, const std::string& password) {
    return [&, user, password](std::string t) {
      return Replace(Replace(t, "user = \"" + srv_->user + "\"", "user = \"" + user + "\""),
                     "password = \"" + srv_->password + "\"", "password = \"" + password + "\"");
    };
  };

  // The server without a binary log, with the forum's tables.
  preflight_test::NoBinlogServer nolog_holder;
  std::string why;
  auto nolog = preflight_test::NoBinlogServer::Start(nolog_holder, *srv_, why);
  ASSERT_TRUE(nolog.has_value()) << why;
  ASSERT_EQ(nolog_holder.Exec("CREATE DATABASE `" + db + "`; USE `" + db + "`; " + replicate_test::Fixture("phpwind8.sql")),
            0);

  struct Case {
    const char* name;
    std::vector<std::string> setup;    // on the test server, before
    std::vector<std::string> restore;  // after
    std::function<std::string(std::string)> config;  // edits the configuration text; null: as is
    std::vector<std::string> env;
    bool other_replica = false;  // a binlog client with our server_id is connected
    std::string line;            // expected line of -check (a prefix of it)
    int check_status;
    std::optional<int> start_status;  // a plain start's exit status; none: it would stream
    std::string start_err;            // ... and what its standard error holds
  };
  const std::string nolog_port = std::to_string(nolog->port);
  const std::vector<Case> cases = {
      {"a good server", {}, {}, nullptr, {}, false, "ok    binlog_row_image    FULL", 0, std::nullopt, ""},
      {"the account and server", {}, {}, nullptr, {}, false,
       "ok    server              " + srv_->host + ":" + std::to_string(srv_->port) + " as " + srv_->user, 0,
       std::nullopt, ""},
      {"row image MINIMAL", {"SET GLOBAL binlog_row_image = 'MINIMAL'"}, {"SET GLOBAL binlog_row_image = 'FULL'"},
       nullptr, {}, false,
       "fail  binlog_row_image    MINIMAL: set binlog_row_image=FULL (SET GLOBAL and my.cnf)", 1, 2,
       "refusing to start: binlog_row_image MINIMAL: set binlog_row_image=FULL"},
      {"row image NOBLOB", {"SET GLOBAL binlog_row_image = 'NOBLOB'"}, {"SET GLOBAL binlog_row_image = 'FULL'"},
       nullptr, {}, false, "fail  binlog_row_image    NOBLOB: set binlog_row_image=FULL", 1, 2,
       "refusing to start: binlog_row_image NOBLOB"},
      {"format STATEMENT", {"SET GLOBAL binlog_format = 'STATEMENT'"}, {"SET GLOBAL binlog_format = 'ROW'"}, nullptr,
       {}, false, "fail  binlog_format       STATEMENT: set binlog_format=ROW (SET GLOBAL and my.cnf)", 1, 2,
       "refusing to start: binlog_format STATEMENT: set binlog_format=ROW"},
      {"format MIXED", {"SET GLOBAL binlog_format = 'MIXED'"}, {"SET GLOBAL binlog_format = 'ROW'"}, nullptr, {},
       false, "fail  binlog_format       MIXED: set binlog_format=ROW", 1, 2,
       "refusing to start: binlog_format MIXED"},
      {"binary log off", {}, {},
       [&](std::string t) { return Replace(t, "port = " + std::to_string(srv_->port), "port = " + nolog_port); }, {},
       false, "fail  log_bin             OFF: turn binary logging on", 1, 2, "refusing to start: log_bin OFF"},
      {"an account without replication privileges", {}, {}, as(limited, "limited-pw"), {}, false,
       "fail  privileges          missing REPLICATION SLAVE, REPLICATION CLIENT (BINLOG MONITOR on MariaDB 10.5+): "
       "GRANT REPLICATION SLAVE ON *.* TO '" + limited + "'",
       1, 1,
       "master position: the account " + limited +
           " lacks the REPLICATION CLIENT privilege (BINLOG MONITOR on MariaDB 10.5+)"},
      {"an account with just the privileges needed", {}, {}, as(granted, "granted-pw"), {}, false,
       "ok    privileges          REPLICATION SLAVE, REPLICATION CLIENT, SELECT on " + db, 0, std::nullopt, ""},
      {"... which may not see the other replicas", {}, {}, as(granted, "granted-pw"), {}, false,
       "warn  server_id           " + id + ": cannot see the server's replicas", 0, std::nullopt, ""},
      {"an unreachable server", {}, {},
       [&](std::string t) {
         return Replace(t, "port = " + std::to_string(srv_->port),
                        "port = " + std::to_string(preflight_test::FreePort()));
       },
       {}, false, "fail  server              connect to mysql", 1, 2, "server unreachable"},
      {"an unknown forum type", {}, {},
       [](std::string t) { return Replace(t, "type = \"phpwind\"", "type = \"phpwindx\""); }, {}, false, "", 2, 2,
       "unsupported forum type"},
      {"row metadata FULL", {"SET GLOBAL binlog_row_metadata = 'FULL'"},
       {"SET GLOBAL binlog_row_metadata = '" + row_metadata + "'"}, nullptr, {}, false,
       "ok    binlog_row_metadata FULL", 0, std::nullopt, ""},
      {"row metadata MINIMAL", {"SET GLOBAL binlog_row_metadata = 'MINIMAL'"},
       {"SET GLOBAL binlog_row_metadata = '" + row_metadata + "'"}, nullptr, {}, false,
       "warn  binlog_row_metadata MINIMAL: set binlog_row_metadata=FULL", 0, std::nullopt, ""},
      {"binary logs kept an hour", {"SET GLOBAL binlog_expire_logs_seconds = 3600"},
       {"SET GLOBAL binlog_expire_logs_seconds = " + expire}, nullptr, {}, false,
       "warn  binlog_retention    1 h: keep binary logs at least a day", 0, std::nullopt, ""},
      {"binary logs kept a week", {"SET GLOBAL binlog_expire_logs_seconds = 604800"},
       {"SET GLOBAL binlog_expire_logs_seconds = " + expire}, nullptr, {}, false,
       "ok    binlog_retention    7 days", 0, std::nullopt, ""},
      {"a table_prefix that matches nothing", {}, {},
       [](std::string t) { return Replace(t, "table_prefix = \"pw_\"", "table_prefix = \"xx_\""); }, {}, false,
       "fail  tables              no table of forum type phpwind with table_prefix \"xx_\" in database " + db, 1, 2,
       "refusing to start: tables no table of forum type phpwind with table_prefix \"xx_\""},
      {"a column the layout reads is gone", {"ALTER TABLE `" + db + "`.pw_threads DROP COLUMN ifcheck"},
       {"ALTER TABLE `" + db + "`.pw_threads ADD COLUMN ifcheck tinyint(1) NOT NULL DEFAULT '1'"}, nullptr, {},
       false, "fail  tables              missing column " + db + ".pw_threads.ifcheck", 1, 2,
       "refusing to start: tables missing column " + db + ".pw_threads.ifcheck"},
      {"server_id in use by another replica", {}, {}, nullptr, {}, true,
       "fail  server_id           " + id + " in use by another replica (host ", 1, 2,
       "refusing to start: server_id " + id + " in use by another replica (host "},
      {"the site refuses the signature", {}, {},
       [](std::string t) { return Replace(t, "token = \"" + std::string(testenv::kSitestubToken) + "\"", "token = \"x\""); },
       {}, false, "fail  site                " + stub_->base_url() + ": heartbeat refused: sign mismatch", 1,
       std::nullopt, ""},
      {"no site address", {}, {}, nullptr, {"FORUMSYNC_SITE_URL="}, false,
       "warn  site                FORUMSYNC_SITE_URL unset: the site service was not checked", 0, std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is put back however the case ends: later tests share it.
    struct Restore {
      MYSQL* admin;
      const std::vector<std::string>& sql;
      ~Restore() {
        for (const std::string& s : sql) EXPECT_TRUE(scratch::Exec(admin, s)) << s;
      }
    } restore{admin, c.restore};
    for (const std::string& sql : c.setup) ASSERT_TRUE(scratch::Exec(admin, sql)) << sql;
    std::unique_ptr<binlog::BinlogClient> other;
    binlog::testing::RecordingHandler events;
    std::optional<binlog::testing::Runner> runner;
    if (c.other_replica) {
      binlog::BinlogSettings s = binlog::testing::ClientSettings(*srv_);
      s.server_id = ServerId();
      auto client = binlog::BinlogClient::Create(std::move(s));
      ASSERT_TRUE(client) << client.error().message();
      other = std::move(*client);
      other->SetEventHandler(&events);
      runner.emplace(*other, binlog::BinlogPosition{});
      ASSERT_TRUE(testenv::WaitFor(
          [&] { return scratch::Scalar(admin, "SHOW SLAVE HOSTS").find(std::to_string(ServerId())) == 0; }, 10s));
    }
    const std::string toml = c.config ? c.config(Toml("phpwind")) : Toml("phpwind");

    Run check = Replicate(toml, c.env, true);
    EXPECT_EQ(check.status, c.check_status) << check.out;
    EXPECT_NE(("\n" + check.out).find("\n" + c.line), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("0123456789abcdef"), std::string::npos);

    if (c.start_status) {
      std::filesystem::remove(LogPath());
      Run start = Replicate(toml, c.env, false);
      EXPECT_EQ(start.status, *c.start_status) << start.out;
      EXPECT_NE(start.out.find(c.start_err), std::string::npos) << start.out;
      // A refusal is logged too (other start-up failures, as before, only on
      // standard error); the log quotes its message, escaping quotes inside.
      if (c.start_err.starts_with("refusing to start")) {
        EXPECT_NE(Log().find(Replace(c.start_err, "\"", "\\\"")), std::string::npos) << Log();
      }
    }
  }
  ASSERT_TRUE(scratch::Exec(admin, "DROP USER '" + limited + "'@'127.0.0.1'"));
  ASSERT_TRUE(scratch::Exec(admin, "DROP USER '" + granted + "'@'127.0.0.1'"));
}

}  // namespace
