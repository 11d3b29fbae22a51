// The durable delivery mode ([replicate] state_dir) under a steady write
// load: the site service down for 30 s, replicate killed with SIGKILL at
// random points and started again, ten times, a full disk for the spool, and
// a kill inside one 200,000-row transaction. Nothing committed may be lost;
// changes may arrive twice only within the window a checkpoint trails the
// stream by.
//
// Each case prints a line starting with "FIGURE" with what it measured.
#include <sys/mount.h>
#include <sys/stat.h>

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
    testenv::WaitFor(
        [&] {
          r = Compare(committed, AcceptedMemberChanges(StubRecords()), Table());
          return r.lost == 0;
        },
        limit, 250ms);
    return r;
  }

  // Kills replicate with SIGKILL at random points ten times under load,
  // starting it again each time, and checks that nothing was lost; `what`
  // names the configuration in the figure.
  // `in_flight` records may be on their way at each kill.
  void KillTenTimes(const std::string& what, size_t in_flight = 1);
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
  KillTenTimes("16 records in flight", 16);
}

void DurableFaultTest::KillTenTimes(const std::string& what, size_t in_flight) {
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
    // Each kill comes once the restart has caught up with what was written
    // while replicate was down: the bound below is what the checkpoint
    // trails a stream at the writer's pace by. (A kill in the middle of a
    // catch-up burst re-sends the burst's last 100 ms, many more records;
    // the long-transaction case bounds that one.)
    const CheckResult caught = WaitAllDelivered(w.committed(), 60s);
    ASSERT_EQ(caught.lost, 0u) << "restart " << i << " did not catch up";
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
  // What the checkpoint trails the stream by (at most 100 ms of changes,
  // five at the writer's pace, and the records in flight) may be sent again
  // after each kill.
  EXPECT_LE(r.duplicated, static_cast<size_t>(kKills) * (9 + in_flight)) << ::testing::PrintToString(r.samples);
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

// A small tmpfs for the state directory, unmounted (lazily) when it goes.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const std::string& size) : path_(path) {
    std::filesystem::create_directories(path);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool Grow(const std::string& size) {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size + ",mode=0700").c_str()) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// The spool's disk fills while the site is down, with records in flight:
// replicate stops (status 1) at the failed write, not at some later binlog
// event, naming the record it could not keep; the checkpoint stays before
// it, and with room again a restart loses nothing.
TEST_F(DurableFaultTest, FullDiskForTheSpoolStopsAtOnceAndLosesNothing) {
  const std::string state = dir_.path() + "/state";
  SmallDisk disk(state, "48k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << std::strerror(errno);
  extra_toml_ += "in_flight = 4\n";
  StartStub();
  auto proxy = FaultProxy::Start(stub_->port());
  ASSERT_TRUE(proxy) << proxy.error().message();
  const std::string site = "http://127.0.0.1:" + std::to_string((*proxy)->port());
  StartReplicateIn(dir_.path(), proc_, site, 0, 0);
  ASSERT_FALSE(HasFatalFailure());
  LoadWriter w(*srv_, db_->name(), 1000, 25ms);
  w.Start();
  std::this_thread::sleep_for(1s);
  (*proxy)->Refuse(true);
  // The spool fills (a record is some 300 bytes) and the failed write ends
  // the stream; the writer goes on meanwhile.
  const auto status = proc_.Wait(120s);
  const auto exited = std::chrono::system_clock::now();
  ASSERT_TRUE(status.has_value()) << "replicate did not stop\n" << LogLines("spool");
  EXPECT_EQ(*status, 1);
  // The failed write's own time: it took back its partial line.
  struct stat st {};
  ASSERT_EQ(::stat((state + "/spool.1.jsonl").c_str(), &st), 0);
  const auto failed_write = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  const double exit_after_s = std::chrono::duration<double>(exited - failed_write).count();
  const std::string log = Log();
  const size_t at = log.find("binlog stream failed: record of user:uid=");
  ASSERT_NE(at, std::string::npos) << LogLines("level=error");
  const std::string line = log.substr(at, log.find('\n', at) - at);
  bool names_table = false;
  for (const char* action : {"insert", "update", "delete"}) {
    names_table |= line.find(std::string("(") + action + " on " + db_->name() + ".pw_members) at ") != std::string::npos;
  }
  EXPECT_TRUE(names_table) << line;
  EXPECT_NE(line.find("No space left on device: make room for " + state), std::string::npos) << line;
  // Not past the record: the checkpoint's position is before its event's.
  const size_t pos_at = line.find(") at ") + 5;
  const size_t colon = line.find(':', pos_at);
  const std::string file = line.substr(pos_at, colon - pos_at);
  const uint64_t pos = std::stoull(line.substr(colon + 1));
  const json cp = json::parse(ReadAll(state + "/checkpoint.json"));
  EXPECT_TRUE(cp["file"].get<std::string>() < file || (cp["file"] == file && cp["pos"].get<uint64_t>() < pos))
      << cp.dump() << " vs " << line;
  const size_t spooled = LogCount("record kept in the spool");

  // Room again, the site back: everything arrives.
  ASSERT_TRUE(disk.Grow("64m"));
  (*proxy)->Refuse(false);
  StartReplicateIn(dir_.path(), proc_, site, 0, 0);
  ASSERT_FALSE(HasFatalFailure());
  std::this_thread::sleep_for(2s);
  w.Stop();
  EXPECT_EQ(w.error(), "");
  CheckResult r = WaitAllDelivered(w.committed(), 120s);
  char took[64];
  std::snprintf(took, sizeof took, "%.2f s", exit_after_s);
  Figure(r.Summary() + "; " + std::to_string(spooled) + " records spooled before the 48 KiB disk was full, exit " +
         took + " after the failed write");
  EXPECT_LT(exit_after_s, 10.0) << "the stream did not stop at the failed write";
  EXPECT_EQ(r.lost, 0u) << ::testing::PrintToString(r.samples);
  EXPECT_EQ(r.reordered, 0u) << ::testing::PrintToString(r.samples);
  EXPECT_EQ(r.unexpected, 0u);
  EXPECT_EQ(r.state_mismatch, 0u);
}

// A kill inside one long transaction (200,000 member inserts in one InnoDB
// statement) re-sends only what the checkpoint trailed the stream by: the
// checkpoint stands inside the transaction (its start and the row events
// done), not only at its end, where a restart would send all of it again.
TEST_F(DurableFaultTest, KilledInsideA200000RowTransactionResendsOnlyItsLastMoments) {
  constexpr uint32_t kFirst = 2'000'000;
  constexpr int kRows = 200'000;
  ASSERT_TRUE(db_->Exec("ALTER TABLE pw_members ENGINE=InnoDB"));
  StartStub();
  StartReplicate();
  ASSERT_FALSE(HasFatalFailure());
  KilledInsert killed;
  InsertMembersAndKill(kFirst, kRows, 70'000, &killed);
  ASSERT_FALSE(HasFatalFailure());
  const json cp = json::parse(ReadAll(dir_.path() + "/state/checkpoint.json"));
  StartReplicate();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(Log().find("row_events_done="), std::string::npos) << LogLines("replication started");
  // Done once the marker after the transaction arrived (everything before
  // it then did; the stub's counter gates the costly read of every record).
  EXPECT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (" +
                        std::to_string(kMarkerUid) + ", 'end')"));
  std::vector<Change> got;
  const bool arrived = testenv::WaitFor(
      [&] {
        if (Accepted() < static_cast<size_t>(kRows) + 1) return false;
        got = AcceptedMemberChanges(StubRecords());
        return !got.empty() && got.back().key == kMarkerUid;
      },
      240s, 1s);
  ASSERT_TRUE(arrived) << Accepted() << " accepted\n" << LogLines("level=error");
  std::erase_if(got, [](const Change& c) { return c.key == kMarkerUid; });
  CheckResult r = Compare(BigTruth(kFirst, kRows, killed.at_us), got, Table());
  const double pace = killed.pace;
  char figure[256];
  std::snprintf(figure, sizeof figure,
                "; killed after %zu of %d records (%.0f records/s), checkpoint %s past %llu row events; %zu "
                "records sent again, %.0f ms of delivery",
                killed.at_kill, kRows, pace, cp.value("file", "").c_str(),
                static_cast<unsigned long long>(cp.value("row_events", uint64_t{0})), r.duplicated,
                1000.0 * static_cast<double>(r.duplicated) / pace);
  Figure(r.Summary() + figure);
  EXPECT_EQ(r.lost, 0u) << ::testing::PrintToString(r.samples);
  EXPECT_EQ(r.reordered, 0u) << ::testing::PrintToString(r.samples);
  EXPECT_EQ(r.unexpected, 0u);
  EXPECT_GT(cp.value("row_events", uint64_t{0}), 0u) << cp.dump();
  // About the last 100 ms: a second's worth of delivery at the pace seen is
  // far below the 70,000 and more a checkpoint at the transaction's start
  // would send again.
  EXPECT_LE(static_cast<double>(r.duplicated), pace * 1.0 + 200) << r.Summary();
}

}  // namespace
}  // namespace faults
