// replicate behind a floating address (the fault proxy) in front of a
// MariaDB primary and its GTID replica, through the failovers forums go
// through: a switchover in order under load, the primary killed with the
// replica caught up or behind, a replica that does not log what it
// replicates, a purge on the new primary, a new GTID domain after the
// promotion, replicate restarted on the new primary, in the default and
// the durable mode. The oracle: every change committed on a server that the
// stream follows is delivered, in per-document order, none twice; where the
// new primary cannot serve the stream, replicate refuses (exit 1 while
// running, exit 2 at a start) naming both sides, and sends nothing of the
// new primary.
//
// Each case prints a line starting with "FIGURE" with what it measured.
#include <optional>

#include "tests/faults/cluster.h"
#include "tests/faults/replicate_fault_fixture.h"
#include "tests/status/endpoint_client.h"
#include "tests/status/prom_text.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

// How the primary goes away.
enum class Switch {
  kSwitchover,     // in order, while the writer goes on: read-only, caught up, promoted
  kKillCaughtUp,   // SIGKILL once the replica has everything
  kKillBehind,     // SIGKILL while the replica stopped replicating a while ago
  kRestartOnNew,   // replicate stopped first; SIGKILL once caught up; replicate started on the new primary
  kPurgedOnNew,    // the same, and the new primary purged its binlogs since replicate stopped
};

struct FailoverCase {
  std::string name;
  Switch how;
  bool durable = false;
  ReplicaOptions replica = {};
  // Run on each connection of the writer on the new primary.
  std::string new_primary_sql = "";
  // Parts of the refusal replicate must end with; none: it follows.
  std::vector<std::string> refusal = {};
};

std::ostream& operator<<(std::ostream& os, const FailoverCase& c) { return os << c.name; }

class FailoverTest : public ReplicateFaultTest, public ::testing::WithParamInterface<FailoverCase> {
 protected:
  void SetUp() override {
    // The suite's own server is not used, but its presence says this runs
    // under scripts/test-faults, which has the server programs.
    if (!testenv::Mysql()) GTEST_SKIP() << "FORUMSYNC_TEST_MYSQL_PORT not set; run scripts/test-faults";
    FORUMSYNC_SKIP_WITHOUT_SITESTUB();
  }

  void TearDown() override {
    if (proc_.running()) {
      proc_.Signal(SIGTERM);
      if (!proc_.Wait(10s)) proc_.Signal(SIGKILL);
      proc_.Wait(5s);
    }
    db_.reset();
    proxy_.reset();
    cluster_.reset();
  }

  // The cluster, the floating address in front of its primary, a PHPWind
  // forum there (members in InnoDB: a killed server loses nothing it
  // logged), sitestub, and replicate through the address. The primary's
  // binlog is rotated `rotations` times first (the replica's is not: its
  // positions then come before the primary's).
  void StartAll(const FailoverCase& c, int rotations = 0) {
    cluster_ = Cluster::Start(dir_.path() + "/cluster", c.replica);
    ASSERT_TRUE(cluster_);
    auto proxy = FaultProxy::Start(cluster_->primary().port);
    ASSERT_TRUE(proxy) << proxy.error().message();
    proxy_ = std::move(*proxy);
    srv_ = cluster_->primary();
    srv_->port = proxy_->port();
    db_.emplace(*srv_);
    my_bool reconnect = 1;
    mysql_optionsv(db_->admin(), MYSQL_OPT_RECONNECT, &reconnect);
    ASSERT_TRUE(db_->Exec(ReadAll(std::string(FORUMSYNC_SOURCE_DIR) + "/tests/fixtures/phpwind8.sql")));
    ASSERT_TRUE(db_->Exec("ALTER TABLE pw_members ENGINE = InnoDB"));
    for (int i = 0; i < rotations; ++i) ASSERT_TRUE(db_->Exec("FLUSH BINARY LOGS"));
    monitor_port_ = endpoint_test::LoopbackSocket(false).port();
    extra_toml_ = c.durable ? "[replicate]\nstate_dir = \"" + dir_.path() + "/state\"\n" : "";
    extra_toml_ += endpoint_test::MonitorToml(monitor_port_);
    StartStub();
    StartReplicate();
  }

  // The primary is gone, the replica promoted, the address moved to it.
  void KillAndPromote() {
    cluster_->KillPrimary();
    ASSERT_TRUE(cluster_->Promote());
    proxy_->Repoint(cluster_->replica().port);
  }

  // replicate started again, refused at once: its exit status and output.
  std::pair<std::optional<int>, std::string> StartRefused() {
    const std::string out = dir_.path() + "/replicate.out";
    const size_t before = ReadAll(out).size();
    LaunchReplicateIn(dir_.path(), proc_, stub_->base_url(), 0, 0);
    auto status = proc_.Wait(60s);
    return {status, ReadAll(out).substr(before)};
  }

  double Metric(const std::string& name) {
    auto e = promtext::Parse(endpoint_test::Get(monitor_port_, "/metrics").body);
    return e ? e->Sum(name) : -1;
  }

  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<FaultProxy> proxy_;
  uint16_t monitor_port_ = 0;
};

// The last sequence number of domain 0 in `pos` ("0-1-17,1-2-3"), 0 when none.
uint64_t Domain0Seq(const std::string& pos) {
  for (size_t at = 0; at < pos.size();) {
    const size_t end = std::min(pos.find(',', at), pos.size());
    const std::string item = pos.substr(at, end - at);
    if (item.rfind("0-", 0) == 0) return std::stoull(item.substr(item.rfind('-') + 1));
    at = end + 1;
  }
  return 0;
}

TEST_P(FailoverTest, EveryChangeOnceOrARefusalNamingBothSides) {
  const FailoverCase& c = GetParam();
  const bool refused = !c.refusal.empty();
  const bool restart = c.how == Switch::kRestartOnNew || c.how == Switch::kPurgedOnNew;
  StartAll(c);
  ASSERT_FALSE(HasFatalFailure());
  const auto started = std::chrono::steady_clock::now();

  // The old primary's changes: those replicate streams, and, in the restart
  // cases, those written while it was stopped.
  LoadWriter before(*srv_, db_->name(), 1000, 20ms);
  LoadWriter unseen(*srv_, db_->name(), 100'000, 20ms, false, "", "u");
  before.Start();
  std::this_thread::sleep_for(1500ms);
  uint64_t last_seq = 0;  // the old primary's last in domain 0
  size_t replicated = 0;  // changes the replica had when it stopped
  switch (c.how) {
    case Switch::kSwitchover:
      ASSERT_TRUE(cluster_->Switchover());
      proxy_->Repoint(cluster_->replica().port);
      std::this_thread::sleep_for(1500ms);  // the same writer goes on there
      before.Stop();
      break;
    case Switch::kKillCaughtUp:
      before.Stop();
      ASSERT_TRUE(cluster_->WaitCaughtUp());
      cluster_->KillPrimary();
      ASSERT_TRUE(cluster_->Promote());
      break;
    case Switch::kKillBehind: {
      ASSERT_TRUE(cluster_->StopReplication());
      replicated = before.count();
      std::this_thread::sleep_for(1000ms);
      before.Stop();
      (void)Settle();  // delivered from the old primary, never replicated
      auto p = scratch::Admin(cluster_->primary());
      ASSERT_TRUE(p);
      last_seq = Domain0Seq(scratch::Scalar(p.get(), "SELECT @@global.gtid_binlog_pos"));
      cluster_->KillPrimary();
      ASSERT_TRUE(cluster_->Promote());
      break;
    }
    case Switch::kRestartOnNew:
    case Switch::kPurgedOnNew:
      before.Stop();
      proc_.Signal(SIGTERM);
      ASSERT_EQ(proc_.Wait(20s), std::optional<int>(0));
      unseen.Start();
      std::this_thread::sleep_for(1000ms);
      unseen.Stop();
      ASSERT_TRUE(cluster_->WaitCaughtUp());
      // All but the binlog the new primary writes now: what replicate did
      // not read yet is gone.
      if (c.how == Switch::kPurgedOnNew) {
        ASSERT_TRUE(cluster_->PurgeReplicaBinlogs());
      }
      cluster_->KillPrimary();
      ASSERT_TRUE(cluster_->Promote());
      break;
  }
  ASSERT_EQ(before.error(), "");
  ASSERT_EQ(unseen.error(), "");

  // The new primary's changes. Where replicate must refuse, they are
  // written before the address moves (past the old primary's last
  // sequence where the replica was behind: a history of its own), so that
  // what it finds there is settled.
  if (!refused && c.how != Switch::kSwitchover) proxy_->Repoint(cluster_->replica().port);
  const testenv::MysqlServer& writes_to = refused ? cluster_->replica() : *srv_;
  LoadWriter after(writes_to, db_->name(), 200'000, 20ms, false, c.new_primary_sql, "n");
  after.Start();
  if (last_seq > 0) {
    EXPECT_TRUE(testenv::WaitFor(
        [&] { return Domain0Seq(cluster_->ReplicaScalar("SELECT @@global.gtid_binlog_pos")) > last_seq; }, 30s));
  }
  std::this_thread::sleep_for(refused ? 300ms : 1000ms);
  after.Stop();
  ASSERT_EQ(after.error(), "");
  if (refused) proxy_->Repoint(cluster_->replica().port);
  std::vector<Change> committed = before.committed();
  const std::vector<Change> stopped = unseen.committed();
  committed.insert(committed.end(), stopped.begin(), stopped.end());
  const size_t old_primary = committed.size();
  for (const Change& ch : after.committed()) committed.push_back(ch);

  if (!refused) {
    if (restart) StartReplicate();
    ASSERT_FALSE(HasFatalFailure());
    CheckResult r = Compare(committed, Settle(), Table());
    Figure(r.Summary() + "; " + std::to_string(old_primary) + " committed on the old primary, " +
           std::to_string(committed.size() - old_primary) + " on the new; " +
           std::to_string(static_cast<int>(SecondsSince(started))) + " s");
    EXPECT_TRUE(r.ok()) << r.Summary() << "\n  " << ::testing::PrintToString(r.samples) << "\nlog:\n" << Log();
    // One warning line names both servers and the GTID position.
    const std::string changed = LogLines("the primary changed: following it by GTID");
    EXPECT_EQ(LogCount("the primary changed: following it by GTID"), 1u) << Log();
    for (const char* part : {"from=\"server_id 1 (mariadb)\"", "to=\"server_id 2 (mariadb)\"", "gtid=0-1-"}) {
      EXPECT_NE(changed.find(part), std::string::npos) << part << "\n" << changed;
    }
    EXPECT_TRUE(testenv::WaitFor([&] { return Metric("forumsync_primary_changes_total") == 1; }, 10s));
    EXPECT_NE(endpoint_test::Get(monitor_port_, "/").body.find("server_id 2 (mariadb)"), std::string::npos);
    return;
  }

  // Refused: while running (exit 1), and again at each start (exit 2).
  std::optional<int> status;
  std::string out;
  if (restart) {
    std::tie(status, out) = StartRefused();
    EXPECT_EQ(status, std::optional<int>(2)) << out;
  } else {
    status = proc_.Wait(60s);
    out = ReadAll(dir_.path() + "/replicate.out");
    EXPECT_EQ(status, std::optional<int>(1)) << out;
    EXPECT_NE(out.find("binlog stream failed: the primary changed from server_id 1 (mariadb) to server_id 2 "
                       "(mariadb), and replicate cannot follow it by GTID: "),
              std::string::npos)
        << out;
  }
  for (const std::string& part : c.refusal) EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  for (const char* part : {"restore the old primary and point replicate at it", "-from-current",
                           "replicate -resync all"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  }
  if (c.durable && !restart) {
    std::tie(status, out) = StartRefused();
    EXPECT_EQ(status, std::optional<int>(2)) << out;
    EXPECT_NE(out.find(" in " + dir_.path() + "/state is at GTID position 0-1-"), std::string::npos)
        << out;
    for (const std::string& part : c.refusal) EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  }
  // Nothing of the new primary was sent; everything the stream read of the
  // old one was.
  std::vector<Change> got = AcceptedMemberChanges(StubRecords());
  std::erase_if(got, [](const Change& ch) { return ch.key == kMarkerUid; });
  CheckResult r = Compare(before.committed(), got);
  Figure(std::to_string(old_primary) + " committed on the old primary (" + std::to_string(stopped.size()) +
         " while replicate was stopped" +
         (replicated > 0 ? ", " + std::to_string(old_primary - replicated) + " after the replica stopped" : "") +
         "), " + std::to_string(got.size()) + " delivered, " +
         std::to_string(committed.size() - old_primary) + " committed on the new primary, " +
         std::to_string(r.unexpected) + " of them sent; refused with exit " +
         (status ? std::to_string(*status) : std::string("none")));
  EXPECT_EQ(r.lost, 0u) << ::testing::PrintToString(r.samples);
  EXPECT_EQ(r.unexpected, 0u) << ::testing::PrintToString(r.samples);
  EXPECT_EQ(r.duplicated, 0u) << ::testing::PrintToString(r.samples);
}

// The table layouts follow the switch: after it the schema history starts
// over from the new primary's positions, so that a restart behind an ALTER
// made there (replicate stopped meanwhile) reads the rows written before it
// with their own layout.
TEST_F(FailoverTest, AlterOnTheNewPrimaryWhileStoppedIsReadWithEachRowsLayout) {
  FailoverCase c{"AlterOnTheNewPrimary", Switch::kKillCaughtUp, true};
  // The layouts recorded at the old primary's start stand at positions past
  // anything the new primary has written.
  StartAll(c, 3);
  ASSERT_FALSE(HasFatalFailure());
  LoadWriter before(*srv_, db_->name(), 1000, 20ms);
  before.Start();
  std::this_thread::sleep_for(1000ms);
  before.Stop();
  ASSERT_TRUE(cluster_->WaitCaughtUp());
  KillAndPromote();
  LoadWriter after(*srv_, db_->name(), 200'000, 20ms, false, "", "n");
  after.Start();
  std::this_thread::sleep_for(1000ms);
  after.Stop();
  (void)Settle();  // followed there, and checkpointed at its positions
  proc_.Signal(SIGTERM);
  ASSERT_EQ(proc_.Wait(20s), std::optional<int>(0));
  // Rows before and after a column added in the middle, none read yet.
  LoadWriter pre(*srv_, db_->name(), 300'000, 20ms, false, "", "p");
  pre.Start();
  std::this_thread::sleep_for(500ms);
  pre.Stop();
  ASSERT_TRUE(db_->Exec("ALTER TABLE pw_members ADD COLUMN plugin_note VARCHAR(20) NOT NULL DEFAULT '' AFTER uid"));
  LoadWriter post(*srv_, db_->name(), 400'000, 20ms, false, "", "q");
  post.Start();
  std::this_thread::sleep_for(500ms);
  post.Stop();
  StartReplicate();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<Change> committed;
  for (LoadWriter* w : {&before, &after, &pre, &post}) {
    ASSERT_EQ(w->error(), "");
    const std::vector<Change> part = w->committed();
    committed.insert(committed.end(), part.begin(), part.end());
  }
  CheckResult r = Compare(committed, Settle(), Table());
  Figure(r.Summary() + "; " + std::to_string(pre.count()) + " rows before the ALTER on the new primary, " +
         std::to_string(post.count()) + " after, read after a restart");
  EXPECT_TRUE(r.ok()) << r.Summary() << "\n  " << ::testing::PrintToString(r.samples) << "\nlog:\n" << Log();
  EXPECT_EQ(LogCount("columns taken by position"), 0u) << Log();
}

// A restart on the new primary from a checkpoint inside a long
// transaction, where the new primary logged the transaction's rows in row
// events of another size (its binlog_row_event_max_size): the changes the
// checkpoint counts are passed over there, not its row events, so nothing
// is lost and only what the checkpoint trailed the stream by comes again.
TEST_F(FailoverTest, RestartedInsideALongTransactionOnANewPrimaryWithOtherRowEvents) {
  constexpr uint32_t kFirst = 2'000'000;
  constexpr int kRows = 60'000;
  FailoverCase c{"LongTransactionOtherRowEvents", Switch::kRestartOnNew, true, {.row_event_max_size = 65536}};
  StartAll(c);
  ASSERT_FALSE(HasFatalFailure());
  KilledInsert killed;
  InsertMembersAndKill(kFirst, kRows, 20'000, &killed);
  ASSERT_FALSE(HasFatalFailure());
  const double pace = killed.pace;
  const json cp = json::parse(ReadAll(dir_.path() + "/state/checkpoint.json"));
  ASSERT_GT(cp.value("row_events", uint64_t{0}), 0u) << cp.dump();
  // The primary's row events hold fewer rows than the replica's.
  EXPECT_GT(cp.value("row_changes", uint64_t{0}), cp.value("row_events", uint64_t{0})) << cp.dump();
  ASSERT_TRUE(cluster_->WaitCaughtUp());
  KillAndPromote();
  ASSERT_FALSE(HasFatalFailure());
  StartReplicate();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(LogCount("resuming from the checkpoint of another server by GTID"), 1u) << Log();
  CheckResult r = Compare(BigTruth(kFirst, kRows, killed.at_us), Settle(240s));
  char figure[200];
  std::snprintf(figure, sizeof figure,
                "; checkpoint past %llu row events (%llu row changes) of the old primary; %zu records sent again",
                static_cast<unsigned long long>(cp.value("row_events", uint64_t{0})),
                static_cast<unsigned long long>(cp.value("row_changes", uint64_t{0})), r.duplicated);
  Figure(r.Summary() + figure);
  EXPECT_EQ(r.lost, 0u) << ::testing::PrintToString(r.samples);
  EXPECT_EQ(r.reordered, 0u) << ::testing::PrintToString(r.samples);
  EXPECT_EQ(r.unexpected, 0u) << ::testing::PrintToString(r.samples);
  // About what the checkpoint trailed the stream by (100 ms and the records
  // in flight): a second's worth at the pace seen is far below the 20,000
  // a checkpoint at the transaction's start would send again.
  EXPECT_LE(static_cast<double>(r.duplicated), pace * 1.0 + 200) << r.Summary();
}

INSTANTIATE_TEST_SUITE_P(
    Failovers, FailoverTest,
    ::testing::Values(
        FailoverCase{"SwitchoverUnderLoad", Switch::kSwitchover},
        FailoverCase{"KilledCaughtUp", Switch::kKillCaughtUp, true},
        FailoverCase{"KilledCaughtUpThenNewDomain", Switch::kKillCaughtUp, false, {}, "SET SESSION gtid_domain_id = 1"},
        FailoverCase{"KilledBehind",
                     Switch::kKillBehind,
                     true,
                     {},
                     "",
                     {"the server's history has diverged from the one delivered", "domain 0: it lacks 0-1-",
                      "its last from server_id 1 is 0-1-", "but has 0-2-"}},
        FailoverCase{"NoLogSlaveUpdates",
                     Switch::kKillCaughtUp,
                     false,
                     {.log_slave_updates = false},
                     "",
                     {"the server never had the last transactions delivered",
                      "its binlog has nothing from server_id 1", "log_slave_updates=OFF"}},
        FailoverCase{"RestartedOnNewPrimary", Switch::kRestartOnNew, true},
        FailoverCase{"PurgedOnNewPrimary",
                     Switch::kPurgedOnNew,
                     true,
                     {},
                     "",
                     {"the server's binlogs no longer hold the transactions after the GTID position",
                      "its oldest binlog starts after 0-"}}),
    [](const ::testing::TestParamInfo<FailoverCase>& info) { return info.param.name; });

}  // namespace
}  // namespace faults
