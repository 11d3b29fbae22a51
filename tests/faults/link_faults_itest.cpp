// Faults that need packet filtering or the server's own state: the database
// link dropped by the firewall (all packets, a random share, a rate limit),
// the site service black-holed, the binary log purged while replicate is
// away, and the enrichment pool after a server restart and idle time-outs.
#include <sys/resource.h>

#include "lib/mysql/session.h"
#include "tests/faults/firewall.h"
#include "tests/faults/replicate_fault_fixture.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

#define FORUMSYNC_REQUIRE_NETNS()                                                          \
  if (!OwnNetworkNamespace()) {                                                            \
    GTEST_SKIP() << "needs the suite's own network namespace (scripts/test-faults as root)"; \
  }

std::string Fixed(double v, int digits = 1) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// Every packet of the database link dropped, idle and then busy, each until
// replicate gives the link up; then a random tenth of the packets dropped
// under a rate limit. The writer uses the server's local socket, which the
// rules do not touch.
TEST_F(ReplicateFaultTest, LinkDroppedByFirewall) {
  FORUMSYNC_REQUIRE_NETNS();
  StartStub();
  StartReplicate();
  ASSERT_TRUE(testenv::WaitFor([&] { return !DumpThreads().empty(); }, 10s));
  // The suite's account is for TCP (127.0.0.1); the writer's socket
  // connection comes from "localhost".
  const std::string account = "'" + srv_->user + "'@'localhost'";
  ASSERT_TRUE(db_->Exec("CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY '" + srv_->password +
                        "'; GRANT ALL PRIVILEGES ON *.* TO " + account));
  LoadWriter w(*srv_, db_->name(), 5'000'000, 5ms, /*via_socket=*/true);

  // The drop lasts 30 s at least, also should the loss be noticed early.
  std::string figures = SilenceIdleThenBusy(
      w, "dropped link",
      [&] {
        auto rules = DropPort(srv_->port);
        EXPECT_TRUE(rules) << rules.error().message();
        return rules ? std::move(*rules) : std::vector<FirewallRule>{};
      },
      30s);

  // Lossy and slow, but alive: TCP recovers, nothing is given up or lost.
  {
    auto rate = LoopbackRateLimit::Set("4mbit");
    ASSERT_TRUE(rate) << rate.error().message();
    auto rules = DropPort(srv_->port, 0.1);
    ASSERT_TRUE(rules) << rules.error().message();
    const size_t written_before = w.count();
    std::this_thread::sleep_for(20s);
    figures += "; 20 s at 10% random drop and 4 mbit/s (" + std::to_string(w.count() - written_before) + " changes)";
  }
  Verify(w, figures);
  EXPECT_EQ(LogCount("binlog connection lost"), 2u) << Log();
}

// The site service's port drops every packet: each attempt ends at the
// connect or request time limit, three per record, one entry each, and the
// next record goes out once the site answers again.
TEST_F(ReplicateFaultTest, SiteBlackHoled) {
  FORUMSYNC_REQUIRE_NETNS();
  StartStub();
  StartReplicate();
  std::vector<double> attempt_s;
  const auto start = std::chrono::steady_clock::now();
  {
    auto rules = DropPort(stub_->port());
    ASSERT_TRUE(rules) << rules.error().message();
    ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (7000, 'a')"));
    auto last = start;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string entry = "action=send retries=" + std::to_string(attempt);
      // Each attempt is bounded by the 30 s request limit.
      const bool failed = testenv::WaitFor([&] { return LogCount(entry) == 1; }, 40s);
      ASSERT_TRUE(failed) << "attempt " << attempt << " did not end; log:\n" << Log();
      const auto now = std::chrono::steady_clock::now();
      attempt_s.push_back(std::chrono::duration<double>(now - last).count());
      last = now;
    }
    EXPECT_TRUE(testenv::WaitFor([&] { return LogCount("table=" + db_->name() + ".pw_members") >= 1; }, 5s))
        << Log();
  }
  const double record_s = SecondsSince(start);
  ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (7001, 'b')"));
  ASSERT_TRUE(testenv::WaitFor([&] { return Accepted() >= 1; }, 40s)) << Log();
  const std::vector<Change> got = AcceptedMemberChanges(StubRecords());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, 7001u);
  EXPECT_EQ(LogCount("action=send retries="), 3u) << Log();
  EXPECT_EQ(LogCount("level=error") - LogCount("action=send retries="), 1u) << Log();
  for (double s : attempt_s) EXPECT_LT(s, 35.0);
  Figure("attempts ended after " + Fixed(attempt_s[0]) + " s, " + Fixed(attempt_s[1]) + " s, " +
         Fixed(attempt_s[2]) + " s; record given up after " + Fixed(record_s) + " s; next record delivered");
}

// The binary log replicate must resume from is purged while its link is
// down: the refusal is logged and replicate exits 1 (no retry loop, no
// crash), and no dump thread is left behind.
TEST_F(ReplicateFaultTest, BinlogPurgedWhileDisconnected) {
  auto proxy = FaultProxy::Start(srv_->port);
  ASSERT_TRUE(proxy) << proxy.error().message();
  StartStub();
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  StartReplicate((*proxy)->port());
  ASSERT_TRUE(testenv::WaitFor([&] { return !DumpThreads().empty(); }, 10s));
  ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (7100, 'a')"));
  ASSERT_TRUE(testenv::WaitFor([&] { return Accepted() >= 1; }, 20s)) << Log();

  // Away: the link holds every packet and the server's side is ended.
  (*proxy)->Stall(true);
  ASSERT_TRUE(KillDumpThreads());
  ASSERT_TRUE(testenv::WaitFor([&] { return DumpThreads().empty(); }, 10s));
  ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (7101, 'b')"));
  auto status = TryConnect(*srv_, "");
  ASSERT_TRUE(status);
  ASSERT_TRUE(scratch::PurgeOlderBinlogs(status.get(), 20s)) << "the binlogs before the newest were not purged";

  const auto back = std::chrono::steady_clock::now();
  (*proxy)->Stall(false);
  (*proxy)->ResetAll();
  const auto exit_status = proc_.Wait(20s);
  const double exit_s = SecondsSince(back);
  rusage after{};
  getrusage(RUSAGE_CHILDREN, &after);
  ASSERT_TRUE(exit_status.has_value()) << Log();
  EXPECT_EQ(*exit_status, 1) << Log();
  EXPECT_EQ(LogCount("binlog stream failed"), 1u) << Log();
  EXPECT_NE(Log().find("binary log"), std::string::npos) << Log();
  // The server ends its side after sending the refusal, perhaps a moment
  // after replicate read it.
  EXPECT_TRUE(testenv::WaitFor([&] { return DumpThreads().empty(); }, 5s)) << "dump thread still there 5 s after exit";
  // Replicate is the only child reaped in between.
  auto cpu = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_s = cpu(after) - cpu(before);
  Figure("exit 1 " + Fixed(exit_s, 2) + " s after the link came back; " +
         std::to_string(LogCount("binlog connection lost")) + " loss entry, " +
         std::to_string(LogCount("binlog stream failed")) + " failure entry; CPU over its life " + Fixed(cpu_s, 2) +
         " s");
}

// The pool a forum adapter reads through, after the server was killed and
// restarted and after the server closed idle connections (wait_timeout):
// every next query succeeds, also when all pooled connections are dead.
TEST_F(ReplicateFaultTest, EnrichmentPoolAfterRestartAndWaitTimeout) {
  if (!std::getenv("FORUMSYNC_TEST_MARIADBD_ARGS")) GTEST_SKIP() << "server command line not exported";
  ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (7200, 'pool')"));
  mysql::Options o;
  o.host = srv_->host;
  o.port = srv_->port;
  o.user = srv_->user;
  o.password = srv_->password;
  o.database = db_->name();
  o.charset = "utf8mb4";
  o.max_open = 4;
  o.max_idle = 4;
  o.max_lifetime = 600s;  // longer than the case: only the server ends connections
  auto session = mysql::Session::Open(o);
  ASSERT_TRUE(session) << session.error().message();

  // Four queries at once leave four idle connections in the pool; four
  // more at once must each get through, whatever became of those.
  auto concurrent = [&](const char* phase) {
    std::vector<std::string> errors(4);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
          auto r = session->QueryMap("SELECT uid, username, SLEEP(0.2) AS s FROM pw_members WHERE uid = ?",
                                     {int64_t{7200}});
          if (!r) {
            errors[i] = r.error().message();
          } else if (r->empty()) {
            errors[i] = "no row";
          }
        });
      }
    }
    for (const std::string& e : errors) EXPECT_EQ(e, "") << phase;
  };
  concurrent("pool filled");
  KillServer();
  ASSERT_GT(RestartServer(0s), 0);
  concurrent("after the server restarted");

  auto admin = TryConnect(*srv_, "");
  ASSERT_TRUE(admin);
  ASSERT_EQ(mysql_query(admin.get(), "SET GLOBAL wait_timeout = 2"), 0);
  struct Restore {
    const testenv::MysqlServer& srv;
    ~Restore() {
      if (auto a = TryConnect(srv, "")) mysql_query(a.get(), "SET GLOBAL wait_timeout = DEFAULT");
    }
  } restore{*srv_};
  concurrent("short wait_timeout, connections new");  // new connections take the short limit
  std::this_thread::sleep_for(4s);                    // the server closes all of them
  concurrent("after the server closed idle connections");
  Figure("4 concurrent queries succeeded after SIGKILL + restart and after wait_timeout closed all 4 pooled "
         "connections");
}

}  // namespace
}  // namespace faults
