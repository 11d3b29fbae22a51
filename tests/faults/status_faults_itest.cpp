// The status endpoint and the service manager's watchdog while the server
// dies and the database link stalls: /healthz follows the stream, and the
// watchdog pings stop while it is stalled.
#include <sys/socket.h>
#include <sys/un.h>

#include "tests/faults/replicate_fault_fixture.h"
#include "tests/status/endpoint_client.h"
#include "tests/status/prom_text.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

// A stand-in for the service manager's notification socket: a datagram
// socket at `path` whose messages are collected, in the order they came, by
// a thread of its own.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    timeval tv{0, 100'000};
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      ADD_FAILURE() << "notify socket at " << path_ << ": " << std::strerror(errno);
    }
    reader_ = std::jthread([this](std::stop_token stop) {
      char buf[4096];
      while (!stop.stop_requested()) {
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::lock_guard lock(mu_);
        // One message may carry several assignments, one per line.
        std::istringstream in(std::string(buf, static_cast<size_t>(n)));
        for (std::string line; std::getline(in, line);) got_.push_back(line);
      }
    });
  }
  ~NotifySocket() {
    reader_.request_stop();
    reader_.join();
    if (fd_ >= 0) close(fd_);
  }

  // How many of the messages so far were `what`.
  size_t Count(std::string_view what) const {
    std::lock_guard lock(mu_);
    return std::count(got_.begin(), got_.end(), what);
  }
  // How many of the messages sent before this call were `what`. A sender's
  // message may still wait in the socket for the reader: this sends a marker
  // of its own and waits (10 s at most) until the reader has collected it,
  // and with it everything queued before it.
  size_t CountSent(std::string_view what) {
    const std::string marker = "FORUMSYNC_TEST_MARKER=" + std::to_string(++markers_);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    const bool sent = fd >= 0 && sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&a),
                                        sizeof a) == static_cast<ssize_t>(marker.size());
    const int error = errno;
    if (fd >= 0) close(fd);
    EXPECT_TRUE(sent) << "marker to " << path_ << ": " << std::strerror(error);
    EXPECT_TRUE(testenv::WaitFor([&] { return Count(marker) == 1; }, std::chrono::seconds(10)))
        << "the notify socket's reader never collected " << marker;
    return Count(what);
  }

 private:
  std::string path_;
  int fd_ = -1;
  int markers_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> got_;
  std::jthread reader_;
};

class StatusFaultTest : public ReplicateFaultTest {
 protected:
  void SetUp() override {
    ReplicateFaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    port_ = endpoint_test::LoopbackSocket(false).port();
    extra_toml_ = endpoint_test::MonitorToml(port_);
  }

  // Waits up to `limit` until /healthz answers `status` with a body that
  // starts with `reason`.
  void ExpectHealth(int status, const std::string& reason, std::chrono::milliseconds limit) {
    endpoint_test::Reply last;
    const bool seen = testenv::WaitFor(
        [&] {
          last = endpoint_test::Get(port_, "/healthz");
          return last.status == status && last.body.starts_with(reason);
        },
        limit);
    EXPECT_TRUE(seen) << "want " << status << " " << reason << ", last " << last.status << " " << last.body << "\n"
                      << Log();
  }

  double Metric(const std::string& name) {
    auto e = promtext::Parse(endpoint_test::Get(port_, "/metrics").body);
    EXPECT_TRUE(e.has_value());
    return e ? e->Sum(name) : -1;
  }

  // Waits up to `limit` until metric `name` sums to `want` (or at least
  // `want` with `at_least`). replicate updates a figure a moment after what
  // the test saw happen (a reply the stub recorded, a health answer).
  void ExpectMetric(const std::string& name, double want, std::chrono::milliseconds limit, bool at_least = false) {
    double last = -1;
    const bool seen = testenv::WaitFor(
        [&] {
          last = Metric(name);
          return at_least ? last >= want : last == want;
        },
        limit);
    EXPECT_TRUE(seen) << name << ": want " << (at_least ? "at least " : "") << want << ", last " << last << "\n"
                      << Log();
  }

  uint16_t port_ = 0;
};

// /healthz through a killed and restarted server: unhealthy ("not attached")
// while it is away, healthy again once the stream is back, one reconnect
// counted, and changes flow again.
TEST_F(StatusFaultTest, HealthThroughServerKillAndRestart) {
  StartStub();
  StartReplicate();
  ExpectHealth(200, "ok", 20s);
  // The stream counts as attached a moment before the gauge says so.
  ExpectMetric("forumsync_up", 1, 5s);

  KillServer();
  ExpectHealth(503, "binlog stream not attached", 20s);
  ExpectMetric("forumsync_up", 0, 5s);

  ASSERT_GT(RestartServer(0s), 0);
  ExpectHealth(200, "ok", 30s);
  ExpectMetric("forumsync_up", 1, 5s);
  ExpectMetric("forumsync_reconnects_total", 1, 5s, true);
  ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (7301, 'h')"));
  EXPECT_TRUE(testenv::WaitFor([&] { return Accepted() >= 1; }, 20s)) << Log();
  // The stub records the record before replicate has read the reply.
  ExpectMetric("forumsync_records_sent_total", 1, 10s);
}

// Under a service manager: READY=1 once streaming, WATCHDOG=1 every half
// watchdog period while healthy, silence while the database link is stalled
// (no event or heartbeat), pings again once it flows, STOPPING=1 at the stop.
TEST_F(StatusFaultTest, WatchdogPingsStopWhileTheStreamStalls) {
  auto proxy = FaultProxy::Start(srv_->port);
  ASSERT_TRUE(proxy) << proxy.error().message();
  NotifySocket notify(dir_.path() + "/notify.sock");
  extra_env_ = {"NOTIFY_SOCKET=" + dir_.path() + "/notify.sock", "WATCHDOG_USEC=1000000"};
  StartStub();
  StartReplicate((*proxy)->port());
  ASSERT_TRUE(testenv::WaitFor([&] { return notify.Count("READY=1") == 1; }, 10s));
  ASSERT_TRUE(testenv::WaitFor([&] { return notify.Count("WATCHDOG=1") >= 4; }, 10s));

  (*proxy)->Stall(true);
  const auto stalled = std::chrono::steady_clock::now();
  // Stalled once twice the heartbeat period (10 s) passes without a word.
  ExpectHealth(503, "no event or heartbeat for", 30s);
  const size_t pings = notify.CountSent("WATCHDOG=1");
  std::this_thread::sleep_for(3s);
  // Six pings in these 3 s if they went on. One may trail the unhealthy
  // answer: a tick that checked the health just before it turned sends its
  // ping after, however late; every later tick finds the stream stalled.
  EXPECT_LE(notify.CountSent("WATCHDOG=1"), pings + 1) << "pings went on while stalled";
  Figure("watchdog silent " + std::to_string(SecondsSince(stalled)) + " s after the stall began");

  (*proxy)->Stall(false);
  (*proxy)->ResetAll();
  ASSERT_TRUE(testenv::WaitFor([&] { return notify.Count("WATCHDOG=1") > pings + 1; }, 30s)) << Log();
  ExpectHealth(200, "ok", 5s);
  EXPECT_EQ(notify.CountSent("READY=1"), 1u);

  proc_.Signal(SIGTERM);
  EXPECT_EQ(proc_.Wait(10s), 0);
  // Sent before the exit, but perhaps not yet collected.
  EXPECT_EQ(notify.CountSent("STOPPING=1"), 1u);
}

}  // namespace
}  // namespace faults
