// replicate as a process under faults: the server's dump thread killed, the
// server killed and restarted, links cut, stalled and reset, many binlog
// rotations, a failing site service and stop signals. The checker compares
// what sitestub accepted with the member changes the test committed.
//
// Each case prints a line starting with "FIGURE" with what it measured.
#include "tests/faults/replicate_fault_fixture.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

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
    // The last kill's reconnection is done (a second or so; longer on a busy
    // machine): there is a dump thread to kill.
    ASSERT_TRUE(testenv::WaitFor([&] { return LogCount("binlog connection restored") >= kills.size(); }, 30s))
        << Log();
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
    // Re-reading every record is costly: poll gently.
    int64_t d = -1;
    testenv::WaitFor(
        [&] {
          d = FirstDeliveryAfter(up, AcceptedMemberChanges(StubRecords()), w.committed());
          return d >= 0;
        },
        60s, 200ms);
    EXPECT_GE(d, 0) << "nothing delivered within 60 s of the restart";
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
        ASSERT_TRUE(stub_->WaitForNotifications(1, 10s));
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
    const double exit_s = SecondsSince(t0);
    if (c.trouble == Trouble::kServerDown) {
      ASSERT_GT(RestartServer(0s), 0) << "server did not come back";
    }
    // Through a silent link the server cannot be asked to end the thread; it
    // goes once the link heals and the server's next write fails.
    if (proxy) proxy->Stall(false);
    const auto healed = std::chrono::steady_clock::now();
    const bool gone = testenv::WaitFor([&] { return DumpThreads().empty(); }, 30s);
    const double gone_s = SecondsSince(healed);
    EXPECT_TRUE(gone);
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s: exit 0 after %.2f s, no dump thread %.2f s later", c.name, exit_s, gone_s);
    Figure(buf);
    (void)stub_->Stop();  // its exit status says nothing about replicate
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
  const std::string figures = SilenceIdleThenBusy(
      w, "silent link",
      [&] {
        (*proxy)->Stall(true);
        return std::unique_ptr<FaultProxy, void (*)(FaultProxy*)>(proxy->get(), [](FaultProxy* p) { p->Stall(false); });
      },
      0s);
  (*proxy)->ResetAll();
  // Each fault meets a link that is up again after the one before.
  ASSERT_TRUE(testenv::WaitFor([&] { return LogCount("binlog connection restored") >= 3; }, 30s)) << Log();
  std::this_thread::sleep_for(1s);
  (*proxy)->CutAfter(5000);
  ASSERT_TRUE(testenv::WaitFor([&] { return LogCount("binlog connection lost") >= 4; }, 30s)) << Log();
  Verify(w, figures);
  EXPECT_EQ(LogCount("binlog connection lost"), 4u) << Log();
  EXPECT_GE(LogCount("binlog connection restored"), 3u) << Log();
}

}  // namespace
}  // namespace faults
