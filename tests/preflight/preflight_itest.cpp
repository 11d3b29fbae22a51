// replicate -check and the refusal at start, against the real server (set up
// to fail one check at a time), a second server without a binary log, and
// sitestub.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "lib/binlog/client.h"
#include "tests/binlog/test_util.h"
#include "tests/monitor/replicate_fixture.h"
#include "tests/preflight/no_binlog_server.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using replicate_test::ReadAll;

// Replaces every `from` in `text` with `to`.
using testenv::Replace;

// Runs the real replicate program on edited configurations and judges it by its exit status, its
// output and its log. SetUp loads the forum tables, and Replicate() writes the configuration, runs
// the program to its end and hands back what it printed. The tests build on that: one checks the
// list of lines on a good server, one changes the server or the configuration case by case, and
// one holds -check against a plain start. The cases share one server, so whatever a case changes
// there has to be put back before the next one runs.
class PreflightTest : public replicate_test::ReplicateFixture {
 protected:
  void SetUp() override {
    ReplicateFixture::SetUp();
    // The tables are loaded only when the base fixture is set up. A return here leaves just this
    // function, so the check has to come before Load.
    if (NotSetUp()) return;
    Load({"phpwind8.sql"});
  }

  struct Run {
    // Stays -1 when the program could not be started, or did not end even after SIGTERM; no case
    // expects that value.
    int status = -1;
    std::string out;  // standard output and error together
  };

  // Runs replicate (with -check when `check`) on configuration `toml` with
  // `env` added; one that is still running after 30 s is stopped and fails.
  Run Replicate(const std::string& toml, const std::vector<std::string>& env, bool check) {
    const std::string cfg = WriteConfig(toml);
    const std::string out = dir_.path() + "/run.out";
    // Each run writes to the same path, so the output of the run before is deleted first and
    // cannot be taken for this one's.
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
    // A run that hangs is a failure, but not a fatal one: after SIGTERM it gets 10 s more to end,
    // and its status and output are still returned, so the caller's messages can show how far it
    // came.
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
  // The first two words of a line are its level and the check's name; getline then takes the rest,
  // so spaces in the message do no harm. "ok    log_bin   ON" gives level "ok" and name "log_bin".
  // Since standard error is in the same text, a stray message there would be read as a line too
  // and fail the test.
  for (std::string level, name, rest; in >> level >> name && std::getline(in, rest);) {
    // Warnings are let through because they do not make -check fail: the status expected above is
    // 0 with or without them.
    EXPECT_TRUE(level == "ok" || level == "warn") << level << " " << name << rest;
    names.push_back(name);
  }
  // There is no monitor or state_dir line in this list: this configuration is not expected to
  // yield them, while the cases further down that set a listen address or a state directory are.
  const std::vector<std::string> want = {"server",          "log_bin",    "binlog_format", "binlog_row_image",
                                         "binlog_row_metadata", "binlog_checksum", "privileges", "server_id",
                                         "tables",          "binlog_retention", "gtid_strict_mode",
                                         "log_slave_updates", "gtid_domains", "site"};
  EXPECT_EQ(names, want) << check.out;
}

// Each case sets the server (or the configuration) up to pass or fail one
// check, then runs replicate -check and a plain start on it.
TEST_F(PreflightTest, CheckReportsAndStartRefusesWhatLosesChanges) {
  MYSQL* admin = db_->admin();
  const std::string db = db_->name();
  const std::string limited = "fs_limited_" + std::to_string(getpid());
  // The process id in the name keeps test runs on the same server apart. The drop clears an
  // account left by an earlier run that had the same id, which would make CREATE USER fail.
  ASSERT_TRUE(scratch::Exec(admin, "DROP USER IF EXISTS '" + limited + "'@'127.0.0.1'"));
  ASSERT_TRUE(scratch::Exec(admin, "CREATE USER '" + limited + "'@'127.0.0.1' IDENTIFIED BY 'limited-pw'"));
  // This account can read the tables but has no replication privilege, so -check must fail on
  // privileges and on nothing it needs SELECT for.
  ASSERT_TRUE(scratch::Exec(admin, "GRANT SELECT ON `" + db + "`.* TO '" + limited + "'@'127.0.0.1'"));
  const std::string granted = "fs_granted_" + std::to_string(getpid());
  ASSERT_TRUE(scratch::Exec(admin, "DROP USER IF EXISTS '" + granted + "'@'127.0.0.1'"));
  ASSERT_TRUE(scratch::Exec(admin, "CREATE USER '" + granted + "'@'127.0.0.1' IDENTIFIED BY 'granted-pw'"));
  // With the SELECT below, this is just what the privileges check asks for. It is not enough to
  // list the other replicas, so the same account also serves the case where the server_id line is
  // only a warning.
  ASSERT_TRUE(scratch::Exec(admin, "GRANT REPLICATION SLAVE, REPLICATION CLIENT ON *.* TO '" + granted + "'@'127.0.0.1'"));
  ASSERT_TRUE(scratch::Exec(admin, "GRANT SELECT ON `" + db + "`.* TO '" + granted + "'@'127.0.0.1'"));
  const std::string id = std::to_string(ServerId());
  // Settings the cases change and put back.
  const std::string row_metadata = scratch::Scalar(admin, "SELECT @@global.binlog_row_metadata");
  // This and the row metadata are read before any case runs, so that restoring brings back what
  // the server had. The row image, the binlog format and GTID strict mode are put back to fixed
  // values instead.
  const std::string expire = scratch::Scalar(admin, "SELECT @@global.binlog_expire_logs_seconds");
  // Calling this with an account gives the function that edits the configuration text. The inner
  // function copies `user` and `password`, because they are parameters of the outer call and are
  // gone by the time a case runs it.
  auto as = [&](const std::string& user, const std::string& password) {
    return [&, user, password](std::string t) {
      return Replace(Replace(t, "user = \"" + srv_->user + "\"", "user = \"" + user + "\""),
                     "password = \"" + srv_->password + "\"", "password = \"" + password + "\"");
    };
  };

  // The server without a binary log, with the forum's tables.
  preflight_test::NoBinlogServer nolog_holder;
  std::string why;
  // `nolog` only says how to connect; the server itself belongs to `nolog_holder`, whose
  // destructor stops it. The holder must therefore stay in scope until the last case has run.
  auto nolog = preflight_test::NoBinlogServer::Start(nolog_holder, *srv_, why);
  ASSERT_TRUE(nolog.has_value()) << why;
  // The forum's tables are loaded here too, so that the case using this server is about the binary
  // log and not about tables that are not there.
  ASSERT_EQ(nolog_holder.Exec("CREATE DATABASE `" + db + "`; USE `" + db + "`; " + replicate_test::Fixture("phpwind8.sql")),
            0);

  struct Case {
    const char* name;
    std::vector<std::string> setup;    // on the test server, before
    std::vector<std::string> restore;  // after
    std::function<std::string(std::string)> config;  // edits the configuration text; null: as is
    std::vector<std::string> env;
    // When set, the client is connected before -check runs and stays connected through the plain
    // start, so both meet the same clash.
    bool other_replica = false;  // a binlog client with our server_id is connected
    // Looked for at the start of a line. An empty text matches any output, which suits the unknown
    // forum type: the configuration is refused there before any check has a line, and only the
    // status 2 counts.
    std::string line;            // expected line of -check (a prefix of it)
    // 0 when no check failed, even if some warned; 1 when at least one failed; 2 when the
    // configuration itself was refused.
    int check_status;
    // Not simply derived from check_status. A site that refuses the signature fails -check with 1,
    // yet has no value here. The account without replication privileges ends a start with 1, on an
    // error of its own, where the refusals of the preflight checks end with 2.
    std::optional<int> start_status;  // a plain start's exit status; none: it would stream
    std::string start_err;            // ... and what its standard error holds
  };
  const std::string nolog_port = std::to_string(nolog->port);
  // The cases run in this order on one server. Those that only edit the configuration have no
  // setup or restore statements; those that change a global setting or a table name both, except
  // for GTID strict mode, where the first case leaves the value 0 that the second one goes back
  // to.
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
         // FreePort closes its socket before it returns, so nothing listens on the port and the
         // connection is refused at once instead of waiting for a timeout.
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
      {"no GTID strict mode", {"SET GLOBAL gtid_strict_mode = 0"}, {}, nullptr, {}, false,
       "warn  gtid_strict_mode    OFF: set gtid_strict_mode=ON (SET GLOBAL and my.cnf)", 0, std::nullopt, ""},
      {"GTID strict mode", {"SET GLOBAL gtid_strict_mode = 1"}, {"SET GLOBAL gtid_strict_mode = 0"}, nullptr, {},
       false, "ok    gtid_strict_mode    ON", 0, std::nullopt, ""},
      {"a primary replicating from none", {}, {}, nullptr, {}, false,
       "ok    log_slave_updates   OFF (this server replicates from none", 0, std::nullopt, ""},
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
      // Refers to the list inside `cases`, which outlives every turn of the loop.
      const std::vector<std::string>& sql;
      ~Restore() {
        // EXPECT rather than ASSERT: a fatal check cannot be used in a destructor, and after one
        // failed statement the others should still be tried.
        for (const std::string& s : sql) EXPECT_TRUE(scratch::Exec(admin, s)) << s;
      }
    } restore{admin, c.restore};
    // Runs after `restore` exists. A failed ASSERT returns from the test, and the destructor then
    // still undoes the statements that had gone through.
    for (const std::string& sql : c.setup) ASSERT_TRUE(scratch::Exec(admin, sql)) << sql;
    std::unique_ptr<binlog::BinlogClient> other;
    binlog::testing::RecordingHandler events;
    // Locals are destroyed in reverse order, so the runner goes before the event handler and the
    // client it works with, and all three go before `restore` puts the server back. Declaring them
    // in another order would break that.
    std::optional<binlog::testing::Runner> runner;
    if (c.other_replica) {
      binlog::BinlogSettings s = binlog::testing::ClientSettings(*srv_);
      // The same id that replicate gets from its configuration; this is what makes the two clash.
      s.server_id = ServerId();
      auto client = binlog::BinlogClient::Create(std::move(s));
      ASSERT_TRUE(client) << client.error().message();
      other = std::move(*client);
      other->SetEventHandler(&events);
      runner.emplace(*other, binlog::BinlogPosition{});
      // The client connects on its own time, so the test waits until the server lists it;
      // otherwise -check could run first and find the id free. Position 0 means that the text has
      // to begin with the id.
      ASSERT_TRUE(testenv::WaitFor(
          [&] { return scratch::Scalar(admin, "SHOW SLAVE HOSTS").find(std::to_string(ServerId())) == 0; }, 10s));
    }
    // A case without an edit has an empty function, and calling that would throw, so it is tested
    // first.
    const std::string toml = c.config ? c.config(Toml("phpwind")) : Toml("phpwind");

    Run check = Replicate(toml, c.env, true);
    EXPECT_EQ(check.status, c.check_status) << check.out;
    // The line break put in front of both texts ties the match to the start of a line, and lets
    // the first line of the output match as well. So "ok    log_bin" is not found in the middle of
    // another message.
    EXPECT_NE(("\n" + check.out).find("\n" + c.line), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("0123456789abcdef"), std::string::npos);

    // A start without an expected status would stream until stopped, and Replicate() would count
    // that as a failure after 30 s, so it is not run.
    if (c.start_status) {
      // Without this, a refusal logged by an earlier case could satisfy the search in the log
      // below.
      std::filesystem::remove(LogPath());
      Run start = Replicate(toml, c.env, false);
      EXPECT_EQ(start.status, *c.start_status) << start.out;
      EXPECT_NE(start.out.find(c.start_err), std::string::npos) << start.out;
      // A refusal is logged too (other start-up failures, as before, only on
      // standard error); the log quotes its message, escaping quotes inside.
      if (c.start_err.starts_with("refusing to start")) {
        // For the prefix case, the text sought in the log is table_prefix \"xx_\" where standard
        // error has table_prefix "xx_".
        EXPECT_NE(Log().find(Replace(c.start_err, "\"", "\\\"")), std::string::npos) << Log();
      }
    }
  }
  ASSERT_TRUE(scratch::Exec(admin, "DROP USER '" + limited + "'@'127.0.0.1'"));
  ASSERT_TRUE(scratch::Exec(admin, "DROP USER '" + granted + "'@'127.0.0.1'"));
}

// -check and a start read the configuration alike. Each case changes one
// setting; -check then passes exactly when a start gets as far as streaming,
// and where the configuration itself is refused both say the same.
TEST_F(PreflightTest, CheckAndStartAgreeOnEverySetting) {
  // These three must be exactly what Toml() writes. If the text is not found, Replace changes
  // nothing and the case would run on the good configuration.
  const std::string port = "port = " + std::to_string(srv_->port);
  const std::string host = "host = \"" + srv_->host + "\"";
  const std::string id = "server_id = " + std::to_string(ServerId());
  auto replace = [](std::string from, std::string to) {
    return [from, to](std::string t) { return Replace(t, from, to); };
  };
  // Text added at the end starts a TOML table of its own, which works for tables the configuration
  // does not have yet. TOML does not allow a table to be defined twice, so the notification cap is
  // put in behind the existing [site] header instead.
  auto append = [](std::string extra) { return [extra](std::string t) { return t + extra; }; };
  testenv::TempDir scratch;
  // A plain file where a state directory's parent should be.
  const std::string file = scratch.path() + "/file";
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // any program looks at the path.
  std::ofstream(file) << "not a directory\n";
  // A state directory whose lock this test holds, as a running replicate would.
  const std::string held = scratch.path() + "/held";
  std::filesystem::create_directory(held);
  // The flock belongs to this open file and lasts until it is closed, so the descriptor is kept to
  // the end of the test. O_CLOEXEC keeps it out of the programs started from here, which would
  // otherwise hold the lock along with the test.
  const int lock = open((held + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  // An invented process id. The message is expected to name 4242, which shows that it takes the
  // number from the file, while the lock is what makes the directory count as in use.
  ASSERT_GT(write(lock, "4242\n", 5), 0);
  // Lives to the end of the test, so its port stays taken for both runs of the case that wants to
  // listen there.
  const testenv::LoopbackSocket busy(true);
  const std::string busy_addr = "127.0.0.1:" + std::to_string(busy.port());
  const std::string free_addr = "127.0.0.1:" + std::to_string(preflight_test::FreePort());

  struct Case {
    const char* name;
    std::function<std::string(std::string)> config;  // edits the configuration text
    int check_status;       // 0: no check failed; 1: one did; 2: the configuration was refused
    std::string check_has;  // in -check's output
    std::string start_has;  // a start is refused (status 2) saying this; empty: it streams
  };
  // Where the configuration is refused, -check ends with 2 and both runs are searched for the same
  // message. Where a check fails, -check ends with 1 and has its own line, while the start still
  // ends with 2 and words it differently: "create state directory" against "Not a directory".
  const std::vector<Case> cases = {
      {"an empty host is localhost, for the binlog client too", replace(host, "host = \"\""), 0,
       "ok    server              localhost:" + std::to_string(srv_->port) + " as " + srv_->user, ""},
      {"no host at all", replace(host + "\n", ""), 0, "ok    server              localhost:", ""},
      {"port 0", replace(port, "port = 0"), 2, "[mysql] port: 0 is not a TCP port (1..65535)",
       "[mysql] port: 0 is not a TCP port (1..65535)"},
      {"port 70000", replace(port, "port = 70000"), 2, "[mysql] port: 70000 is not a TCP port (1..65535)",
       "[mysql] port: 70000 is not a TCP port (1..65535)"},
      {"no port", replace(port + "\n", ""), 2, "[mysql] port: 0 is not a TCP port", "[mysql] port: 0 is not a TCP port"},
      {"a port given as text", replace(port, "port = \"" + std::to_string(srv_->port) + "\""), 2,
       "[mysql] port: expected an integer, found a string", "[mysql] port: expected an integer, found a string"},
      {"server_id 0", replace(id, "server_id = 0"), 2, "[mysql] server_id: 0 is not a replica id",
       "[mysql] server_id: 0 is not a replica id"},
      {"no record in flight", append("[replicate]\nin_flight = 0\n"), 2,
       "[replicate] in_flight: 0 is out of range (1..256)", "[replicate] in_flight: 0 is out of range (1..256)"},
      {"too many records in flight", append("[replicate]\nin_flight = 300\n"), 2,
       "[replicate] in_flight: 300 is out of range", "[replicate] in_flight: 300 is out of range"},
      {"negative database connections", append("[replicate]\ndb_connections = -1\n"), 2,
       "[replicate] db_connections: -1 is out of range", "[replicate] db_connections: -1 is out of range"},
      {"no rows in a resync chunk", append("[replicate]\nresync_chunk_rows = 0\n"), 2,
       "[replicate] resync_chunk_rows: 0 is out of range (1..100000)",
       "[replicate] resync_chunk_rows: 0 is out of range (1..100000)"},
      {"a negative notification cap", replace("[site]\n", "[site]\nmax_per_second = -5\n"), 2,
       "[site] max_per_second: -5 is out of range", "[site] max_per_second: -5 is out of range"},
      {"records in flight and connections that fit", append("[replicate]\nin_flight = 8\ndb_connections = 2\n"), 0,
       "ok    server", ""},
      {"a table pattern that does not compile", append("[watch]\ninclude_table_regex = [\"(pw_\"]\n"), 2,
       "[watch] include_table_regex: invalid table pattern \"(pw_\"",
       "[watch] include_table_regex: invalid table pattern \"(pw_\""},
      {"an unknown forum type", replace("type = \"phpwind\"", "type = \"phpwindx\""), 2,
       "unsupported forum type \"phpwindx\"", "unsupported forum type \"phpwindx\""},
      {"a listen address without a port", append("[monitor]\nlisten = \"localhost\"\n"), 2,
       "[monitor] listen: \"localhost\" is not host:port", "[monitor] listen: \"localhost\" is not host:port"},
      {"a listen address off loopback", append("[monitor]\nlisten = \"0.0.0.0:9\"\n"), 2,
       "[monitor] listen: \"0.0.0.0\" is not a loopback address", "[monitor] listen: \"0.0.0.0\" is not a loopback"},
      {"a listen port in use", append("[monitor]\nlisten = \"" + busy_addr + "\"\n"), 1,
       "fail  monitor             cannot listen on " + busy_addr, "[monitor] listen: cannot listen on " + busy_addr},
      {"a free listen port", append("[monitor]\nlisten = \"" + free_addr + "\"\n"), 0,
       "ok    monitor             " + free_addr, ""},
      {"a state directory under a plain file", append("[replicate]\nstate_dir = \"" + file + "/state\"\n"), 1,
       "fail  state_dir           " + file + "/state: Not a directory", "create state directory " + file + "/state"},
      {"a state directory another process holds", append("[replicate]\nstate_dir = \"" + held + "\"\n"), 1,
       "fail  state_dir           " + held + " is in use by process 4242",
       "state directory " + held + " is in use by process 4242"},
      {"a state directory that can be made", append("[replicate]\nstate_dir = \"" + scratch.path() + "/new/state\"\n"),
       0, "ok    state_dir           " + scratch.path() + "/new/state (made at start)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the table to the rule of this test: status 0 goes with an empty start_has, any other
    // status with a text. A case with 0 and a refusal text would stop the test here before
    // anything is run.
    ASSERT_EQ(c.check_status == 0, c.start_has.empty()) << "the case itself disagrees";
    const std::string toml = c.config(Toml("phpwind"));
    Run check = Replicate(toml, {}, true);
    EXPECT_EQ(check.status, c.check_status) << check.out;
    EXPECT_NE(check.out.find(c.check_has), std::string::npos) << check.out;

    // The wait further down looks for "replication started"; a log left by an earlier case would
    // end it before this start had done anything.
    std::filesystem::remove(LogPath());
    if (!c.start_has.empty()) {
      Run start = Replicate(toml, {}, false);
      EXPECT_EQ(start.status, 2) << start.out;
      EXPECT_NE(start.out.find(c.start_has), std::string::npos) << start.out;
      continue;
    }
    // -check made nothing: the state directory is the start's to make.
    EXPECT_FALSE(std::filesystem::exists(scratch.path() + "/new")) << "-check made the state directory";
    // Replicate() is no use here, as it fails a program that does not end by itself, and this one
    // is meant to keep streaming.
    testenv::ChildProcess p;
    const std::string out = dir_.path() + "/start.out";
    ASSERT_TRUE(p.Start({dir_.path() + "/bin/replicate", "-config-file", WriteConfig(toml), "-d=false"}, Env(), out)
                    .has_value());
    std::optional<int> ended;
    // The log is looked at first, and only without the message is the process asked, with a wait
    // of 0 ms, whether it has ended. A start that dies early thus ends the wait at once instead of
    // after 30 s, and `ended` then holds its status for the check below.
    ASSERT_TRUE(testenv::WaitFor(
        [&] { return Log().find("replication started") != std::string::npos || (ended = p.Wait(0ms)).has_value(); },
        30s))
        << ReadAll(out);
    ASSERT_FALSE(ended.has_value()) << "exit status " << *ended << ": " << ReadAll(out);
    p.Signal(SIGTERM);
    // Stopping a streaming replicate must give status 0. If it has not ended after 10 s there is
    // no value, which is not equal to 0, so a hang fails here too.
    EXPECT_EQ(p.Wait(10s), 0) << ReadAll(out);
  }
  // Gives up the lock, which had to be held through every case.
  close(lock);
}

}  // namespace
