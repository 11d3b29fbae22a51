// The resync as the operator runs it, against the real server and sitestub:
// every document of a forum whose rows were never sent ends at its latest
// state while a writer changes the forum throughout (all four layouts, many
// small chunks, MyISAM tables and InnoDB ones); the documents are those live
// changes give; the commands; a restart in the middle; ids; a site outage.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/resync/resync_fixture.h"
#include "tests/status/endpoint_client.h"
#include "tests/status/prom_text.h"

namespace {

using namespace std::chrono_literals;
using resync_test::Forum;
using resync_test::Forums;
using resync_test::ReadAll;

// A writer that changes members and threads of a forum until told to stop
// (or after `max_ops`), each change one autocommitted statement or two:
// inserts, renames, hides, shows and deletes. Knows which ids ever existed.
class Writer {
 public:
  Writer(const testenv::MysqlServer& srv, const std::string& db, const Forum& f, uint64_t seed)
      : f_(f), rng_(seed), conn_(scratch::Admin(srv)) {
    if (conn_) scratch::Exec(conn_.get(), "USE `" + db + "`; SET SESSION sql_mode = ''");
  }

  // Rows written before replicate starts.
  void Seed(int members, int threads) {
    for (int i = 0; i < members; ++i) AddMember();
    for (int i = 0; i < threads; ++i) AddThread();
  }

  void Start(size_t min_ops, size_t max_ops) {
    thread_ = std::thread([this, min_ops, max_ops] {
      while (ops_ < max_ops && (ops_ < min_ops || !stop_)) {
        Step();
        ++ops_;
        // Pacing only, so that the changes spread over the resync's windows.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 3));
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t ops() const { return ops_; }
  const std::set<uint64_t>& ever_members() const { return ever_members_; }
  const std::set<uint64_t>& ever_threads() const { return ever_threads_; }

 private:
  void Exec(const std::string& sql) { ASSERT_TRUE(scratch::Exec(conn_.get(), sql)); }
  std::string Name() { return "n" + std::to_string(rng_() % 100000); }
  template <class Set>
  static uint64_t Pick(const Set& s, std::mt19937_64& rng) {
    auto it = s.begin();
    std::advance(it, static_cast<long>(rng() % s.size()));
    return *it;
  }
  void AddMember() {
    const uint64_t id = next_member_++;
    // Names are unique in Discuz's table: the id keeps them apart.
    Exec(f_.add_member(static_cast<int>(id), Name() + "u" + std::to_string(id)));
    members_.insert(id);
    ever_members_.insert(id);
  }
  void AddThread() {
    const uint64_t id = next_thread_++;
    Exec(f_.add_thread(static_cast<int>(id), "t" + Name()));
    threads_.insert(id);
    ever_threads_.insert(id);
  }
  void Step() {
    const unsigned op = static_cast<unsigned>(rng_() % 10);
    const bool member = rng_() % 2 == 0;
    std::set<uint64_t>& live = member ? members_ : threads_;
    std::set<uint64_t>& hidden = member ? hidden_members_ : hidden_threads_;
    if (op < 2 || live.size() < 3) return member ? AddMember() : AddThread();
    const uint64_t id = Pick(live, rng_);
    const int i = static_cast<int>(id);
    const std::string name = Name() + "u" + std::to_string(id);
    if (op < 5) return Exec(member ? f_.rename_member(i, name) : f_.retitle_thread(i, "t" + name));
    if (op < 7 && (!member || f_.hide_member)) {
      if (hidden.contains(id)) {
        hidden.erase(id);
        return Exec(member ? f_.show_member(i, name) : f_.show_thread(i));
      }
      hidden.insert(id);
      return Exec(member ? f_.hide_member(i, name) : f_.hide_thread(i));
    }
    if (op < 8) {
      live.erase(id);
      hidden.erase(id);
      return Exec(member ? f_.drop_member(i) : f_.drop_thread(i));
    }
    Exec(member ? f_.rename_member(i, name) : f_.retitle_thread(i, "t" + name));
  }

  const Forum f_;
  std::mt19937_64 rng_;
  std::unique_ptr<MYSQL, scratch::MysqlCloser> conn_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> ops_{0};
  uint64_t next_member_ = 1000, next_thread_ = 1000;
  std::set<uint64_t> members_, threads_, hidden_members_, hidden_threads_, ever_members_, ever_threads_;
};

struct OracleCase {
  const char* name;
  size_t forum;  // index in Forums()
  size_t in_flight;
  bool innodb;   // the member and thread tables converted to InnoDB: one-point windows
};

// The case's name in test listings instead of its bytes.
void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class ResyncOracle : public resync_test::ResyncFixture, public ::testing::WithParamInterface<OracleCase> {};

TEST_P(ResyncOracle, EveryDocumentEndsAtItsLatestStateWithAWriterRunning) {
  const OracleCase& c = GetParam();
  const Forum f = Forums()[c.forum];
  ASSERT_NO_FATAL_FAILURE(LoadForum(f));
  Writer writer(*srv_, db_->name(), f, 1000 + c.forum * 10 + c.in_flight);
  // Rows that were never sent: the site knows nothing of them.
  ASSERT_NO_FATAL_FAILURE(writer.Seed(45, 45));
  if (c.innodb) {
    const std::string p = f.prefix;
    const bool discuz = std::string(f.type) == "discuz";
    ASSERT_TRUE(db_->Exec("ALTER TABLE " + p + (discuz ? "common_member" : "members") + " ENGINE=InnoDB; ALTER TABLE " +
                          p + (discuz ? "forum_thread" : "threads") + " ENGINE=InnoDB"));
  }
  ASSERT_NO_FATAL_FAILURE(StartDurable(f, Durable(7, c.in_flight)));
  writer.Start(40, 3000);
  const auto asked = Command({"-resync", "all"});
  EXPECT_EQ(asked.exit_status, 0) << asked.err;
  EXPECT_NE(asked.out.find("queued: resync of members and threads"), std::string::npos) << asked.out;
  EXPECT_TRUE(testenv::WaitFor([&] { return ResyncDone(); }, 120s)) << ReadAll(StateDir() + "/resync.json") << Log();
  writer.Stop();
  ASSERT_NO_FATAL_FAILURE(WaitCaughtUp());
  ASSERT_NO_FATAL_FAILURE(ExpectSiteMatchesForum(f, writer.ever_members(), writer.ever_threads()));
  // Many windows, with the writer inside them.
  const std::string log = Log();
  size_t chunks = 0;
  for (size_t at = log.find("action=resync"); at != std::string::npos; at = log.find("action=resync", at + 1)) ++chunks;
  EXPECT_GE(chunks, 40u);
  EXPECT_GE(writer.ops(), 40u);
  EXPECT_NE(log.find(c.innodb ? "snapshot=exact" : "snapshot=window"), std::string::npos);
  Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ResyncOracle,
    // On InnoDB a change's event comes before other readers see its commit:
    // the live records completed from the database (Discuz, Corvalle,
    // Tarnwick) must not carry the state before their change; PHPWind's
    // carry the rows themselves.
    ::testing::Values(OracleCase{"discuz", 0, 4, false}, OracleCase{"discuz_one_at_a_time", 0, 1, false},
                      OracleCase{"discuz_innodb", 0, 4, true}, OracleCase{"corvalle", 1, 4, false},
                      OracleCase{"tarnwick", 2, 4, false}, OracleCase{"tarnwick_innodb", 2, 4, true},
                      OracleCase{"phpwind", 3, 4, false}, OracleCase{"phpwind_innodb", 3, 1, true}),
    [](const ::testing::TestParamInfo<OracleCase>& i) { return std::string(i.param.name); });

class ResyncLive : public resync_test::ResyncFixture, public ::testing::WithParamInterface<size_t> {};

// The documents a resync sends are those live changes of the rows gave:
// the same body, byte for byte, withdrawn where they withdrew.
TEST_P(ResyncLive, DocumentsAreThoseOfLiveChanges) {
  const Forum f = Forums()[GetParam()];
  ASSERT_NO_FATAL_FAILURE(LoadForum(f));
  ASSERT_NO_FATAL_FAILURE(StartDurable(f, Durable(1000, 1)));
  std::string sql = "SET SESSION sql_mode = ''";
  for (int id = 1; id <= 3; ++id) {
    sql += "; " + f.add_member(id, "name" + std::to_string(id)) + "; " + f.add_thread(id, "Title " + std::to_string(id));
  }
  sql += "; " + f.rename_member(2, "renamed") + "; " + f.retitle_thread(2, "Retitled & <new>");
  if (f.hide_member) sql += "; " + f.hide_member(3, "");
  sql += "; " + f.hide_thread(3);
  ASSERT_TRUE(db_->Exec(sql));
  ASSERT_NO_FATAL_FAILURE(WaitCaughtUp());
  const std::vector<nlohmann::json> live = Notifications();
  const auto asked = Command({"-resync", "all"});
  ASSERT_EQ(asked.exit_status, 0) << asked.err;
  ASSERT_TRUE(testenv::WaitFor([&] { return ResyncDone(); }, 60s)) << Log();
  const std::vector<nlohmann::json> all = Notifications();
  ASSERT_GT(all.size(), live.size());
  size_t matched = 0;
  for (size_t i = live.size(); i < all.size(); ++i) {
    const nlohmann::json& r = all[i]["records"][0];
    SCOPED_TRACE(r.dump());
    // The last live record of the same document.
    const nlohmann::json* before = nullptr;
    for (const nlohmann::json& n : live) {
      const nlohmann::json& l = n["records"][0];
      if (n["index"] != all[i]["index"]) continue;
      const bool same = f.ids_in_body ? l["body"].value("uid", -1) == r["body"].value("uid", -1) &&
                                            l["body"].value("tid", -1) == r["body"].value("tid", -1)
                                      : l["id"] == r["id"];
      if (same) before = &l;
    }
    ASSERT_NE(before, nullptr) << "no live record of this document";
    EXPECT_EQ(r["body"].dump(), (*before)["body"].dump());
    EXPECT_EQ(r["action"] == "delete", (*before)["action"] == "delete") << (*before).dump();
    EXPECT_GT(r["version"].get<int64_t>(), (*before)["version"].get<int64_t>());
    ++matched;
  }
  // Three members and three threads, each sent once more.
  EXPECT_EQ(matched, 6u);
  Stop();
}

INSTANTIATE_TEST_SUITE_P(Layouts, ResyncLive, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<size_t>& i) { return std::string(Forums()[i.param].type); });

using ResyncTest = resync_test::ResyncFixture;

// The commands' answers and exit statuses, with and without a replicate
// holding the state directory.
TEST_F(ResyncTest, CommandsSayWhatTheyDid) {
  const Forum f = Forums()[0];
  ASSERT_NO_FATAL_FAILURE(LoadForum(f));
  for (int id = 1; id <= 30; ++id) {
    ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; " + f.add_thread(id, "T" + std::to_string(id))));
  }
  ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; " + f.add_member(1, "one")));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // pieces
  };
  // No state directory: nothing to hand the request to.
  WriteConfig(Toml(f.type, f.prefix));
  const std::vector<Case> refused = {
      {"no state directory", {"-resync", "all"}, 2, "", "need [replicate] state_dir"},
      {"status without one", {"-resync-status"}, 2, "", "need [replicate] state_dir"},
  };
  const std::vector<Case> wrong = {
      {"another table", {"-resync", "posts"}, 2, "", "-resync: \"posts\" is not one of members, threads, all"},
      {"ids with all", {"-resync", "all", "-resync-ids", "1"}, 2, "", "-resync-ids goes with -resync members"},
      {"ids alone", {"-resync-ids", "1"}, 2, "", "-resync-ids goes with -resync members or -resync threads"},
      {"a bad id", {"-resync", "members", "-resync-ids", "1,a"}, 2, "", "-resync-ids: \"a\" is not a whole number"},
      {"two at once", {"-resync", "all", "-resync-cancel"}, 2, "", "give one of them"},
  };
  const std::vector<Case> not_running = {
      {"kept for the next start", {"-resync", "members"}, 0,
       "queued: resync of members (replicate is not running: it is taken at its next start)", ""},
      {"status from the directory", {"-resync-status"}, 0,
       "replicate is not running; the stored state:\nresync of members: waiting to be taken by replicate", ""},
  };
  auto run = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto r = Command(c.args);
      EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  };
  run(refused);
  WriteConfig(Toml(f.type, f.prefix, Durable(2, 1)));
  run(wrong);
  run(not_running);

  // The kept request runs at the start; a slow site keeps the threads' turn
  // long enough to see it run.
  stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
  ASSERT_TRUE(stub_->Start({"--delay-ms", "150"}).has_value());
  ASSERT_NO_FATAL_FAILURE(StartDurable(f, Durable(2, 1)));
  ASSERT_TRUE(testenv::WaitFor([&] { return ResyncDone(); }, 30s)) << Log();
  EXPECT_EQ(Notifications().size(), 1u);
  const std::vector<Case> running = {
      {"asked", {"-resync", "threads"}, 0, "queued: resync of threads\n", ""},
      {"asked again", {"-resync", "threads"}, 0, "already running: resync of threads\n", ""},
      {"another one", {"-resync", "members", "-resync-ids", "1"}, 0, "queued: resync of members 1 (after 1 earlier)\n",
       ""},
      {"status", {"-resync-status"}, 0, "resync of threads: running", ""},
      {"status, queued", {"-resync-status"}, 0, "resync of members 1: queued", ""},
      {"cancel", {"-resync-cancel"}, 0, "cancelled: resync of threads\ncancelled: resync of members 1\n", ""},
      {"status after", {"-resync-status"}, 0, "no resync queued or running\nlast resync: members", ""},
      {"cancel again", {"-resync-cancel"}, 0, "no resync queued or running\n", ""},
  };
  run(running);
  const size_t sent = Notifications().size();
  EXPECT_LT(sent, 31u) << "the cancelled resync went on";
  // A stop is what it was before: the resync's thread ends with the rest.
  Stop();
  EXPECT_NE(Log().find("resync cancelled"), std::string::npos);
}

// A stop or a crash in the middle resumes at the next start where it
// stopped: no document is missed, and what was done is not done again (but
// for the chunk that was on its way).
TEST_F(ResyncTest, ARestartResumesWhereItStopped) {
  const Forum f = Forums()[0];
  struct Case {
    const char* name;
    int signal;
  };
  const Case cases[] = {{"a stop", SIGTERM}, {"a crash", SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.emplace(*srv_);
    ASSERT_NO_FATAL_FAILURE(LoadForum(f));
    std::string sql = AddMembers(f, 40);
    ASSERT_TRUE(db_->Exec(sql));
    std::filesystem::remove_all(StateDir());
    stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
    ASSERT_TRUE(stub_->Start({"--delay-ms", "40"}).has_value());
    ASSERT_NO_FATAL_FAILURE(StartDurable(f, Durable(4, 1)));
    ASSERT_EQ(Command({"-resync", "members"}).exit_status, 0);
    auto members_done = [&]() -> uint64_t {
      const nlohmann::json s = ResyncState();
      if (!s.is_object() || !s.contains("requests") || s["requests"].empty()) return 0;
      return s["requests"][0]["tables"][0]["done"].get<uint64_t>();
    };
    ASSERT_TRUE(testenv::WaitFor([&] { return members_done() >= 12; }, 30s)) << Log();
    proc_.Signal(c.signal);
    EXPECT_EQ(proc_.Wait(20s), c.signal == SIGTERM ? 0 : 128 + SIGKILL);
    const uint64_t done = members_done();
    ASSERT_GE(done, 12u);
    ASSERT_LT(done, 40u) << "finished before the " << c.name;
    const size_t first_run = Notifications().size();

    // After a crash the server keeps the dead replica's dump thread for a
    // while (a start waits for it to go): the next run is another replica.
    std::string toml = Toml(f.type, f.prefix, Durable(4, 1));
    if (c.signal == SIGKILL) {
      const std::string id = "server_id = " + std::to_string(ServerId());
      toml.replace(toml.find(id), id.size(), "server_id = " + std::to_string(testenv::ReplicaServerId(1)));
    }
    std::filesystem::remove(LogPath());
    ASSERT_TRUE(proc_.Start({dir_.path() + "/bin/replicate", "-config-file", WriteConfig(toml), "-d=false"}, Env(),
                            dir_.path() + "/replicate.out")
                    .has_value());
    ASSERT_TRUE(testenv::WaitFor([&] { return ResyncDone(); }, 60s)) << Log();
    EXPECT_NE(Log().find("level=info msg=\"resync started\" done=" + std::to_string(done)), std::string::npos)
        << Log();
    std::map<uint64_t, int> sent;
    for (const nlohmann::json& n : Notifications()) sent[n["records"][0]["id"].get<uint64_t>()]++;
    for (uint64_t id = 1; id <= 40; ++id) EXPECT_GE(sent[id], 1) << "member " << id;
    // Resumed, not begun again: at most the chunk on its way (and, after a
    // crash, the one read next) went twice.
    EXPECT_LE(Notifications().size(), 40u + 8u);
    EXPECT_GT(Notifications().size(), first_run);
    Stop();
  }
}

// By ids: those rows as they are, and a deletion for an id without a row;
// each run's table is logged as finished, the highest id there is too.
TEST_F(ResyncTest, IdsGiveTheirRowsAndDeletionsForTheGone) {
  const Forum f = Forums()[0];
  ASSERT_NO_FATAL_FAILURE(LoadForum(f));
  std::string sql = "SET SESSION sql_mode = ''";
  for (int id = 1; id <= 6; ++id) {
    sql += "; " + f.add_member(id, "m" + std::to_string(id)) + "; " + f.add_thread(id, "T" + std::to_string(id));
  }
  sql += "; " + f.hide_thread(4);
  ASSERT_TRUE(db_->Exec(sql));
  ASSERT_NO_FATAL_FAILURE(StartDurable(f, Durable(1000, 1)));
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> want;  // index, id, action
  };
  const Case cases[] = {
      {{"-resync", "members", "-resync-ids", "2,5,99"}, {"user 2 index", "user 5 index", "user 99 delete"}},
      {{"-resync", "threads", "-resync-ids", "4,1,77"},
       {"content \"thread-1\" create", "content \"thread-4\" delete", "content \"thread-77\" delete"}},
      {{"-resync", "members", "-resync-ids", "3,18446744073709551615"},
       {"user 3 index", "user 18446744073709551615 delete"}},
  };
  size_t runs = 0;
  auto finished = [&] {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find("msg=\"resync finished\""); at != std::string::npos;
         at = log.find("msg=\"resync finished\"", at + 1)) {
      ++n;
    }
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    const size_t before = Notifications().size();
    ASSERT_EQ(Command(c.args).exit_status, 0);
    ++runs;
    ASSERT_TRUE(testenv::WaitFor(
        [&] { return ResyncDone() && Notifications().size() >= before + c.want.size(); }, 30s))
        << Log();
    std::set<std::string> got;
    const auto all = Notifications();
    for (size_t i = before; i < all.size(); ++i) {
      const nlohmann::json& r = all[i]["records"][0];
      got.insert(all[i]["index"].get<std::string>() + " " + r["id"].dump() + " " + r["action"].get<std::string>());
    }
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(testenv::WaitFor([&] { return finished() >= runs; }, 10s)) << Log();
    EXPECT_EQ(finished(), runs);
  }
  Stop();
}

// With the site away, the resync's records go to the spool like any others
// and are delivered from it once the site is back.
TEST_F(ResyncTest, ASiteOutageSpoolsTheRecordsAndTheyAreDeliveredLater) {
  const Forum f = Forums()[1];
  ASSERT_NO_FATAL_FAILURE(LoadForum(f));
  std::string sql = AddMembers(f, 8);
  ASSERT_TRUE(db_->Exec(sql));
  stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
  // The first six requests fail: two records' three attempts each.
  ASSERT_TRUE(stub_->Start({"--fail-first", "6"}).has_value());
  ASSERT_NO_FATAL_FAILURE(StartDurable(f, Durable(3, 1)));
  ASSERT_EQ(Command({"-resync", "members"}).exit_status, 0);
  ASSERT_TRUE(testenv::WaitFor([&] { return ResyncDone(); }, 60s)) << Log();
  std::set<uint64_t> delivered;
  ASSERT_TRUE(testenv::WaitFor(
      [&] {
        delivered.clear();
        for (const nlohmann::json& n : Notifications()) {
          if (n["reply_code"] == 0 && n["status"] == 200) delivered.insert(n["records"][0]["id"].get<uint64_t>());
        }
        return delivered.size() == 8;
      },
      60s))
      << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("record kept in the spool"), std::string::npos) << log;
  EXPECT_TRUE(testenv::WaitFor([&] { return Log().find("spooled record delivered") != std::string::npos; }, 10s));
  Stop();
}

// A resync state that cannot be read is named, kept aside and not taken
// for empty silently; the resync starts afresh and the stream runs.
TEST_F(ResyncTest, ADamagedStateIsKeptAsideAndNamed) {
  const Forum f = Forums()[3];
  ASSERT_NO_FATAL_FAILURE(LoadForum(f));
  ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; " + f.add_member(1, "one")));
  std::filesystem::create_directories(StateDir());
  std::ofstream(StateDir() + "/resync.json") << "{\"requests\": [";
  WriteConfig(Toml(f.type, f.prefix, Durable(10, 1)));
  const auto status = Command({"-resync-status"});
  EXPECT_EQ(status.exit_status, 1) << status.out;
  EXPECT_NE(status.err.find("resync state " + StateDir() + "/resync.json is damaged"), std::string::npos)
      << status.err;
  ASSERT_NO_FATAL_FAILURE(StartDurable(f, Durable(10, 1)));
  EXPECT_NE(Log().find("level=error msg=\"resync state " + StateDir() + "/resync.json is damaged"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("kept as " + StateDir() + "/resync.json.damaged: ask for the resync again"),
            std::string::npos)
      << Log();
  EXPECT_EQ(ReadAll(StateDir() + "/resync.json.damaged"), "{\"requests\": [");
  ASSERT_EQ(Command({"-resync", "members"}).exit_status, 0);
  ASSERT_TRUE(testenv::WaitFor([&] { return ResyncDone(); }, 30s)) << Log();
  EXPECT_EQ(Notifications().size(), 1u);
  Stop();
}

// What operators see of a resync: the log's start and end lines, its
// metrics, and a progress bar on the status page while it runs.
TEST_F(ResyncTest, SeenInTheLogTheMetricsAndTheStatusPage) {
  const Forum f = Forums()[1];
  ASSERT_NO_FATAL_FAILURE(LoadForum(f));
  std::string sql = AddMembers(f, 30);
  ASSERT_TRUE(db_->Exec(sql));
  stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
  ASSERT_TRUE(stub_->Start({"--delay-ms", "60"}).has_value());
  endpoint_test::LoopbackSocket free_port(false);
  const uint16_t port = free_port.port();
  ASSERT_NO_FATAL_FAILURE(StartDurable(f, Durable(3, 1, endpoint_test::MonitorToml(port))));
  auto metric = [&](const std::string& name, const std::map<std::string, std::string>& labels = {}) -> double {
    auto e = promtext::Parse(endpoint_test::Get(port, "/metrics").body);
    return e ? e->Sum(name, labels) : -1;
  };
  EXPECT_EQ(metric("forumsync_resync_running"), 0);
  ASSERT_EQ(Command({"-resync", "members"}).exit_status, 0);
  const std::string table = db_->name() + ".pw_members";
  // Waited for, not read at once: the figures follow the resync's chunks.
  EXPECT_TRUE(testenv::WaitFor(
      [&] {
        return metric("forumsync_resync_running") == 1 &&
               metric("forumsync_resync_remaining_rows", {{"table", table}}) > 0 &&
               metric("forumsync_resync_rows_total", {{"table", table}}) > 0;
      },
      30s))
      << endpoint_test::Get(port, "/metrics").body;
  std::string page;
  EXPECT_TRUE(testenv::WaitFor(
      [&] {
        page = endpoint_test::Get(port, "/").body;
        return page.find("<progress id=\"resync-members\"") != std::string::npos;
      },
      30s))
      << page;
  EXPECT_NE(page.find("Resync of members"), std::string::npos) << page;
  ASSERT_TRUE(testenv::WaitFor([&] { return ResyncDone(); }, 60s)) << Log();
  EXPECT_TRUE(testenv::WaitFor([&] { return metric("forumsync_resync_running") == 0; }, 10s));
  EXPECT_EQ(metric("forumsync_resync_rows_total", {{"table", table}}), 30);
  EXPECT_EQ(metric("forumsync_resync_remaining_rows", {{"table", table}}), 0);
  EXPECT_EQ(endpoint_test::Get(port, "/").body.find("<progress"), std::string::npos);
  const std::string log = Log();
  for (const std::string& piece : std::vector<std::string>{
           "level=info msg=\"resync queued\" queued=1 what=members",
        "level=info msg=\"resync started\" done=0 snapshot=window table=" + table + " total=30",
        "level=info msg=\"resync finished\" done=30 rows_per_second=",
        "level=info msg=\"resync done\" rows=30 what=members"}) {
    EXPECT_NE(log.find(piece), std::string::npos) << piece << "\n" << log;
  }
  Stop();
}

}  // namespace
