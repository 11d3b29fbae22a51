// replicate as a process: real MariaDB binary log in, sitestub out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "lib/binlog/client.h"
#include "node/config/crypt.h"
#include "tests/binlog/test_util.h"
#include "tests/monitor/replicate_fixture.h"
#include "tests/support/run_command.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using replicate_test::Case;
using replicate_test::ReadAll;

// One replicate process over a scratch PHPWind forum, with its own sitestub.
class ReplicateTest : public replicate_test::PhpwindFixture {};

TEST_F(ReplicateTest, PhpwindChangesBecomeNotifications) {
  Start();
  const std::string db = db_->name();
  const std::vector<Case> cases = {
      {"member insert",
       "INSERT INTO pw_members (uid, username) VALUES (1, 'alice')",
       {{"user", R"({"action":"insert","body":{"uid":1,"username":"alice"},"id":null})"}},
       {"level=info action=insert pk=\"<nil>\" table=" + db + ".pw_members task_id=task-"}},
      {"member rename",
       "UPDATE pw_members SET username = '爱丽丝' WHERE uid = 1",
       {{"user", R"({"action":"update","body":{"uid":1,"username":"爱丽丝"},"id":null})"}},
       {"action=update pk=\"<nil>\" table=" + db + ".pw_members"}},
      {"member other column", "UPDATE pw_members SET email = 'a@b.c' WHERE uid = 1", {}, {}},
      {"member delete",
       "DELETE FROM pw_members WHERE uid = 1",
       {{"user", R"({"action":"delete","body":{"uid":1},"id":null})"}},
       {"action=delete pk=\"<nil>\" table=" + db + ".pw_members"}},
      {"multi-row insert gives a record per row",
       "INSERT INTO pw_members (uid, username) VALUES (2, 'b'), (3, 'c'), (4, 'd')",
       {{"user", R"({"action":"insert","body":{"uid":2,"username":"b"},"id":null})"},
        {"user", R"({"action":"insert","body":{"uid":3,"username":"c"},"id":null})"},
        {"user", R"({"action":"insert","body":{"uid":4,"username":"d"},"id":null})"}},
       {"action=insert", "action=insert", "action=insert"}},
      {"thread insert shown",
       "INSERT INTO pw_threads (tid, subject, ifcheck) VALUES (10, 'hello', 1)",
       {{"thread", R"({"action":"insert","body":{"tid":10},"id":null})"}},
       {"action=insert pk=\"<nil>\" table=" + db + ".pw_threads"}},
      {"thread insert hidden", "INSERT INTO pw_threads (tid, subject, ifcheck) VALUES (11, 'later', 0)", {}, {}},
      {"ifcheck 0 to 1",
       "UPDATE pw_threads SET ifcheck = 1 WHERE tid = 11",
       {{"thread", R"({"action":"update","body":{"tid":11},"id":null})"}},
       {"action=update"}},
      {"ifcheck 1 to 0",
       "UPDATE pw_threads SET ifcheck = 0 WHERE tid = 10",
       {{"thread", R"({"action":"delete","body":{"tid":10},"id":null})"}},
       {"action=update"}},
      {"subject change only", "UPDATE pw_threads SET subject = 'x' WHERE tid = 11", {}, {}},
      {"thread delete",
       "DELETE FROM pw_threads WHERE tid = 11",
       {{"thread", R"({"action":"delete","body":{"tid":11},"id":null})"}},
       {"action=delete"}},
      {"another database's table",
       "CREATE DATABASE IF NOT EXISTS fs_other_db; CREATE TABLE IF NOT EXISTS fs_other_db.pw_members LIKE pw_members; "
       "INSERT INTO fs_other_db.pw_members (uid, username) VALUES (99, 'z'); DROP DATABASE fs_other_db",
       {}, {}},
  };
  // A PHPWind member insert is sent as it is, without a primary id.
  RunCases(cases, {[](uint32_t m) {
                     return "INSERT INTO pw_members (uid, username) VALUES (" + std::to_string(m) + ", 'm" +
                            std::to_string(m) + "')";
                   },
                   [](uint32_t) { return std::string("pk=\"<nil>\""); }});
}

// A forum whose tables store text in a legacy character set: the names in
// the binary log are that set's bytes and must reach the site as UTF-8.
// PHPWind records come from the row images alone, so this is the binlog
// decoder's conversion end to end.
class LegacyCharsetTest : public ReplicateTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LegacyCharsetTest, NamesArriveAsUtf8) {
  struct Names {
    const char* charset;
    const char* first;
    const char* second;
  };
  static constexpr Names kNames[] = {
      {"gbk", "张三", "李四"},
      {"big5", "中文", "臺灣"},
      {"latin1", "café", "Müller€"},
  };
  const Names* n = nullptr;
  for (const Names& x : kNames) {
    if (std::string_view(x.charset) == GetParam()) n = &x;
  }
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(db_->Exec(std::string("ALTER TABLE pw_members CONVERT TO CHARACTER SET ") + n->charset));
  Start();
  const std::string first = n->first, second = n->second;
  const std::vector<Case> cases = {
      {"member insert", "INSERT INTO pw_members (uid, username) VALUES (1, '" + first + "')",
       {{"user", R"({"action":"insert","body":{"uid":1,"username":")" + first + R"("},"id":null})"}},
       {"action=insert"}},
      {"member rename", "UPDATE pw_members SET username = '" + second + "' WHERE uid = 1",
       {{"user", R"({"action":"update","body":{"uid":1,"username":")" + second + R"("},"id":null})"}},
       {"action=update"}},
  };
  RunCases(cases, {[](uint32_t m) {
                     return "INSERT INTO pw_members (uid, username) VALUES (" + std::to_string(m) + ", 'm" +
                            std::to_string(m) + "')";
                   },
                   [](uint32_t) { return std::string("pk=\"<nil>\""); }});
}

INSTANTIATE_TEST_SUITE_P(Charsets, LegacyCharsetTest, ::testing::Values("gbk", "big5", "latin1"));

TEST_F(ReplicateTest, StartsOrRefusesToStart) {
  const std::string enc_path = dir_.path() + "/forum.conf";
  std::ofstream(enc_path) << config::Base64Encode(config::XxteaEncrypt(Toml("phpwind"), "0123456789abcdef"));
  struct Case {
    const char* name;
    std::string type;                 // forum.type of the plain file
    std::vector<std::string> args;    // after the program; "PLAIN" / "ENC" stand for the files
    std::vector<std::string> env;     // extra environment
    int status;                       // -1: starts streaming, stopped with SIGTERM
    const char* err;                  // stderr substring when it refuses
  };
  const std::vector<Case> cases = {
      {"phpwind plain", "phpwind", {"-config-file", "PLAIN", "-d=false"}, {}, -1, ""},
      {"PHPWind plain, two dashes", "PHPWind", {"--config-file=PLAIN", "--d=false"}, {}, -1, ""},
      {"discuz", "discuz", {"-config-file", "PLAIN", "-d=false"}, {}, -1, ""},
      {"Discuz", "Discuz", {"-config-file", "PLAIN", "-d=false"}, {}, -1, ""},
      {"CORVALLE", "CORVALLE", {"-config-file", "PLAIN", "-d=false"}, {}, -1, ""},
      {"tarnwick", "tarnwick", {"-config-file", "PLAIN", "-d=false"}, {}, -1, ""},
      {"encrypted by default", "phpwind", {"-config-file", "ENC"}, {}, -1, ""},
      {"key from a file", "phpwind", {"-config-file", "ENC"},
       {"FORUMSYNC_CONFIG_KEY=", "FORUMSYNC_CONFIG_KEY_FILE=KEYFILE"}, -1, ""},
      {"forum type with a trailing space", "discuz ", {"-config-file", "PLAIN", "-d=false"}, {}, 2,
       "unsupported forum type"},
      {"empty forum type", "", {"-config-file", "PLAIN", "-d=false"}, {}, 2, "unsupported forum type"},
      {"no -config-file", "phpwind", {}, {}, 2, "open : No such file or directory"},
      {"-d=false with an encrypted file", "phpwind", {"-config-file", "ENC", "-d=false"}, {}, 2, "forum.conf:1"},
      {"undefined option", "phpwind", {"-x"}, {}, 2, "Usage of replicate:"},
      {"-h", "phpwind", {"-h"}, {}, 2, "-config-file string"},
      {"no key setting", "phpwind", {"-config-file", "ENC"}, {"FORUMSYNC_CONFIG_KEY="}, 2, "FORUMSYNC_CONFIG_KEY"},
      {"wrong key", "phpwind", {"-config-file", "ENC"}, {"FORUMSYNC_CONFIG_KEY=fedcba9876543210"}, 2,
       "解密配置文件失败"},
      {"no site address", "phpwind", {"-config-file", "PLAIN", "-d=false"}, {"FORUMSYNC_SITE_URL="}, 2,
       "FORUMSYNC_SITE_URL"},
  };
  const std::string key_file = dir_.path() + "/key";
  std::ofstream(key_file) << "0123456789abcdef\n";
  // replicate refuses to start on a forum whose tables it cannot find: the
  // Discuz cases get Discuz tables.
  Load({"discuz_x3.sql"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string upper = c.type;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string plain = WriteConfig(Toml(c.type, upper == "DISCUZ" ? "pre_" : "pw_"));
    std::vector<std::string> argv = {dir_.path() + "/bin/replicate"};
    for (std::string a : c.args) {
      for (auto [from, to] : {std::pair{"PLAIN", plain}, std::pair{"ENC", enc_path}}) {
        if (auto p = a.find(from); p != std::string::npos) a.replace(p, std::string(from).size(), to);
      }
      argv.push_back(a);
    }
    std::vector<std::string> env = Env();
    for (std::string e : c.env) {
      if (auto p = e.find("KEYFILE"); p != std::string::npos) e.replace(p, 7, key_file);
      env.push_back(e);
    }
    if (c.status != -1) {
      auto r = testenv::RunCommand(argv, env);
      EXPECT_EQ(r.exit_status, c.status);
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("0123456789abcdef"), std::string::npos);
      continue;
    }
    std::filesystem::remove(LogPath());
    testenv::ChildProcess p;
    ASSERT_TRUE(p.Start(argv, env, dir_.path() + "/replicate.out").has_value());
    ASSERT_TRUE(testenv::WaitFor([&] { return Log().find("replication started") != std::string::npos; }, 20s))
        << ReadAll(dir_.path() + "/replicate.out");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0);
    EXPECT_NE(Log().find("replication stopped"), std::string::npos);
  }
}

// -log-dir DIR: the log is DIR/<hostname>.log (made when missing), nothing
// beside the program; a log file that cannot be opened there refuses the start.
TEST_F(ReplicateTest, LogDirOptionPlacesTheLog) {
  const std::string cfg = WriteConfig(Toml("phpwind"));
  const std::string logs = dir_.path() + "/var-log";
  ASSERT_TRUE(proc_.Start({dir_.path() + "/bin/replicate", "-config-file", cfg, "-d=false", "-log-dir", logs}, Env(),
                          dir_.path() + "/replicate.out")
                  .has_value());
  ASSERT_TRUE(testenv::WaitFor([&] { return ReadAll(logs + "/bbs.log").find("replication started") != std::string::npos; },
                               20s))
      << ReadAll(dir_.path() + "/replicate.out");
  proc_.Signal(SIGHUP);
  EXPECT_EQ(proc_.Wait(10s), 0);
  EXPECT_NE(ReadAll(logs + "/bbs.log").find("replication stopped"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/bin/log"));

  std::ofstream(dir_.path() + "/plain") << "not a folder";
  auto r = testenv::RunCommand(
      {dir_.path() + "/bin/replicate", "-config-file", cfg, "-d=false", "-log-dir", dir_.path() + "/plain"}, Env());
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("open " + dir_.path() + "/plain/bbs.log"), std::string::npos) << r.err;
}

TEST_F(ReplicateTest, SecondSignalIsHarmless) {
  Start();
  proc_.Signal(SIGINT);
  proc_.Signal(SIGQUIT);
  proc_.Signal(SIGHUP);
  EXPECT_EQ(proc_.Wait(10s), 0);
}

// The binlog file replicate must resume from is purged while its connection
// is down: the stream cannot go on, and the service says so and exits 1.
TEST_F(ReplicateTest, StreamFailureExitsOneWithTheCauseLogged) {
  Start();
  ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (1, 'a')"));
  ASSERT_TRUE(testenv::WaitFor([&] { return Notifications().size() == 1; }, 10s));
  MYSQL* admin = db_->admin();
  const std::string file = scratch::Scalar(admin, "SHOW MASTER STATUS");
  const std::string dump_thread =
      "SELECT id FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%' ORDER BY id DESC LIMIT 1";
  const std::string id = scratch::Scalar(admin, dump_thread);
  ASSERT_FALSE(id.empty());
  // replicate is held (SIGSTOP) until the purge took, so that it cannot
  // reconnect before it, however busy the machine: it reconnects a second
  // after the link is lost.
  proc_.Signal(SIGSTOP);
  ASSERT_TRUE(scratch::Exec(admin, "KILL " + id));
  // The server purges no file a dump thread still reads, nor one its engines
  // may still need after a crash (until its binlog checkpoint is written, a
  // moment after the flush): try until the purge took.
  const bool gone = testenv::WaitFor([&] { return scratch::Scalar(admin, dump_thread) != id; }, 20s);
  const bool purged = gone && scratch::PurgeOlderBinlogs(admin, 20s);
  proc_.Signal(SIGCONT);
  ASSERT_TRUE(gone) << "the dump thread " << id << " did not end";
  ASSERT_TRUE(purged) << file << " was not purged";
  EXPECT_EQ(proc_.Wait(20s), 1) << Log();
  EXPECT_NE(Log().find("level=error msg=\"binlog stream failed"), std::string::npos) << Log();
}

// Another replica connecting with replicate's server_id ends replicate's
// dump. replicate stops with exit status 1 and names both sides rather than
// reconnecting, which would end the other replica's dump in turn; the other
// replica keeps streaming.
TEST_F(ReplicateTest, ServerIdTakenOverEndsTheStreamNamingBoth) {
  Start();
  const uint32_t id = ServerId();
  binlog::BinlogSettings s = binlog::testing::ClientSettings(*srv_);
  s.server_id = id;
  auto other = binlog::BinlogClient::Create(std::move(s));
  ASSERT_TRUE(other) << other.error().message();
  binlog::testing::RecordingHandler events;
  (*other)->SetEventHandler(&events);
  // From the head: on a server that other tests share, the binlogs from the
  // first on can be long, and every table in them is looked up.
  auto head = (*other)->MasterPosition();
  ASSERT_TRUE(head) << head.error().message();
  binlog::testing::Runner runner(**other, *head);
  EXPECT_EQ(proc_.Wait(20s), 1) << Log();
  const std::string want = "server_id " + std::to_string(id) + " was taken over by another replica (host ";
  const std::string out = ReadAll(dir_.path() + "/replicate.out");
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_NE(out.find("that connected with the same server_id"), std::string::npos) << out;
  EXPECT_NE(Log().find("level=error msg=\"binlog stream failed: " + want), std::string::npos) << Log();
  EXPECT_EQ(Log().find("reconnecting"), std::string::npos) << Log();
  ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (7, 'g')"));
  // The other replica reads every database's events, other tests' too.
  EXPECT_TRUE(events.WaitFor([&](const std::vector<binlog::testing::GotEvent>& got) {
    return std::any_of(got.begin(), got.end(), [&](const auto& e) { return e.table == db_->name() + ".pw_members"; });
  }));
}

// SIGTERM while a send hangs at a slow site service: the send is cut short,
// the stop is orderly (the record left unsent is logged, then the stop) and
// the process exits 0 at once (well within the bound below on a busy
// machine), not when the reply would come a minute later.
TEST_F(ReplicateTest, StopDuringAHangingSendIsOrderly) {
  ASSERT_TRUE(stub_->Stop().has_value());
  stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
  ASSERT_TRUE(stub_->Start({"--delay-ms", "60000"}).has_value());
  Start();
  ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (5, 'e')"));
  ASSERT_TRUE(stub_->WaitForNotifications(1, 10s));
  proc_.Signal(SIGTERM);
  EXPECT_EQ(proc_.Wait(30s), 0) << ReadAll(dir_.path() + "/replicate.out");
  const std::vector<std::string> lines = LogLines();
  ASSERT_GE(lines.size(), 2u) << Log();
  const std::string& unsent = lines[lines.size() - 2];
  EXPECT_NE(unsent.find("level=error msg=\"post " + stub_->base_url() + "/notification/bbs/user/async: stopped\""),
            std::string::npos)
      << Log();
  EXPECT_NE(unsent.find("table=" + db_->name() + ".pw_members"), std::string::npos) << unsent;
  EXPECT_NE(lines.back().find("level=info msg=\"replication stopped\""), std::string::npos) << Log();
  // A stop is no failure of the service: no retries.
  EXPECT_EQ(Log().find("action=send"), std::string::npos) << Log();
}

}  // namespace
