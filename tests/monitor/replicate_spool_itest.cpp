// The durable mode's spool as a process, against a sitestub that refuses
// one record for good: the drainer sends other documents' records past it,
// dead-letters it (its document's later record then goes on), and tells a
// site that refuses every record (a wrong token) from that; the spool tools
// list, show, retry, drop and export what is kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/monitor/replicate_fixture.h"
#include "tests/status/endpoint_client.h"
#include "tests/status/prom_text.h"

namespace {

using namespace std::chrono_literals;
using replicate_test::ReadAll;

class SpoolTest : public replicate_test::PhpwindFixture {
 protected:
  std::string Config(const std::string& extra) {
    return WriteConfig(Toml("phpwind", "pw_",
                            "[replicate]\nstate_dir = \"" + StateDir() + "\"\nin_flight = 4\n" + extra +
                                endpoint_test::MonitorToml(port_)));
  }

  // Starts replicate in the durable mode (four records in flight, the
  // status endpoint on port_) with a stub started with `stub` and `token`.
  void StartAll(const std::vector<std::string>& stub, const std::string& extra = "",
                const std::string& token = testenv::kSitestubToken) {
    stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
    ASSERT_TRUE(stub_->Start(stub, token).has_value());
    const std::string cfg = Config(extra);
    std::filesystem::remove(LogPath());
    ASSERT_TRUE(proc_.Start({dir_.path() + "/bin/replicate", "-config-file", cfg, "-d=false"}, Env(),
                            dir_.path() + "/replicate.out")
                    .has_value());
    ASSERT_TRUE(testenv::WaitFor([&] { return Log().find("replication started") != std::string::npos; }, 20s))
        << ReadAll(dir_.path() + "/replicate.out") << Log();
  }

  // Runs `replicate -config-file ... -spool ARGS`; its exit status and
  // standard output (standard error after it).
  std::pair<int, std::string> Tool(const std::vector<std::string>& args) {
    const std::string cfg = Config("");
    std::vector<std::string> argv = {dir_.path() + "/bin/replicate", "-config-file", cfg, "-d=false", "-spool"};
    argv.insert(argv.end(), args.begin(), args.end());
    testenv::ChildProcess p;
    const std::string out = dir_.path() + "/tool.out";
    std::filesystem::remove(out);
    EXPECT_TRUE(p.Start(argv, Env(), out).has_value());
    const auto status = p.Wait(30s);
    return {status.value_or(-1), ReadAll(out)};
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; " + sql)) << sql; }

  // The usernames of the member records the stub accepted, in order, with
  // their versions.
  std::vector<std::pair<std::string, int64_t>> Accepted() const {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const nlohmann::json& n : Notifications()) {
      if (n["reply_code"] != 0 || n["status"] != 200) continue;
      const nlohmann::json& rec = n["records"][0];
      if (rec["body"].is_object() && rec["body"].contains("username")) {
        out.emplace_back(rec["body"]["username"], rec["version"].get<int64_t>());
      }
    }
    return out;
  }
  bool HasAccepted(const std::string& name) const {
    for (const auto& [n, v] : Accepted()) {
      if (n == name) return true;
    }
    return false;
  }
  // The version of the first notification of `name` the stub refused.
  int64_t RefusedVersion(const std::string& name) const {
    for (const nlohmann::json& n : Notifications()) {
      const nlohmann::json& rec = n["records"][0];
      if ((n["reply_code"] != 0 || n["status"] != 200) && rec["body"].is_object() &&
          rec["body"].value("username", "") == name) {
        return rec["version"].get<int64_t>();
      }
    }
    return 0;
  }

  size_t LogCount(const std::string& piece) const {
    size_t n = 0;
    for (const std::string& l : LogLines()) n += l.find(piece) != std::string::npos;
    return n;
  }

  double Metric(const std::string& name, const promtext::Labels& labels = {}) {
    auto e = promtext::Parse(endpoint_test::Get(port_, "/metrics").body);
    return e ? e->Sum(name, labels) : -1;
  }

  testenv::LoopbackSocket free_port_{false};
  const uint16_t port_ = free_port_.port();
};

// One record the site refuses for good (by its reply code, or by an HTTP
// 4xx) does not hold up other documents' records: they are delivered while
// it waits; after its attempts it is dead-lettered (logged at level error
// with its index, document, version and the site's answer, counted, shown
// on the status page) and its document's later record, queued behind it,
// goes on. /healthz stays healthy: one refused record is no systemic failure.
TEST_F(SpoolTest, ARecordRefusedForGoodIsDeadLetteredWhileOthersGoThrough) {
  struct Case {
    const char* name;
    std::vector<std::string> stub;
    std::string answer;
  };
  const std::string refuse = "\"username\":\"bad1\"";
  const std::vector<Case> cases = {
      {"reply code", {"--refuse", refuse}, "record refused: it holds \"" + refuse + "\""},
      {"HTTP 422", {"--refuse", refuse, "--refuse-status", "422"}, "none 200 status code: 422"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(StateDir());
    Exec("DELETE FROM pw_members");
    StartAll(c.stub);
    ASSERT_FALSE(HasFatalFailure());
    Exec("INSERT INTO pw_members (uid, username) VALUES (1, 'bad1')");
    ASSERT_TRUE(testenv::WaitFor([&] { return LogCount("record kept in the spool") >= 1; }, 20s)) << Log();
    // Its document's next record waits behind it; other documents' go on.
    Exec("UPDATE pw_members SET username = 'fixed' WHERE uid = 1");
    Exec("INSERT INTO pw_members (uid, username) VALUES (2, 'n2'), (3, 'n3')");
    ASSERT_TRUE(testenv::WaitFor([&] { return HasAccepted("n2") && HasAccepted("n3"); }, 20s)) << Log();
    EXPECT_FALSE(HasAccepted("fixed"));
    ASSERT_TRUE(testenv::WaitFor([&] { return HasAccepted("fixed"); }, 30s)) << Log();
    const auto accepted = Accepted();
    EXPECT_EQ(accepted.back().first, "fixed");
    EXPECT_FALSE(HasAccepted("bad1"));

    const int64_t version = RefusedVersion("bad1");
    ASSERT_GT(version, 0);
    std::string dead_line;
    for (const std::string& l : LogLines()) {
      if (l.find("record dead-lettered") != std::string::npos) dead_line = l;
    }
    EXPECT_NE(dead_line.find("level=error"), std::string::npos) << dead_line;
    EXPECT_NE(dead_line.find("index=user"), std::string::npos) << dead_line;
    EXPECT_NE(dead_line.find("document=\"user:uid=1\""), std::string::npos) << dead_line;
    EXPECT_NE(dead_line.find("version=" + std::to_string(version)), std::string::npos) << dead_line;
    EXPECT_NE(dead_line.find("answer="), std::string::npos) << dead_line;
    const nlohmann::json dead = nlohmann::json::parse(ReadAll(StateDir() + "/dead.jsonl"));
    EXPECT_EQ(dead["document"], "user:uid=1");
    EXPECT_EQ(dead["version"], version);
    EXPECT_EQ(dead["reason"], c.answer);
    EXPECT_GE(dead["attempts"].get<int64_t>(), 6);  // three live, three drained

    EXPECT_TRUE(testenv::WaitFor([&] { return Metric("forumsync_records_spooled") == 0; }, 10s));
    EXPECT_EQ(Metric("forumsync_records_dead_total", {{"index", "user"}}), 1);
    EXPECT_EQ(Metric("forumsync_records_dead"), 1);
    EXPECT_EQ(Metric("forumsync_spool_oldest_record_timestamp_seconds"), 0);
    const auto health = endpoint_test::Get(port_, "/healthz");
    EXPECT_EQ(health.status, 200) << health.body;
    const std::string page = endpoint_test::Get(port_, "/").body;
    EXPECT_NE(page.find("<td id=\"dead\">1</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<td id=\"spooled\">0</td>"), std::string::npos) << page;
    Stop();
  }

  // The spool tools, in a process of their own on the stopped service's
  // directory: the dead letter listed, shown and exported; sent back to
  // the spool, it is delivered with its own version, below its document's
  // newer one (which the site keeps).
  const int64_t version = RefusedVersion("bad1");
  int64_t fixed = 0;
  for (const auto& [name, v] : Accepted()) {
    if (name == "fixed") fixed = v;
  }
  const nlohmann::json dead = nlohmann::json::parse(ReadAll(StateDir() + "/dead.jsonl"));
  auto [list_status, list] = Tool({"list"});
  const std::string id = list.substr(list.find('\n') + 1, 12);  // the first column after the header
  EXPECT_EQ(list_status, 0) << list;
  EXPECT_NE(list.find("\n" + id + "  dead     user     user:uid=1  " + std::to_string(version)), std::string::npos)
      << list;
  EXPECT_NE(list.find("0 spooled, 1 dead-lettered"), std::string::npos) << list;
  auto [show_status, show] = Tool({"show", id});
  EXPECT_EQ(show_status, 0) << show;
  const nlohmann::json shown = nlohmann::json::parse(show);
  EXPECT_EQ(shown["state"], "dead");
  EXPECT_EQ(shown["document"], "user:uid=1");
  EXPECT_EQ(shown["version"], version);
  EXPECT_EQ(shown["reason"], dead["reason"]);
  EXPECT_EQ(shown["record"]["body"]["username"], "bad1");
  const std::string exported = dir_.path() + "/export.jsonl";
  auto [export_status, export_out] = Tool({"export", exported});
  EXPECT_EQ(export_status, 0) << export_out;
  EXPECT_EQ(export_out, "1 record written to " + exported + "\n");
  EXPECT_EQ(nlohmann::json::parse(ReadAll(exported)), shown);

  auto [retry_status, retry] = Tool({"retry", id});
  EXPECT_EQ(retry_status, 0) << retry;
  EXPECT_EQ(retry, "record " + id + " (user:uid=1, version " + std::to_string(version) + ") sent back to the spool\n");
  EXPECT_NE(Tool({"list"}).second.find("1 spooled, 0 dead-lettered"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(StateDir() + "/dead.jsonl"));
  EXPECT_NE(Log().find("dead-lettered record sent back to the spool by the operator"), std::string::npos) << Log();
  StartAll({});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(testenv::WaitFor([&] { return HasAccepted("bad1"); }, 20s)) << Log();
  EXPECT_EQ(Accepted().back(), std::make_pair(std::string("bad1"), version));
  EXPECT_LT(version, fixed);

  // While the service runs, it answers the tools itself.
  auto [running_status, running] = Tool({"list"});
  EXPECT_EQ(running_status, 0) << running;
  EXPECT_NE(running.find("0 spooled, 0 dead-lettered"), std::string::npos) << running;
  Stop();
}

// What the spool tools refuse, and the exit status that says so: 2 for a
// request that cannot be run, 1 for one that failed.
TEST_F(SpoolTest, SpoolToolsRefuseWhatTheyCannotDo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string say;
  };
  const std::vector<Case> cases = {
      {"unknown action", {"purge"}, 2,
       "-spool: unknown action \"purge\": the actions are list, show ID, retry ID, retry-dead, drop ID, export FILE"},
      {"no id", {"show"}, 2, "-spool show: name the ID (replicate -spool list shows the ids)"},
      {"no file", {"export"}, 2, "-spool export: name the FILE"},
      {"too much", {"list", "x"}, 2, "-spool list: unexpected \"x\""},
      {"unknown id", {"drop", "0123456789ab"}, 1, "no spooled or dead-lettered record has the id 0123456789ab"},
      {"nothing ever spooled", {"list"}, 1, "does not exist: nothing is spooled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "unknown id") std::filesystem::create_directories(StateDir());
    if (std::string(c.name) == "nothing ever spooled") std::filesystem::remove_all(StateDir());
    auto [status, out] = Tool(c.args);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.say), std::string::npos) << out;
  }
}

// A site that refuses every record alike (here: a wrong token) is a
// systemic failure: nothing is dead-lettered however often each record was
// refused, /healthz says so, and the records stay spooled.
TEST_F(SpoolTest, EveryRecordRefusedIsSystemicAndNothingIsDeadLettered) {
  StartAll({}, "dead_letter_after = 2\n", "not-the-token");
  ASSERT_FALSE(HasFatalFailure());
  Exec("INSERT INTO pw_members (uid, username) VALUES (1, 'n1'), (2, 'n2')");
  // Each record refused twice or more by the drainer.
  ASSERT_TRUE(testenv::WaitFor([&] { return LogCount("spooled record not delivered yet") >= 5; }, 40s)) << Log();
  const auto health = endpoint_test::Get(port_, "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body.rfind("spool not draining: every record fails: sign mismatch", 0), 0u) << health.body;
  EXPECT_EQ(LogCount("record dead-lettered"), 0u) << Log();
  EXPECT_EQ(LogCount("every spooled record fails"), 1u) << Log();
  EXPECT_FALSE(std::filesystem::exists(StateDir() + "/dead.jsonl"));
  EXPECT_EQ(Metric("forumsync_records_spooled"), 2);
  EXPECT_EQ(Metric("forumsync_records_dead"), 0);
  EXPECT_GT(Metric("forumsync_spool_oldest_record_timestamp_seconds"), 0);

  // The tools, answered by the running service through its control
  // channel: the drainer's attempts listed; a record dropped (logged) is
  // no longer tried, and is gone after a restart too.
  auto [list_status, list] = Tool({"list"});
  ASSERT_EQ(list_status, 0) << list;
  EXPECT_NE(list.find("2 spooled, 0 dead-lettered"), std::string::npos) << list;
  const size_t row = list.find("user:uid=2");
  ASSERT_NE(row, std::string::npos) << list;
  const std::string id = list.substr(list.rfind('\n', row) + 1, 12);
  auto [retry_status, retry] = Tool({"retry", id});
  EXPECT_EQ(retry_status, 0);
  EXPECT_EQ(retry, "record " + id + " is spooled: its document is tried again now\n");
  auto [drop_status, drop] = Tool({"drop", id});
  EXPECT_EQ(drop_status, 0) << drop;
  EXPECT_NE(drop.find("record " + id + " (user:uid=2, version "), std::string::npos) << drop;
  EXPECT_NE(Log().find("level=warning msg=\"record dropped by the operator: it is not sent\" document=\"user:uid=2\""),
            std::string::npos)
      << Log();
  EXPECT_NE(Tool({"list"}).second.find("1 spooled, 0 dead-lettered"), std::string::npos);
  EXPECT_EQ(Metric("forumsync_records_spooled"), 1);  // told before the answer
  Stop();
  StartAll({});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(testenv::WaitFor([&] { return HasAccepted("n1"); }, 20s)) << Log();
  EXPECT_TRUE(testenv::WaitFor([&] { return Metric("forumsync_records_spooled") == 0; }, 10s));
  EXPECT_FALSE(HasAccepted("n2"));
  Stop();
}

}  // namespace
