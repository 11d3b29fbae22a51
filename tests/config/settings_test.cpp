/*
 * Checks what each of the two programs makes of a configuration: ReplicateSettingsFrom and
 * DumpSettingsFrom get the same Config and a CPU count, and each refuses what it cannot run with.
 * Edit changes one piece of kBase and Parse turns the text into that Config. Problems surface in
 * two stages: wrong types and some ranges already stop in ParseConfig, while others, such as port
 * 70000, load and are refused by the settings functions. The last test stands apart and compares a
 * configured directory with a service variable.
 */
#include "node/config/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "node/config/config.h"

namespace {

// What both programs can run with; each case edits one part of it.
const char kBase[] = R"toml(
[mysql]
host = "db.example"
port = 3306
user = "sync"
password = "pw"
charset = "utf8mb4"
server_id = 7

[dump]
member_bulk_size = 500
thread_bulk_size = 200
concurrency = 4

[watch]
include_table_regex = ["^forum\\.pre_common_member$"]

[forum]
type = "Discuz"
database = "forum"
table_prefix = "pre_"

[site]
hostname = "bbs"
token = "secret"
)toml";

// `kBase` with the first `from` replaced by `to` (`from` must be there).
std::string Edit(const std::string& from, const std::string& to) {
  std::string t = kBase;
  const size_t at = t.find(from);
  if (at == std::string::npos) {
    // Marks the test as failed but goes on, since ASSERT cannot be used in a function that returns
    // a value. Without this, a misspelt from would leave the base unchanged and the row would
    // quietly test the wrong text.
    ADD_FAILURE() << "no " << from;
    return t;
  }
  return t.replace(at, from.size(), to);
}

// For texts that must load. On failure the caller goes on with a default Config, so its own checks
// may report failures as well; the first one reported is the cause.
config::Config Parse(const std::string& toml) {
  auto c = config::ParseConfig(toml, "test.toml");
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c.value_or(config::Config{});
}

// Each case is one configuration and what each program makes of it: an
// error holding the text, or settings (checked by `check` where given).
TEST(SettingsTest, EachProgramChecksTheKeysItReads) {
  // The two error fields are independent, so one program can accept what the other refuses. check
  // may be left out, and it sees the replicate settings only.
  struct Case {
    const char* name;
    std::string toml;
    const char* replicate_error;  // nullptr: replicate takes it
    const char* dump_error;       // nullptr: dump takes it
    std::function<void(const config::ReplicateSettings&)> check = nullptr;
  };
  // The text given to Edit has to match the raw literal, where the pattern has two backslashes,
  // hence four in the C++ escape. TOML leaves one of them, so the expected message shows a single
  // one. The [replicate] and [monitor] tables, which kBase lacks, are added at the end of the
  // text.
  const Case cases[] = {
      {"the base", kBase, nullptr, nullptr,
       [](const config::ReplicateSettings& s) {
         EXPECT_EQ(s.db.server.host, "db.example");
         EXPECT_EQ(s.db.server.Address(), "db.example:3306");
         EXPECT_EQ(s.db.server.server_id, 7u);
         EXPECT_EQ(s.db.database, "forum");
         // The lookup ignores letter case: the text says Discuz and the layout found is named
         // discuz. The pointer must be checked before its name is read.
         ASSERT_NE(s.forum.layout, nullptr);
         EXPECT_EQ(s.forum.layout->name, "discuz");
         EXPECT_EQ(s.site.hostname, "bbs");
         EXPECT_EQ(s.in_flight, 1u);
         EXPECT_EQ(s.monitor.host, "");
       }},
      // The session always read an empty host as localhost; the binlog
      // client's address now says the same.
      {"empty host", Edit("host = \"db.example\"", "host = \"\""), nullptr, nullptr,
       [](const config::ReplicateSettings& s) {
         EXPECT_EQ(s.db.server.host, "localhost");
         EXPECT_EQ(s.db.server.Address(), "localhost:3306");
       }},
      {"no host at all", Edit("host = \"db.example\"\n", ""), nullptr, nullptr,
       [](const config::ReplicateSettings& s) { EXPECT_EQ(s.db.server.Address(), "localhost:3306"); }},
      {"IPv6 host", Edit("host = \"db.example\"", "host = \"::1\""), nullptr, nullptr,
       [](const config::ReplicateSettings& s) { EXPECT_EQ(s.db.server.Address(), "[::1]:3306"); }},
      {"port 0", Edit("port = 3306", "port = 0"), "[mysql] port: 0 is not a TCP port (1..65535)",
       "[mysql] port: 0 is not a TCP port (1..65535)"},
      {"no port", Edit("port = 3306\n", ""), "[mysql] port: 0 is not a TCP port", "[mysql] port: 0 is not a TCP port"},
      {"port 70000", Edit("port = 3306", "port = 70000"), "[mysql] port: 70000 is not a TCP port (1..65535)",
       "[mysql] port: 70000 is not a TCP port"},
      {"server_id 0: replicate only", Edit("server_id = 7", "server_id = 0"), "[mysql] server_id: 0 is not a replica id",
       nullptr},
      {"a pattern that does not compile: replicate only",
       Edit("[\"^forum\\\\.pre_common_member$\"]", "[\"forum\\\\.(member\"]"),
       "[watch] include_table_regex: invalid table pattern \"forum\\.(member\"", nullptr},
      {"an unknown forum type", Edit("type = \"Discuz\"", "type = \"discus\""), "unsupported forum type \"discus\"",
       "unsupported forum type \"discus\""},
      // A layout without exporters: dump refuses it in whatever letter case
      // the layouts are looked up in; replicate serves it.
      {"phpwind: dump refuses", Edit("type = \"Discuz\"", "type = \"phpwind\""), nullptr,
       "[forum] type: \"phpwind\" has no exporter: dump exports corvalle and discuz forums; replicate -resync "
       "covers the other layouts"},
      {"PHPWind: dump refuses", Edit("type = \"Discuz\"", "type = \"PHPWind\""), nullptr,
       "[forum] type: \"PHPWind\" has no exporter"},
      {"Tarnwick: dump refuses", Edit("type = \"Discuz\"", "type = \"Tarnwick\""), nullptr,
       "[forum] type: \"Tarnwick\" has no exporter: dump exports corvalle and discuz forums"},
      {"CORVALLE: both take it", Edit("type = \"Discuz\"", "type = \"CORVALLE\""), nullptr, nullptr},
      {"no [dump]: dump only", Edit("[dump]\nmember_bulk_size = 500\nthread_bulk_size = 200\nconcurrency = 4\n", ""),
       nullptr, "the configuration has no [dump] table (member_bulk_size, thread_bulk_size, concurrency)"},
      {"concurrency 0: dump only", Edit("concurrency = 4", "concurrency = 0"), nullptr,
       "[dump] concurrency must be at least 1, got 0"},
      {"thread_bulk_size -1: dump only", Edit("thread_bulk_size = 200", "thread_bulk_size = -1"), nullptr,
       "[dump] thread_bulk_size must be at least 1, got -1"},
      {"records in flight", kBase + std::string("[replicate]\nin_flight = 16\nstate_dir = \"/var/lib/fs\"\n"), nullptr,
       nullptr,
       [](const config::ReplicateSettings& s) {
         EXPECT_EQ(s.in_flight, 16u);
         EXPECT_EQ(s.state_dir, "/var/lib/fs");
       }},
      {"resync chunks and the notification cap",
       Edit("token = \"secret\"", "token = \"secret\"\nmax_per_second = 40") +
           "[replicate]\nresync_chunk_rows = 7\n",
       nullptr, nullptr,
       [](const config::ReplicateSettings& s) {
         // The row edits two places: max_per_second has to follow token to fall in [site], before
         // the [replicate] header opens a new table.
         EXPECT_EQ(s.resync_chunk_rows, 7u);
         EXPECT_EQ(s.site.max_per_second, 40);
       }},
      {"status endpoint", kBase + std::string("[monitor]\nlisten = \"[::1]:9187\"\n"), nullptr, nullptr,
       [](const config::ReplicateSettings& s) {
         EXPECT_EQ(s.monitor.host, "::1");
         EXPECT_EQ(s.monitor.port, 9187);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One parse serves both programs, so a difference in outcome comes from their own checks.
    const config::Config cfg = Parse(c.toml);
    auto r = config::ReplicateSettingsFrom(cfg, 4);
    if (c.replicate_error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message().find(c.replicate_error), std::string::npos) << r.error().message();
    }
    auto d = config::DumpSettingsFrom(cfg, 4);
    if (c.dump_error == nullptr) {
      EXPECT_TRUE(d.has_value()) << d.error().message();
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_NE(d.error().message().find(c.dump_error), std::string::npos) << d.error().message();
    }
  }
}

// Every problem is named at once, one line each, in the order of the keys.
TEST(SettingsTest, EveryProblemInOnePass) {
  // A record with four problems, one of them of a key every load checks.
  config::Config c = Parse(kBase);
  // Assigned after parsing, because ParseConfig itself refuses -1 for db_connections and the
  // settings function would not be reached.
  c.Mysql.Port = 0;
  c.Mysql.ServerId = 0;
  c.Forum.Type = "nope";
  c.Replicate.DbConnections = -1;
  auto r = config::ReplicateSettingsFrom(c, 4);
  ASSERT_FALSE(r.has_value());
  // The whole text is compared: one line for each problem, with no line feed at the end and no
  // file name in front, unlike the errors of ParseConfig below.
  EXPECT_EQ(r.error().message(),
            "[mysql] port: 0 is not a TCP port (1..65535)\n"
            "[mysql] server_id: 0 is not a replica id: set it to a replica id of its own (1..4294967295) that no "
            "other replica of the server uses\n"
            "unsupported forum type \"nope\"\n"
            "[replicate] db_connections: -1 is out of range (0..256, 0 for automatic)");

  // The loading itself reports every key it cannot bind or take, too.
  auto parsed = config::ParseConfig(
      "[mysql]\nport = \"3306\"\n[site]\ntoken = 7\n[replicate]\nin_flight = 0\n[monitor]\nlisten = \"x\"\n",
      "test.toml");
  ASSERT_FALSE(parsed.has_value());
  // Type errors give the line of the key, 2 for port and 4 for token, whereas the values refused
  // for their range or form name the file alone.
  EXPECT_EQ(parsed.error().message(),
            "test.toml:2: [mysql] port: expected an integer, found a string\n"
            "test.toml:4: [site] token: expected a string, found an integer\n"
            "test.toml: [replicate] in_flight: 0 is out of range (1..256)\n"
            "test.toml: [monitor] listen: \"x\" is not host:port");
}

// The database pool: replicate sizes it by CPUs, records in flight and
// [replicate] db_connections; dump by CPUs alone, whatever [replicate] says.
TEST(SettingsTest, PoolSizes) {
  struct Case {
    const char* replicate;  // the [replicate] table's keys
    int cpus;
    int replicate_pool;
    int dump_pool;
  };
  // With 4 CPUs, one record in flight gives 4 connections, 16 records raise that to 16, 256
  // records stop at 64, and 2 records stay at 4. A db_connections other than 0 replaces the
  // result, be it lower (2 with 16 in flight) or above 64 (100). With 0 CPUs both pools still get
  // 1.
  const Case cases[] = {
      {"", 4, 4, 4},
      {"in_flight = 16\n", 4, 16, 4},
      {"in_flight = 256\n", 4, 64, 4},
      {"in_flight = 2\n", 4, 4, 4},
      {"in_flight = 16\ndb_connections = 2\n", 4, 2, 4},
      {"db_connections = 100\n", 1, 100, 1},
      {"", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.replicate) + "cpus " + std::to_string(c.cpus));
    // The header is written even when the row has no keys, as an empty table leaves the defaults
    // in force. kBase must not gain a [replicate] table of its own, since TOML does not allow one
    // to be defined twice.
    const config::Config cfg = Parse(kBase + std::string("[replicate]\n") + c.replicate);
    auto r = config::ReplicateSettingsFrom(cfg, c.cpus);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->db.pool_size, c.replicate_pool);
    auto d = config::DumpSettingsFrom(cfg, c.cpus);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->db.pool_size, c.dump_pool);
  }
}

}  // namespace

namespace {

// Under a unit with StateDirectory=, [replicate] state_dir should name that
// directory: the durable mode left off, or pointed elsewhere, is warned about.
TEST(SettingsTest, StateDirectoryWarning) {
  struct Case {
    const char* name;
    std::string state_dir;
    // Null stands for an unset variable and "" for one that is set but empty; neither may give a
    // warning.
    const char* service_dirs;  // $STATE_DIRECTORY
    std::vector<std::string> want;  // pieces of the warning; empty: none
  };
  // The variable can hold several directories separated by colons, and matching one of them is
  // enough. Paths are compared by meaning, so /var/lib/forumsync/./bbs/ equals
  // /var/lib/forumsync/bbs. A value of :: names no directory, so there is no warning even though
  // state_dir is empty.
  const std::vector<Case> cases = {
      {"not under such a unit", "", nullptr, {}},
      {"empty variable", "/var/lib/forumsync/bbs", "", {}},
      {"the same directory", "/var/lib/forumsync/bbs", "/var/lib/forumsync/bbs", {}},
      {"the same, spelt otherwise", "/var/lib/forumsync/./bbs/", "/var/lib/forumsync/bbs", {}},
      {"one of several", "/var/lib/forumsync/bbs", "/var/lib/other:/var/lib/forumsync/bbs", {}},
      {"durable mode off", "", "/var/lib/forumsync/bbs",
       {"[replicate] state_dir is not set", "/var/lib/forumsync/bbs",
        "changes are not kept across restarts or site outages",
        "set [replicate] state_dir = \"/var/lib/forumsync/bbs\""}},
      {"another instance's", "/var/lib/forumsync/club", "/var/lib/forumsync/bbs",
       {"[replicate] state_dir /var/lib/forumsync/club is not the state directory", "(/var/lib/forumsync/bbs)",
        "instance name", "set [replicate] state_dir = \"/var/lib/forumsync/bbs\""}},
      {"only separators", "", "::", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> got = config::StateDirectoryWarning(c.state_dir, c.service_dirs);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << *got;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // The pieces are searched for one by one, which leaves their order and the words between them
    // free.
    for (const std::string& piece : c.want) EXPECT_NE(got->find(piece), std::string::npos) << *got;
  }
}

}  // namespace
