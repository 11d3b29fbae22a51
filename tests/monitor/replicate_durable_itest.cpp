// replicate's durable delivery mode ([replicate] state_dir) as a process:
// resuming from its checkpoint, refusing a checkpoint it cannot resume from,
// one instance per state directory, a spool that cannot be written, damaged
// state files, and what -check makes of the checkpoint.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <mysql.h>
#include <nlohmann/json.hpp>

#include "tests/monitor/replicate_fixture.h"

namespace {

using namespace std::chrono_literals;
using replicate_test::ReadAll;
using testenv::Replace;

class DurableTest : public replicate_test::PhpwindFixture {
 protected:
  // Starts replicate in the durable mode with `args` added; `wait` for it to
  // stream.
  void StartDurable(testenv::ChildProcess& proc, const std::vector<std::string>& args = {}, bool wait = true,
                    const std::string& out = "replicate.out", const std::string& extra = "") {
    const std::string cfg =
        WriteConfig(Toml("phpwind", "pw_", "[replicate]\nstate_dir = \"" + StateDir() + "\"\n" + extra));
    std::vector<std::string> argv = {dir_.path() + "/bin/replicate", "-config-file", cfg, "-d=false"};
    // A fresh log, so that the wait below sees this start's entry.
    if (wait) std::filesystem::remove(LogPath());
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(proc.Start(argv, Env(), dir_.path() + "/" + out).has_value());
    if (wait) {
      ASSERT_TRUE(testenv::WaitFor([&] { return Log().find("replication started") != std::string::npos; }, 20s))
          << ReadAll(dir_.path() + "/" + out) << Log();
    }
  }

  void Stop(testenv::ChildProcess& proc) {
    proc.Signal(SIGTERM);
    EXPECT_EQ(proc.Wait(10s), 0);
  }

  // The usernames of the member records the stub accepted, in order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const nlohmann::json& n : Notifications()) {
      if (n["reply_code"] != 0) continue;
      const nlohmann::json& body = n["records"][0]["body"];
      if (body.is_object() && body.contains("username")) out.push_back(body["username"]);
    }
    return out;
  }

  void Insert(int uid) {
    ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (" +
                          std::to_string(uid) + ", 'n" + std::to_string(uid) + "')"));
  }

  nlohmann::json Checkpoint() const { return nlohmann::json::parse(ReadAll(StateDir() + "/checkpoint.json")); }
};

// The start log says which delivery mode runs, and a misspelt setting is
// warned about: a typo must not switch durability off unseen. Under a unit
// with StateDirectory= ($STATE_DIRECTORY), a state_dir that is not that
// directory is warned about in the log and on standard error (the journal).
TEST_F(DurableTest, TheStartLogNamesTheModeAndMisspeltSettings) {
  struct Case {
    const char* name;
    std::string toml;
    std::vector<std::string> env;
    std::vector<std::string> want;    // log pieces
    std::vector<std::string> absent;  // pieces neither the log nor standard error has
    std::string err;                  // a piece of standard error
  };
  const std::string unit = "STATE_DIRECTORY=" + StateDir();
  const std::string gave = "the service manager gave this service";
  const std::vector<Case> cases = {
      {"durable", "[replicate]\nstate_dir = \"" + StateDir() + "\"\n", {},
       {"level=info msg=\"durable delivery: state directory " + StateDir() + "\""}, {gave}, ""},
      {"a dash for the underscore", "[replicate]\nstate-dir = \"" + StateDir() + "\"\n", {},
       {"[replicate] state-dir: unknown key, ignored (did you mean state_dir?)",
        "level=warning msg=\"changes are not kept across restarts or site outages: set [replicate] state_dir\""},
       {gave}, ""},
      {"a misspelt table", "[replicat]\nstate_dir = \"" + StateDir() + "\"\n", {},
       {"[replicat]: unknown table, ignored (did you mean [replicate]?)",
        "changes are not kept across restarts or site outages"},
       {gave}, ""},
      {"under a unit, its own directory", "[replicate]\nstate_dir = \"" + StateDir() + "/\"\n", {unit},
       {"durable delivery: state directory"}, {gave}, ""},
      {"under a unit, no state_dir", "", {unit},
       {"level=warning msg=\"[replicate] state_dir is not set, but " + gave + " the state directory " + StateDir(),
        "changes are not kept across restarts or site outages: set [replicate] state_dir"},
       {}, "warning: [replicate] state_dir is not set"},
      {"under a unit, another directory", "[replicate]\nstate_dir = \"" + dir_.path() + "/other\"\n", {unit},
       {"state_dir " + dir_.path() + "/other is not the state directory " + gave + " (" + StateDir() + ")",
        "durable delivery: state directory " + dir_.path() + "/other"},
       {}, "is not the state directory " + gave},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(LogPath());
    std::filesystem::remove(dir_.path() + "/replicate.out");
    Start("phpwind", "pw_", c.env, c.toml);
    for (const std::string& piece : c.want) EXPECT_NE(Log().find(piece), std::string::npos) << piece << "\n" << Log();
    const std::string err = ReadAll(dir_.path() + "/replicate.out");
    for (const std::string& piece : c.absent) {
      EXPECT_EQ(Log().find(piece), std::string::npos) << piece << "\n" << Log();
      EXPECT_EQ(err.find(piece), std::string::npos) << piece << "\n" << err;
    }
    if (!c.err.empty()) {
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
    Stop(proc_);
  }
}

// The checkpoint keeps the last version handed out, and a restart stamps
// above it even when the clock is behind it (here: a checkpoint a day
// ahead of the clock, as after a clock stepped back).
TEST_F(DurableTest, VersionsContinueAboveTheCheckpoints) {
  auto version_of = [&](const std::string& name) -> int64_t {
    for (const nlohmann::json& n : Notifications()) {
      const nlohmann::json& rec = n["records"][0];
      if (n["reply_code"] == 0 && rec["body"].is_object() && rec["body"].value("username", "") == name) {
        return rec["version"].get<int64_t>();
      }
    }
    return 0;
  };
  StartDurable(proc_);
  Insert(1);
  ASSERT_TRUE(testenv::WaitFor([&] { return version_of("n1") > 0; }, 10s)) << Log();
  const int64_t first = version_of("n1");
  ASSERT_TRUE(testenv::WaitFor([&] { return Checkpoint().value("version", int64_t{0}) >= first; }, 5s))
      << ReadAll(StateDir() + "/checkpoint.json");
  Stop(proc_);
  nlohmann::json cp = Checkpoint();
  const int64_t ahead = cp["version"].get<int64_t>() + 86'400'000;
  cp["version"] = ahead;
  {
    std::ofstream out(StateDir() + "/checkpoint.json", std::ios::trunc);
    out << cp.dump() << "\n";
  }
  Insert(2);
  StartDurable(proc_);
  Insert(3);
  ASSERT_TRUE(testenv::WaitFor([&] { return version_of("n3") > 0; }, 20s)) << Log();
  EXPECT_GT(version_of("n2"), ahead);
  EXPECT_GT(version_of("n3"), version_of("n2"));
  Stop(proc_);
  EXPECT_GE(Checkpoint()["version"].get<int64_t>(), version_of("n3"));
}

// Changes made while replicate was stopped are sent when it starts again.
TEST_F(DurableTest, ResumesFromItsCheckpoint) {
  StartDurable(proc_);
  Insert(1);
  ASSERT_TRUE(stub_->WaitForNotifications(1, 10s));
  // Once the stream is quiet the checkpoint reaches the change within a
  // second or so, without waiting for a stop or a next change.
  std::string file, pos;
  {
    MYSQL* m = db_->admin();
    ASSERT_EQ(mysql_query(m, "SHOW MASTER STATUS"), 0) << mysql_error(m);
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> r(mysql_store_result(m), &mysql_free_result);
    MYSQL_ROW row = r ? mysql_fetch_row(r.get()) : nullptr;
    ASSERT_NE(row, nullptr);
    file = row[0];
    pos = row[1];
  }
  EXPECT_TRUE(testenv::WaitFor(
      [&] {
        const nlohmann::json c = Checkpoint();
        return c["file"] == file && std::to_string(c["pos"].get<uint64_t>()) == pos;
      },
      5s))
      << ReadAll(StateDir() + "/checkpoint.json") << " vs " << file << ":" << pos;
  Stop(proc_);
  const nlohmann::json cp = Checkpoint();
  EXPECT_FALSE(cp["file"].get<std::string>().empty());
  EXPECT_GE(cp["pos"].get<uint64_t>(), 4u);
  Insert(2);
  Insert(3);
  StartDurable(proc_);
  ASSERT_TRUE(testenv::WaitFor([&] { return Names().size() >= 3; }, 20s)) << Log();
  EXPECT_EQ(Names(), (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_NE(Log().find("resuming from the checkpoint"), std::string::npos) << Log();
  Stop(proc_);

  // The default mode (no state directory) still starts at the server's
  // current position: what was written meanwhile is not sent.
  Insert(4);
  std::filesystem::remove(LogPath());
  Start();
  Insert(5);
  ASSERT_TRUE(testenv::WaitFor([&] { return Names().size() >= 4; }, 20s)) << Log();
  EXPECT_EQ(Names(), (std::vector<std::string>{"n1", "n2", "n3", "n5"}));
}

// The checkpoint keeps the server's GTID position at its place, which a
// failover needs; one of an earlier version without it gets it at the start
// on its own server, from the binlog there, and the stream goes on.
TEST_F(DurableTest, TheCheckpointKeepsItsGtidPositionAndAnOlderOneGetsIt) {
  StartDurable(proc_);
  Insert(1);
  ASSERT_TRUE(testenv::WaitFor([&] { return Names().size() >= 1; }, 20s)) << Log();
  Stop(proc_);
  auto at = [&](const nlohmann::json& cp) {
    return scratch::Scalar(db_->admin(), "SELECT BINLOG_GTID_POS('" + cp["file"].get<std::string>() + "', " +
                                             std::to_string(cp["pos"].get<uint64_t>()) + ")");
  };
  nlohmann::json cp = Checkpoint();
  ASSERT_TRUE(cp.contains("gtid_position")) << cp.dump();
  EXPECT_EQ(cp["gtid_position"], at(cp)) << cp.dump();
  const std::string log = Log();
  const size_t started = log.find("msg=\"replication started\"");
  ASSERT_NE(started, std::string::npos) << log;
  const std::string line = log.substr(started, log.find('\n', started) - started);
  EXPECT_NE(line.find(" gtid=0-"), std::string::npos) << line;

  cp.erase("gtid_position");
  std::ofstream(StateDir() + "/checkpoint.json", std::ios::trunc) << cp.dump();
  StartDurable(proc_);
  EXPECT_NE(Log().find("resuming from the checkpoint"), std::string::npos) << Log();
  const nlohmann::json upgraded = Checkpoint();
  ASSERT_TRUE(upgraded.contains("gtid_position")) << upgraded.dump();
  EXPECT_EQ(upgraded["gtid_position"], at(upgraded)) << upgraded.dump();
  Insert(2);
  ASSERT_TRUE(testenv::WaitFor([&] { return Names().size() >= 2; }, 20s)) << Log();
  EXPECT_EQ(Names(), (std::vector<std::string>{"n1", "n2"}));
  Stop(proc_);
}

// A checkpoint replicate cannot resume from refuses the start (status 2)
// with what to do; -from-current then starts at the server's position and
// says what it skipped.
TEST_F(DurableTest, RefusesACheckpointItCannotResumeFrom) {
  StartDurable(proc_);
  Stop(proc_);
  const nlohmann::json good = Checkpoint();
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"binlog gone", [](nlohmann::json& cp) { cp["file"] = "mysql-bin.000000"; },
       "is in a binlog the server no longer has (its oldest is "},
      {"another server, no GTID position in the checkpoint",
       [](nlohmann::json& cp) {
         cp["server_id"] = cp["server_id"].get<uint32_t>() + 1;
         cp.erase("gtid_position");
       },
       "belongs to server_id "},
      // The server holds nothing of the checkpoint's server in its domain:
      // the primary changed, and it cannot be followed by GTID.
      {"another server, whose GTID position this one never had",
       [](nlohmann::json& cp) {
         const uint32_t other = cp["server_id"].get<uint32_t>() + 1;
         cp["server_id"] = other;
         cp["gtid_position"] = "0-" + std::to_string(other) + "-99999999";
       },
       "and replicate cannot follow it by GTID: the server never had the last transactions delivered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json cp = good;
    c.edit(cp);
    std::ofstream(StateDir() + "/checkpoint.json", std::ios::trunc) << cp.dump();
    testenv::ChildProcess refused;
    StartDurable(refused, {}, false, "refused.out");
    EXPECT_EQ(refused.Wait(20s), 2);
    const std::string err = ReadAll(dir_.path() + "/refused.out");
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_NE(err.find("-from-current"), std::string::npos) << err;
    EXPECT_NE(err.find(cp["file"].get<std::string>()), std::string::npos) << err;

    StartDurable(proc_, {"-from-current"});
    Insert(100 + static_cast<int>(&c - cases.data()));
    ASSERT_TRUE(stub_->WaitForNotifications(1 + static_cast<int>(&c - cases.data()), 10s)) << Log();
    EXPECT_NE(Log().find("level=warning msg=\"starting from the server's current position as asked"),
              std::string::npos)
        << Log();
    Stop(proc_);
    // The new checkpoint is the server's again.
    EXPECT_EQ(Checkpoint()["server_id"], good["server_id"]);
  }
}

// One instance per state directory: a second one is refused, naming the
// first one's process.
TEST_F(DurableTest, SecondInstanceOnTheSameDirectoryIsRefused) {
  StartDurable(proc_);
  testenv::ChildProcess second;
  StartDurable(second, {}, false, "second.out");
  EXPECT_EQ(second.Wait(20s), 2);
  const std::string err = ReadAll(dir_.path() + "/second.out");
  EXPECT_NE(err.find("state directory " + StateDir() + " is in use by process "), std::string::npos) << err;
  EXPECT_TRUE(proc_.running());
  Stop(proc_);
}

// Records the site refuses go to the spool; a spool that cannot be written
// (a full disk) stops the stream with exit status 1 at that moment, with
// records in flight too (no further binlog event comes to notice it),
// naming the record, rather than losing it; the checkpoint stays before it
// and a start with room again delivers it.
TEST_F(DurableTest, ASpoolThatCannotBeWrittenStopsTheStreamAtOnce) {
  for (const char* in_flight : {"1", "4"}) {
    SCOPED_TRACE(std::string("in_flight ") + in_flight);
    std::filesystem::remove_all(StateDir());
    stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
    ASSERT_TRUE(stub_->Start({"--status", "503"}).has_value());
    std::filesystem::create_directories(StateDir());
    // The spool's first generation is the full device.
    std::filesystem::create_symlink("/dev/full", StateDir() + "/spool.1.jsonl");
    StartDurable(proc_, {}, true, "replicate.out", std::string("in_flight = ") + in_flight + "\n");
    const int uid = 10 + std::atoi(in_flight);
    Insert(uid);
    // Three spaced attempts (1.2 s), then the failed write: the exit follows
    // at once, while the forum stays quiet.
    EXPECT_EQ(proc_.Wait(30s), 1) << Log();
    const std::string log = Log();
    const std::string record = "record of user:uid=" + std::to_string(uid) + " (insert on " + db_->name() +
                               ".pw_members) at ";
    const size_t at = log.find(record);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("can be neither delivered nor kept: write spool " + StateDir() +
                           "/spool.1.jsonl: No space left on device: make room for " + StateDir() +
                           " and start replicate again",
                       at),
              std::string::npos)
        << log;
    EXPECT_NE(ReadAll(dir_.path() + "/replicate.out").find(record), std::string::npos);
    // The checkpoint stays before the record's event.
    const size_t colon = log.find(':', at + record.size());
    const std::string file = log.substr(at + record.size(), colon - at - record.size());
    const uint64_t pos = std::stoull(log.substr(colon + 1));
    const nlohmann::json cp = Checkpoint();
    EXPECT_EQ(cp["file"], file);
    EXPECT_LT(cp["pos"].get<uint64_t>(), pos) << cp.dump();
    // With room again nothing is lost.
    testenv::ChildProcess again;
    std::filesystem::remove(StateDir() + "/spool.1.jsonl");
    stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
    ASSERT_TRUE(stub_->Start().has_value());
    StartDurable(again);
    ASSERT_TRUE(testenv::WaitFor([&] { return Names().size() >= 1; }, 20s)) << Log();
    EXPECT_EQ(Names(), (std::vector<std::string>{"n" + std::to_string(uid)}));
    Stop(again);
  }
}

// A damaged checkpoint or spool refuses the start (status 2) naming the file,
// what is wrong and the way on; -from-current starts over a damaged
// checkpoint, setting it aside, but never over a damaged spool, whose
// records are not in the binlog any more.
TEST_F(DurableTest, DamagedStateFilesNameTheFileAndTheWayOn) {
  StartDurable(proc_);
  Stop(proc_);
  const std::string cp_path = StateDir() + "/checkpoint.json";
  const std::string good = ReadAll(cp_path);
  const std::string spool = StateDir() + "/spool.1.jsonl";
  struct Case {
    const char* name;
    std::string file;      // written with `text`
    std::string text;
    std::vector<std::string> want;  // pieces of the refusal
    bool from_current_starts;
  };
  const std::string cp_way = "move it aside (mv " + cp_path + " " + cp_path + ".damaged) and start again";
  const std::vector<Case> cases = {
      {"checkpoint cut short", cp_path, good.substr(0, good.size() / 2),
       {"checkpoint " + cp_path + " is damaged: parse error at line 1, column ", cp_way, "or start once with -from-current",
        "the changes since the last good checkpoint are not sent"},
       true},
      {"checkpoint of garbage", cp_path, "\x01\x02 binary junk",
       {"checkpoint " + cp_path + " is damaged: ", cp_way}, true},
      {"checkpoint with a position as text", cp_path, R"({"file":"mysql-bin.000001","pos":"4"})",
       {"checkpoint " + cp_path + " is damaged: \"pos\" is not a whole number", cp_way}, true},
      {"spool with a damaged line before the last", spool, "{not json}\n{\"also\":\"not an entry\"}\n",
       {"spool " + spool + ": unreadable entry at offset 0: ", "repair or remove that line",
        "moving its files (" + StateDir() + "/spool.*) aside"},
       false},
      {"spool head of garbage", StateDir() + "/spool.head", "garbage\n",
       {"spool head " + StateDir() + "/spool.head is damaged"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(spool);
    std::filesystem::remove(StateDir() + "/spool.head");
    std::filesystem::remove(cp_path + ".damaged");
    std::ofstream(cp_path, std::ios::trunc) << good;
    std::ofstream(c.file, std::ios::trunc) << c.text;
    testenv::ChildProcess refused;
    StartDurable(refused, {}, false, "refused.out");
    EXPECT_EQ(refused.Wait(20s), 2);
    const std::string err = ReadAll(dir_.path() + "/refused.out");
    for (const std::string& piece : c.want) EXPECT_NE(err.find(piece), std::string::npos) << piece << "\n" << err;

    testenv::ChildProcess again;
    StartDurable(again, {"-from-current"}, c.from_current_starts, "again.out");
    if (!c.from_current_starts) {
      EXPECT_EQ(again.Wait(20s), 2);
      continue;
    }
    EXPECT_NE(Log().find("level=warning msg=\"the checkpoint is damaged and set aside; starting from the server's "
                         "current position as asked (-from-current)"),
              std::string::npos)
        << Log();
    EXPECT_EQ(ReadAll(cp_path + ".damaged"), c.text);
    Stop(again);
    EXPECT_TRUE(Checkpoint().contains("pos"));  // a good one again
  }
}

// A spool whose last line a crash cut short is read all the same: the line
// is dropped with a warning naming the file and offset, and the whole
// entries before it are delivered.
TEST_F(DurableTest, ASpoolWithACutLastLineWarnsAndDrainsTheRest) {
  stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
  ASSERT_TRUE(stub_->Start({"--status", "503"}).has_value());
  StartDurable(proc_);
  Insert(1);
  ASSERT_TRUE(testenv::WaitFor([&] { return Log().find("record kept in the spool") != std::string::npos; }, 20s))
      << Log();
  Stop(proc_);
  const std::string spool = StateDir() + "/spool.1.jsonl";
  const uint64_t whole = std::filesystem::file_size(spool);
  std::ofstream(spool, std::ios::app) << R"({"stage":"send","data_source":"user","document":"user:uid=)";
  stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
  ASSERT_TRUE(stub_->Start().has_value());
  StartDurable(proc_);
  ASSERT_TRUE(testenv::WaitFor([&] { return Log().find("spooled record delivered") != std::string::npos; }, 20s))
      << Log();
  EXPECT_EQ(Names(), (std::vector<std::string>{"n1"}));
  EXPECT_NE(Log().find("level=warning msg=\"spool " + spool + ": the last entry, at offset " + std::to_string(whole) +
                       " (58 bytes), was cut short by a crash"),
            std::string::npos)
      << Log();
  Stop(proc_);
}

// -check reads the checkpoint as a start would: another server's and one in
// a purged binlog are a line each, beside the configuration's own warnings;
// a damaged one names the file and the way on; a good one says how far
// behind it is. A running replicate is not disturbed: its directory is
// reported in use, its checkpoint read, and it goes on delivering.
TEST_F(DurableTest, CheckReadsTheCheckpoint) {
  StartDurable(proc_);
  Insert(1);
  ASSERT_TRUE(testenv::WaitFor([&] { return Names().size() >= 1; }, 10s)) << Log();
  // Another replica id: the running one's would be "in use" for 25 s.
  const std::string check_toml =
      Replace(Toml("phpwind", "pw_", "[replicate]\nstate_dir = \"" + StateDir() + "\"\nstate-dir = \"x\"\n"),
              "server_id = " + std::to_string(ServerId()), "server_id = " + std::to_string(testenv::ReplicaServerId(1)));
  auto check = [&] {
    const std::string cfg = dir_.path() + "/check.toml";
    std::ofstream(cfg) << check_toml;
    std::filesystem::remove(dir_.path() + "/check.out");
    testenv::ChildProcess p;
    EXPECT_TRUE(p.Start({dir_.path() + "/bin/replicate", "-config-file", cfg, "-d=false", "-check"}, Env(),
                        dir_.path() + "/check.out")
                    .has_value());
    auto status = p.Wait(60s);
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(dir_.path() + "/check.out"));
    for (std::string l; std::getline(in, l);) {
      if (l.find(" checkpoint ") != std::string::npos || l.find(" state_dir ") != std::string::npos ||
          l.find(" config ") != std::string::npos) {
        lines.push_back(l);
      }
    }
    return std::make_pair(status.value_or(-1), lines);
  };
  auto [running_status, running] = check();
  EXPECT_EQ(running_status, 1);  // the directory is in use
  ASSERT_EQ(running.size(), 3u) << ::testing::PrintToString(running);
  EXPECT_EQ(running[0].rfind("warn  config              ", 0), 0u) << running[0];
  EXPECT_NE(running[0].find("[replicate] state-dir: unknown key, ignored (did you mean state_dir?)"), std::string::npos)
      << running[0];
  EXPECT_EQ(running[1].rfind("fail  state_dir           " + StateDir() + " is in use by process ", 0), 0u)
      << running[1];
  EXPECT_EQ(running[2].rfind("ok    checkpoint          mysql-bin.", 0), 0u) << running[2];
  EXPECT_NE(running[2].find(" of this server, "), std::string::npos) << running[2];
  // Undisturbed.
  EXPECT_TRUE(proc_.running());
  Insert(2);
  ASSERT_TRUE(testenv::WaitFor([&] { return Names().size() >= 2; }, 10s)) << Log();
  Stop(proc_);

  const nlohmann::json good = Checkpoint();
  // Another server whose binlogs this one holds by GTID: followed there.
  nlohmann::json other = good;
  other["server_id"] = good["server_id"].get<uint32_t>() + 1;
  other["file"] = "mysql-bin.000000";
  std::ofstream(StateDir() + "/checkpoint.json", std::ios::trunc) << other.dump();
  auto [other_status, followed] = check();
  EXPECT_EQ(other_status, 0);
  ASSERT_EQ(followed.size(), 3u) << ::testing::PrintToString(followed);
  EXPECT_EQ(followed[2].rfind("ok    checkpoint          mysql-bin.000000:", 0), 0u) << followed[2];
  EXPECT_NE(followed[2].find(" of server_id " + std::to_string(other["server_id"].get<uint32_t>()) +
                             ", at GTID position " + good["gtid_position"].get<std::string>() +
                             ", which this server (server_id " + std::to_string(good["server_id"].get<uint32_t>()) +
                             ") holds: a start follows the primary here by GTID"),
            std::string::npos)
      << followed[2];

  // ... but not without a GTID position in the checkpoint.
  nlohmann::json both = good;
  both["server_id"] = good["server_id"].get<uint32_t>() + 1;
  both["file"] = "mysql-bin.000000";
  both.erase("gtid_position");
  std::ofstream(StateDir() + "/checkpoint.json", std::ios::trunc) << both.dump();
  auto [both_status, lines] = check();
  EXPECT_EQ(both_status, 1);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1].rfind("ok    state_dir ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("fail  checkpoint          the checkpoint mysql-bin.000000:", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find(" belongs to server_id " + std::to_string(both["server_id"].get<uint32_t>())),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[2].find(": point replicate at that server again"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("is in a binlog the server no longer has (its oldest is "), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(": restore the binlogs from mysql-bin.000000 on, or start once with -from-current"),
            std::string::npos)
      << lines[3];

  std::ofstream(StateDir() + "/checkpoint.json", std::ios::trunc) << "{\"file\":";
  auto [damaged_status, damaged] = check();
  EXPECT_EQ(damaged_status, 1);
  ASSERT_EQ(damaged.size(), 3u) << ::testing::PrintToString(damaged);
  EXPECT_EQ(damaged[2].rfind("fail  checkpoint          " + StateDir() + "/checkpoint.json is damaged: ", 0), 0u)
      << damaged[2];
  EXPECT_NE(damaged[2].find("move it aside (mv " + StateDir() + "/checkpoint.json"), std::string::npos) << damaged[2];

  // A damaged schema history refuses every start: -check fails on it too.
  std::ofstream(StateDir() + "/checkpoint.json", std::ios::trunc) << good.dump();
  std::ofstream(StateDir() + "/schema.json", std::ios::trunc) << "{\"tables\":";
  auto [history_status, history] = check();
  EXPECT_EQ(history_status, 1);
  ASSERT_EQ(history.size(), 4u) << ::testing::PrintToString(history);
  EXPECT_EQ(history[2].rfind("fail  state_dir           schema history " + StateDir() + "/schema.json is damaged: ", 0),
            0u)
      << history[2];
  EXPECT_NE(history[2].find(": delete it to start over with the server's current table layouts"), std::string::npos)
      << history[2];
  EXPECT_EQ(history[3].rfind("ok    checkpoint ", 0), 0u) << history[3];
}

// An enrichment read that fails (not one that finds no row) is kept in the
// spool and completed and sent once the database answers again.
TEST_F(DurableTest, FailedEnrichmentIsKeptAndCompletedLater) {
  Load({"discuz_x3.sql", "discuz_x3_rows.sql"});
  // A slow site holds replicate on the first record while the thread is
  // changed and its post table taken away.
  stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
  ASSERT_TRUE(stub_->Start({"--delay-ms", "800"}).has_value());
  const std::string cfg =
      WriteConfig(Toml("discuz", "pre_", "[replicate]\nstate_dir = \"" + StateDir() + "\"\n"));
  ASSERT_TRUE(proc_.Start({dir_.path() + "/bin/replicate", "-config-file", cfg, "-d=false"}, Env(),
                          dir_.path() + "/replicate.out")
                  .has_value());
  ASSERT_TRUE(testenv::WaitFor([&] { return Log().find("replication started") != std::string::npos; }, 20s));
  ASSERT_TRUE(db_->Exec("UPDATE pre_common_member SET username = 'alyce' WHERE uid = 1"));
  ASSERT_TRUE(stub_->WaitForNotifications(1, 5s));
  ASSERT_TRUE(db_->Exec("UPDATE pre_forum_thread SET subject = 'Kept for later' WHERE tid = 10; "
                        "RENAME TABLE pre_forum_post TO pre_forum_post_away"));
  ASSERT_TRUE(testenv::WaitFor([&] { return Log().find("stage=enrich") != std::string::npos; }, 20s)) << Log();
  ASSERT_TRUE(db_->Exec("RENAME TABLE pre_forum_post_away TO pre_forum_post"));
  nlohmann::json thread;
  ASSERT_TRUE(testenv::WaitFor(
      [&] {
        for (const nlohmann::json& n : Notifications()) {
          if (n["index"] == "content" && n["reply_code"] == 0) thread = n["records"][0];
        }
        return !thread.is_null();
      },
      30s))
      << Log();
  EXPECT_EQ(thread["id"], "thread-10");
  EXPECT_EQ(thread["body"]["title"], "Kept for later");
  EXPECT_EQ(thread["body"]["content"], "First post of 10");
  // The stub records the notification before replicate has read the reply
  // and logged the delivery.
  EXPECT_TRUE(testenv::WaitFor([&] { return Log().find("spooled record delivered") != std::string::npos; }, 10s))
      << Log();
  EXPECT_NE(Log().find("enrichment read failed"), std::string::npos) << Log();
  Stop(proc_);
}

}  // namespace
