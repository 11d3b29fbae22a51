// replicate's status endpoint as a process: real MariaDB binary log in,
// sitestub out, /metrics, /healthz and the status page read over loopback
// HTTP (the page also through headless Chromium).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/monitor/replicate_fixture.h"
#include "tests/status/endpoint_client.h"
#include "tests/status/prom_text.h"
#include "tests/support/http_flood.h"
#include "tests/support/run_command.h"

namespace {

using namespace std::chrono_literals;
using replicate_test::ReadAll;

constexpr const char* kChromium = "/usr/bin/chromium";

using endpoint_test::LoopbackSocket;
using endpoint_test::Reply;

class StatusTest : public replicate_test::ReplicateFixture {
 protected:
  void SetUp() override {
    ReplicateFixture::SetUp();
    if (NotSetUp()) return;
    Load({"phpwind8.sql"});
    port_ = LoopbackSocket(false).port();
  }

  std::string MonitorToml() const { return endpoint_test::MonitorToml(port_); }

  // Restarts the fixture's sitestub with `options`.
  void RestartStub(const std::vector<std::string>& options) {
    ASSERT_TRUE(stub_->Stop().has_value());
    stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
    ASSERT_TRUE(stub_->Start(options).has_value());
  }

  // Runs `sql` in the scratch forum, with the forum's lax SQL mode.
  bool Sql(const std::string& sql) { return db_->Exec("SET SESSION sql_mode = ''; " + sql); }

  Reply Get(const std::string& path) const { return endpoint_test::Get(port_, path); }

  promtext::Exposition Metrics() const {
    Reply r = Get("/metrics");
    EXPECT_EQ(r.status, 200);
    auto e = promtext::Parse(r.body);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message()) << "\n" << r.body;
    return e ? *e : promtext::Exposition{};
  }

  // Waits until /healthz answers `status` with a body starting with `reason`.
  void ExpectHealth(int status, const std::string& reason, std::chrono::milliseconds limit = 20s) {
    Reply last;
    const bool seen = testenv::WaitFor(
        [&] {
          last = Get("/healthz");
          return last.status == status && last.body.starts_with(reason);
        },
        limit);
    EXPECT_TRUE(seen) << "want " << status << " " << reason << ", last " << last.status << " " << last.body;
  }

  // Inserts member `uid` and waits for its notification.
  void Member(uint32_t uid) {
    ASSERT_TRUE(Sql("INSERT INTO pw_members (uid, username) VALUES (" + std::to_string(uid) + ", 'm" +
                          std::to_string(uid) + "')"));
    ASSERT_TRUE(testenv::WaitFor(
        [&] {
          auto all = Notifications();
          if (all.empty()) return false;
          const nlohmann::json& body = all.back()["records"][0]["body"];
          // The last record may be a thread's, without a uid.
          return body.is_object() && body.value("uid", nlohmann::json()) == uid;
        },
        10s))
        << Log();
  }

  // The page as headless Chromium renders it (its DOM after layout), or ""
  // when it failed. With `screenshot`, also a PNG of the page there.
  std::string Browse(const std::string& screenshot = "") const {
    testenv::TempDir profile;
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    std::vector<std::string> argv{kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                  "--user-data-dir=" + profile.path()};
    if (!screenshot.empty()) {
      auto shot = argv;
      shot.insert(shot.end(), {"--window-size=1200,620", "--hide-scrollbars", "--screenshot=" + screenshot, url});
      EXPECT_EQ(testenv::RunCommand(shot, {"HOME=" + profile.path()}).exit_status, 0);
    }
    argv.insert(argv.end(), {"--dump-dom", url});
    auto r = testenv::RunCommand(argv, {"HOME=" + profile.path()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  }

  // Where to put screenshots of the page (docs/images when refreshing the
  // documentation), or "" for none.
  static std::string ScreenshotDir() {
    const char* d = std::getenv("FORUMSYNC_STATUS_SCREENSHOTS");
    return d ? d : "";
  }

  uint16_t port_ = 0;
};

TEST_F(StatusTest, MetricsMatchWhatTheSiteReceived) {
  Start("phpwind", "pw_", {}, MonitorToml());
  ExpectHealth(200, "ok");
  ASSERT_TRUE(Sql("INSERT INTO pw_members (uid, username) VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  ASSERT_TRUE(Sql("UPDATE pw_members SET username = CONCAT(username, 'x') WHERE uid IN (2, 3)"));
  ASSERT_TRUE(Sql("INSERT INTO pw_threads (tid, subject, ifcheck) VALUES (10, 'hello', 1), (11, 'later', 0)"));
  ASSERT_TRUE(Sql("DELETE FROM pw_members WHERE uid = 1"));
  Member(9001);

  const auto notes = Notifications();
  std::map<std::string, double> by_index;
  for (const auto& n : notes) {
    ASSERT_EQ(n["reply_code"], 0);
    by_index[n["index"].get<std::string>()] += static_cast<double>(n["records"].size());
  }
  ASSERT_GE(by_index.size(), 2u);
  // The log entry of the last send is written after the reply: so is its
  // count, and its duration is observed after that.
  ASSERT_TRUE(testenv::WaitFor(
      [&] {
        const promtext::Exposition e = Metrics();
        return e.Sum("forumsync_records_sent_total") == notes.size() &&
               e.Sum("forumsync_send_duration_seconds_count") == notes.size();
      },
      5s));

  const promtext::Exposition e = Metrics();
  for (const auto& [index, count] : by_index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(e.Sum("forumsync_records_sent_total", {{"index", index}}), count);
  }
  EXPECT_EQ(e.Sum("forumsync_records_failed_total"), 0);
  EXPECT_EQ(e.Sum("forumsync_send_duration_seconds_count"), static_cast<double>(notes.size()));
  EXPECT_GE(e.Sum("forumsync_enrich_duration_seconds_count"), static_cast<double>(notes.size()));
  const std::string members = db_->name() + ".pw_members";
  const std::string threads = db_->name() + ".pw_threads";
  EXPECT_EQ(e.Sum("forumsync_rows_total", {{"table", members}, {"action", "insert"}}), 4);
  EXPECT_EQ(e.Sum("forumsync_rows_total", {{"table", members}, {"action", "update"}}), 2);
  EXPECT_EQ(e.Sum("forumsync_rows_total", {{"table", members}, {"action", "delete"}}), 1);
  EXPECT_EQ(e.Sum("forumsync_rows_total", {{"table", threads}, {"action", "insert"}}), 2);
  EXPECT_EQ(e.Sum("forumsync_up"), 1);
  EXPECT_EQ(e.Sum("forumsync_reconnects_total"), 0);
  EXPECT_EQ(e.Sum("forumsync_records_spooled"), 0);
  EXPECT_GE(e.Sum("forumsync_binlog_events_total"), 10);
  EXPECT_LT(e.Sum("forumsync_seconds_behind_source"), 5);
  // One position series, in the server's current binlog file (other tests
  // write to the same server, so the offset only has a lower bound).
  const auto pos = e.Find("forumsync_binlog_position");
  ASSERT_EQ(pos.size(), 1u);
  std::string file = scratch::Scalar(db_->admin(), "SHOW MASTER STATUS");
  EXPECT_EQ(pos[0]->labels.at("file"), file);
  EXPECT_GT(pos[0]->value, 4);
  ASSERT_EQ(e.Find("forumsync_last_heartbeat_success_timestamp_seconds").size(), 1u);
  proc_.Signal(SIGTERM);
  EXPECT_EQ(proc_.Wait(10s), 0);
}

// An idle stream is neither stalled nor behind: the primary's replication
// heartbeats (every 10 s when it has nothing to send) keep it healthy past
// twice the heartbeat period and put the lag at 0, however old the last
// event is. (The lag rules themselves are pinned in status_test.)
TEST_F(StatusTest, IdleStreamStaysHealthyAndCurrent) {
  Start("phpwind", "pw_", {}, MonitorToml());
  Member(1);
  ExpectHealth(200, "ok");
  const auto quiet_until = std::chrono::steady_clock::now() + 25s;
  while (std::chrono::steady_clock::now() < quiet_until) {
    const Reply h = Get("/healthz");
    ASSERT_EQ(h.status, 200) << h.body;
    std::this_thread::sleep_for(1s);
  }
  // Other tests share the server, so events may arrive meanwhile: the lag
  // is then their age on arrival, a second or so.
  EXPECT_LT(Metrics().Sum("forumsync_seconds_behind_source"), 5);
  proc_.Signal(SIGTERM);
  EXPECT_EQ(proc_.Wait(10s), 0);
}

TEST_F(StatusTest, HealthFollowsASiteOutage) {
  struct Case {
    const char* name;
    std::vector<std::string> stub_options;
    bool stop_stub;      // the site is gone altogether
    const char* reason;  // /healthz while the record fails
  };
  const Case cases[] = {
      {"site answers 500 three times", {"--fail-first", "3"}, false, "last send failed: none 200 status code: 500"},
      {"site gone", {}, true, "last send failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestartStub(c.stub_options);
    Start("phpwind", "pw_", {}, MonitorToml());
    ExpectHealth(200, "ok");
    if (c.stop_stub) {
      ASSERT_TRUE(stub_->Stop().has_value());
    }
    ASSERT_TRUE(Sql("INSERT INTO pw_members (uid, username) VALUES (1, 'a')"));
    ExpectHealth(503, c.reason);
    EXPECT_EQ(Metrics().Sum("forumsync_records_failed_total", {{"index", "user"}}), 1);
    if (!c.stop_stub) {
      // The page says so, served as it is and as a browser lays it out.
      std::vector<std::string> pages{Get("/").body};
      if (std::filesystem::exists(kChromium)) pages.push_back(Browse());
      for (const std::string& page : pages) {
        EXPECT_NE(page.find("class=\"state bad\">unhealthy<"), std::string::npos) << page;
        EXPECT_NE(page.find("id=\"last-error\">none 200 status code: 500<"), std::string::npos) << page;
      }
      // The next record goes through: healthy again.
      Member(2);
      ExpectHealth(200, "ok");
      EXPECT_EQ(Metrics().Sum("forumsync_records_sent_total", {{"index", "user"}}), 1);
    }
    proc_.Signal(SIGTERM);
    EXPECT_EQ(proc_.Wait(10s), 0);
    ASSERT_TRUE(Sql("DELETE FROM pw_members"));
  }
}

// The durable mode on a quiet forum: a record the site refused three times
// goes to the spool, and when the drainer delivers it the metrics count it
// and /healthz is healthy again, with no live record to clear the failure.
TEST_F(StatusTest, DrainedRecordsCountAndClearTheFailure) {
  // Three live attempts and the drainer's first two fail.
  RestartStub({"--fail-first", "5"});
  Start("phpwind", "pw_", {}, MonitorToml() + "[replicate]\nstate_dir = \"" + dir_.path() + "/state\"\n");
  ExpectHealth(200, "ok");
  ASSERT_TRUE(Sql("INSERT INTO pw_members (uid, username) VALUES (1, 'a')"));
  ExpectHealth(503, "last send failed: none 200 status code: 500");
  ASSERT_TRUE(testenv::WaitFor([&] { return Log().find("spooled record delivered") != std::string::npos; }, 20s))
      << Log();
  ExpectHealth(200, "ok");
  // Counted once the reply is read, which may be just after the log entry.
  ASSERT_TRUE(testenv::WaitFor([&] { return Metrics().Sum("forumsync_records_spooled") == 0; }, 5s));
  const promtext::Exposition e = Metrics();
  EXPECT_EQ(e.Sum("forumsync_records_sent_total", {{"index", "user"}}), 1);
  // The live attempts gave up once; each failed drain counts too.
  EXPECT_EQ(e.Sum("forumsync_records_failed_total", {{"index", "user"}}), 3);
  size_t accepted = 0;
  for (const auto& n : Notifications()) accepted += n["reply_code"] == 0;
  EXPECT_EQ(accepted, 1u);
  proc_.Signal(SIGTERM);
  EXPECT_EQ(proc_.Wait(10s), 0);
}

TEST_F(StatusTest, StatusPageRendersInChromium) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed (scripts/setup adds it)";
  Start("phpwind", "pw_", {}, MonitorToml());
  ExpectHealth(200, "ok");
  for (uint32_t uid = 1; uid <= 3; ++uid) Member(uid);
  ASSERT_TRUE(testenv::WaitFor([&] { return Metrics().Sum("forumsync_records_sent_total") == 3; }, 5s));
  const std::string dom = Browse();
  const std::string file = scratch::Scalar(db_->admin(), "SHOW MASTER STATUS");
  struct Want {
    const char* what;
    std::string text;
  };
  const Want wants[] = {
      {"health", "id=\"health\" class=\"state ok\">healthy<"},
      {"stream", "id=\"stream\">attached<"},
      {"position", "id=\"position\">" + file + ":"},
      {"sent", "id=\"sent\">3<"},
      {"failed", "id=\"failed\">0<"},
      {"error", "id=\"last-error\">none<"},
      {"sent chart", "aria-label=\"Records sent\""},
      {"failed chart", "aria-label=\"Records failed\""},
      {"lag chart", "aria-label=\"Seconds behind source\""},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.what);
    EXPECT_NE(dom.find(w.text), std::string::npos) << dom;
  }
  EXPECT_EQ(dom.find("<script"), std::string::npos);
  proc_.Signal(SIGTERM);
  EXPECT_EQ(proc_.Wait(10s), 0);
}

// Not a check: refreshes the documentation's screenshots of the page
// (FORUMSYNC_STATUS_SCREENSHOTS=<folder>): a few minutes of steady changes,
// then the site gone for two minutes.
TEST_F(StatusTest, DocumentationScreenshots) {
  if (ScreenshotDir().empty()) GTEST_SKIP() << "set FORUMSYNC_STATUS_SCREENSHOTS to a folder to refresh the screenshots";
  Start("phpwind", "pw_", {}, MonitorToml());
  uint32_t uid = 1;
  auto write_for = [&](std::chrono::seconds how_long, bool wait) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      const int burst = 1 + (i * 7) % 5;
      for (int k = 0; k < burst; ++k, ++uid) {
        if (wait) {
          Member(uid);
        } else {
          ASSERT_TRUE(Sql("INSERT INTO pw_members (uid, username) VALUES (" + std::to_string(uid) + ", 'm" +
                          std::to_string(uid) + "')"));
        }
      }
      std::this_thread::sleep_for(1s);
    }
  };
  write_for(240s, true);
  Browse(ScreenshotDir() + "/status-healthy.png");
  ASSERT_TRUE(stub_->Stop().has_value());
  write_for(130s, false);
  Browse(ScreenshotDir() + "/status-failing.png");
  proc_.Signal(SIGTERM);
  EXPECT_EQ(proc_.Wait(10s), 0);
}

// A thousand idle connections and a few clients trickling a request a byte
// a second do not blind the endpoint: /healthz and /metrics are still
// answered, at once (the time is put in docs/reliability.md from
// bench/status_flood; here a generous limit tells an answer from none).
TEST_F(StatusTest, EndpointAnswersThroughAFlood) {
  if (testenv::RaiseDescriptorLimit(2048) < 1100) GTEST_SKIP() << "cannot open 1,100 descriptors";
  Start("phpwind", "pw_", {}, MonitorToml());
  Member(1);
  ExpectHealth(200, "ok");
  struct Case {
    const char* name;
    size_t idle, slow;
  };
  const Case cases[] = {{"1000 idle connections", 1000, 0}, {"slow clients", 0, 5}, {"both", 1000, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::HttpFlood flood(port_, c.idle, c.slow, 1s);
    EXPECT_EQ(flood.connected(), c.idle);
    for (const char* path : {"/healthz", "/metrics", "/healthz"}) {
      SCOPED_TRACE(path);
      const testenv::TimedReply r = testenv::TimedGet(port_, path, 10s);
      EXPECT_EQ(r.status, 200) << r.body;
      std::printf("FIGURE %s %s: %.1f ms\n", c.name, path, static_cast<double>(r.took.count()) / 1000);
    }
    EXPECT_EQ(testenv::TimedGet(port_, "/healthz", 10s).body, "ok\n");
  }
  proc_.Signal(SIGTERM);
  EXPECT_EQ(proc_.Wait(10s), 0);
}

// A second replicate given the same [monitor] listen is refused, at start
// (exit 2) and by -check, instead of sharing the port with the first.
TEST_F(StatusTest, SecondReplicateOnTheSameAddressIsRefused) {
  Start("phpwind", "pw_", {}, MonitorToml());
  ExpectHealth(200, "ok");
  std::string toml = Toml("phpwind", "pw_", MonitorToml());
  const std::string id = "server_id = " + std::to_string(ServerId());
  toml.replace(toml.find(id), id.size(), "server_id = " + std::to_string(testenv::ReplicaServerId(1)));
  const std::string cfg = dir_.path() + "/second.toml";
  std::ofstream(cfg) << toml;
  const std::string taken = "cannot listen on 127.0.0.1:" + std::to_string(port_) +
                            ": Address already in use: free the port or change [monitor] listen";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_has, err_has;
  };
  const Case cases[] = {
      {"start", {}, 2, "", "[monitor] listen: " + taken},
      {"-check", {"-check"}, 1, "fail  monitor             " + taken, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{dir_.path() + "/bin/replicate", "-config-file", cfg, "-d=false"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testenv::RunCommand(argv, Env());
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
  // The first one alone still answers, every time.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Get("/healthz").status, 200);
  proc_.Signal(SIGTERM);
  EXPECT_EQ(proc_.Wait(10s), 0);
}

TEST_F(StatusTest, StartupRefusesABadEndpoint) {
  LoopbackSocket busy(true);
  struct Case {
    const char* name;
    std::string monitor;
    const char* error;
  };
  const Case cases[] = {
      {"non-loopback host", "listen = \"0.0.0.0:9100\"\n", "[monitor] listen: \"0.0.0.0\" is not a loopback address"},
      {"not host:port", "listen = \"localhost\"\n", "[monitor] listen: \"localhost\" is not host:port"},
      {"port taken", "listen = \"127.0.0.1:" + std::to_string(busy.port()) + "\"\n",
       "[monitor] listen: cannot listen on 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cfg = WriteConfig(Toml("phpwind", "pw_", "[monitor]\n" + c.monitor));
    auto r = testenv::RunCommand({dir_.path() + "/bin/replicate", "-config-file", cfg, "-d=false"}, Env());
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

}  // namespace
