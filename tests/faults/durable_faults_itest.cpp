// The durable delivery mode ([replicate] state_dir) under a steady write
// load: the site service down for 30 s, and replicate killed with SIGKILL at
// random points and started again, ten times. Nothing committed may be lost;
// changes may arrive twice only within the window a checkpoint trails the
// stream by.
//
// Each case prints a line starting with "FIGURE" with what it measured.
#include <random>

#include "tests/faults/replicate_fault_fixture.h"
#include "tests/status/endpoint_client.h"
#include "tests/status/prom_text.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

class DurableFaultTest : public ReplicateFaultTest {
 protected:
  void SetUp() override {
    ReplicateFaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    extra_toml_ = "[replicate]\nstate_dir = \"" + dir_.path() + "/state\"\n";
  }

  // Waits (up to `limit`) until every change of `committed` reached the
  // stub, then compares; the spool drains in the background, so no marker
  // can tell when it is done.
  CheckResult WaitAllDelivered(const std::vector<Change>& committed, std::chrono::seconds limit) {
    CheckResult r;
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      std::this_thread::sleep_for(1s);
      r = Compare(committed, AcceptedMemberChanges(StubRecords()), Table());
    } while (r.lost > 0 && std::chrono::steady_clock::now() < end);
    return r;
  }

  // Kills replicate with SIGKILL at random points ten times under load,
  // starting it again each time, and checks that nothing was lost; `what`
  // names the configuration in the figure.
  void KillTenTimes(const std::string& what);
};

// Also: once the spool is empty and the forum quiet, /healthz is healthy and
// the metrics count the drained records, with no live record to clear the
// outage's failures.
TEST_F(DurableFaultTest, SiteDown30SecondsUnderLoadLosesNothing) {
  const uint16_t monitor_port = endpoint_test::LoopbackSocket(false).port();
  extra_toml_ += endpoint_test::MonitorToml(monitor_port);
  StartStub();
  auto proxy = FaultProxy::Start(stub_->port());
  ASSERT_TRUE(proxy) << proxy.error().message();
  StartReplicateIn(dir_.path(), proc_, "http://127.0.0.1:" + std::to_string((*proxy)->port()), 0, 0);
  ASSERT_FALSE(HasFatalFailure());
  LoadWriter w(*srv_, db_->name(), 1000, 25ms);
  w.Start();
  std::this_thread::sleep_for(3s);
  const size_t before = w.count();
  (*proxy)->Refuse(true);
  std::this_thread::sleep_for(30s);
  (*proxy)->Refuse(false);
  const size_t during = w.count() - before;
  std::this_thread::sleep_for(3s);
  w.Stop();
  EXPECT_EQ(w.error(), "");
  const auto drain_start = std::chrono::steady_clock::now();
  CheckResult r = WaitAllDelivered(w.committed(), 180s);
  const double drained_s = SecondsSince(drain_start);
  const size_t spooled = LogCount("record kept in the spool");
  Figure(r.Summary() + "; " + std::to_string(during) + " changes committed during the outage, " +
         std::to_string(spooled) + " records spooled, all delivered " + std::to_string(static_cast<int>(drained_s)) +
         " s after the writer stopped");
  EXPECT_EQ(r.lost, 0u) << ::testing::PrintToString(r.samples) << "\n" << LogLines("spool");
  EXPECT_EQ(r.reordered, 0u) << ::testing::PrintToString(r.samples);
  EXPECT_EQ(r.unexpected, 0u);
  EXPECT_EQ(r.state_mismatch, 0u);
  // A reply cut off as the outage began can have its record sent again.
  EXPECT_LE(r.duplicated, 2u) << ::testing::PrintToString(r.samples);
  EXPECT_GT(spooled, 0u) << "the outage sent nothing to the spool";
  // The stub records the last delivery before replicate has read the reply
  // and logged it.
  EXPECT_TRUE(testenv::WaitFor([&] { return LogCount("spooled record delivered") == spooled; }, 10s))
      << LogCount("spooled record delivered") << " of " << spooled << " delivered\n" << LogLines("spool");

  size_t accepted = 0;
  for (const auto& line : StubRecords()) accepted += line["endpoint"] == "notification" && line["reply_code"] == 0;
  auto metric = [&](const std::string& name) {
    auto e = promtext::Parse(endpoint_test::Get(monitor_port, "/metrics").body);
    return e ? e->Sum(name) : -1;
  };
  endpoint_test::Reply health;
  EXPECT_TRUE(testenv::WaitFor(
      [&] {
        health = endpoint_test::Get(monitor_port, "/healthz");
        return health.status == 200;
      },
      10s))
      << health.status << " " << health.body;
  EXPECT_TRUE(testenv::WaitFor([&] { return metric("forumsync_records_spooled") == 0; }, 10s));
  const double sent = metric("forumsync_records_sent_total");
  Figure("after the drain: /healthz " + std::to_string(health.status) + ", forumsync_records_sent_total " +
         std::to_string(static_cast<int64_t>(sent)) + " of " + std::to_string(accepted) +
         " notifications the site accepted");
  // Every accepted record counted once, but for a reply cut off as the
  // outage began (accepted by the site, failed for replicate).
  EXPECT_LE(sent, static_cast<double>(accepted));
  EXPECT_GE(sent + 2, static_cast<double>(accepted));
}

TEST_F(DurableFaultTest, KilledTenTimesUnderLoadLosesNothing) { KillTenTimes("one record at a time"); }

// With records in flight the checkpoint only passes records that are done:
// the same kills lose nothing.
TEST_F(DurableFaultTest, KilledTenTimesWithRecordsInFlightLosesNothing) {
  extra_toml_ += "in_flight = 16\n";
  KillTenTimes("16 records in flight");
}

void DurableFaultTest::KillTenTimes(const std::string& what) {
  StartStub();
  StartReplicate();
  ASSERT_FALSE(HasFatalFailure());
  LoadWriter w(*srv_, db_->name(), 1000, 20ms);
  w.Start();
  const unsigned seed = static_cast<unsigned>(NowUs());
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_ms(300, 2000);
  constexpr int kKills = 10;
  for (int i = 0; i < kKills; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    proc_.Signal(SIGKILL);
    ASSERT_TRUE(proc_.Wait(10s).has_value());
    StartReplicate();
    ASSERT_FALSE(HasFatalFailure()) << "restart " << i + 1;
  }
  std::this_thread::sleep_for(2s);
  w.Stop();
  EXPECT_EQ(w.error(), "");
  CheckResult r = WaitAllDelivered(w.committed(), 120s);
  Figure(r.Summary() + "; " + std::to_string(kKills) + " kills (seed " + std::to_string(seed) + "), " + what);
  EXPECT_EQ(r.lost, 0u) << ::testing::PrintToString(r.samples);
  EXPECT_EQ(r.reordered, 0u) << ::testing::PrintToString(r.samples);
  EXPECT_EQ(r.unexpected, 0u);
  EXPECT_EQ(r.state_mismatch, 0u);
  // What the checkpoint trails the stream by (at most 100 ms of changes and
  // the one in flight) may be sent again after each kill.
  EXPECT_LE(r.duplicated, static_cast<size_t>(kKills) * 10) << ::testing::PrintToString(r.samples);
}

// The same kills in the default mode, for comparison: each restart starts at
// the server's position, so what was written while replicate was down is
// lost. Reported, not asserted beyond "something was lost".
TEST_F(DurableFaultTest, DefaultModeLosesChangesAcrossRestarts) {
  extra_toml_.clear();
  StartStub();
  StartReplicate();
  ASSERT_FALSE(HasFatalFailure());
  LoadWriter w(*srv_, db_->name(), 1000, 20ms);
  w.Start();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1s);
    proc_.Signal(SIGKILL);
    ASSERT_TRUE(proc_.Wait(10s).has_value());
    std::this_thread::sleep_for(500ms);
    StartReplicate();
    ASSERT_FALSE(HasFatalFailure());
  }
  std::this_thread::sleep_for(2s);
  w.Stop();
  CheckResult r = Compare(w.committed(), Settle(), Table());
  Figure(r.Summary() + "; 3 kills, default mode");
  EXPECT_GT(r.lost, 0u);
}

}  // namespace
}  // namespace faults
