// replicate as a process through the schema changes real forums go through:
// plugin columns added at the end or in the middle, widened integers, a
// renamed table, a table dropped and created again, and ALTERs in other
// databases. Each change comes while replicate is current and while it is
// behind (a slow site holds it back, so rows written before the change are
// read after it), with and without the table map's full metadata. Every
// row must give the record it gives on the reference layout, and the stream
// must go on without an error.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "tests/monitor/replicate_fixture.h"
#include "tests/status/endpoint_client.h"

namespace {

using namespace std::chrono_literals;
using replicate_test::Marker;
using replicate_test::NowMs;

// One schema change and the rows around it: `before` runs first (one
// statement per event), then `change`, then `after`; `want` is every
// record the statements give, in order (index slot, record as JSON with
// sorted keys and no version stamp).
struct ChangeCase {
  const char* name;
  std::vector<std::string> before;
  std::vector<std::string> change;
  std::vector<std::string> after;
  std::vector<std::pair<std::string, std::string>> want;
};

struct Mode {
  const char* metadata;  // binlog_row_metadata
  bool behind;           // the site replies slowly: rows before the change are read after it
};

void PrintTo(const Mode& m, std::ostream* os) {
  *os << "binlog_row_metadata=" << m.metadata << (m.behind ? ", behind" : ", current");
}

class SchemaChangeTest : public replicate_test::ReplicateFixture, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    ReplicateFixture::SetUp();
    if (NotSetUp()) return;
    SetGlobal("binlog_row_metadata", GetParam().metadata);
    // MyISAM readers beside an insert: see replicate_adapters_itest.cpp.
    SetGlobal("concurrent_insert", "NEVER");
    if (GetParam().behind) {
      stub_.emplace(FORUMSYNC_SITESTUB_BINARY);
      ASSERT_TRUE(stub_->Start({"--delay-ms", "250"}).has_value());
    }
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; " + sql)) << sql; }

  // Runs the cases in order against the running replicate and checks every
  // record; then checks that nothing was logged at level error and that
  // replicate stops with status 0. `prime` (each statement giving one
  // record) runs first and is waited for: replicate then knows the layouts
  // of the tables the cases change before the first change. Without the
  // table map's column names, a layout first met after its ALTER could only
  // be taken by position, and whether replicate met it before depended on
  // how fast it read the first row.
  void RunChanges(const std::vector<ChangeCase>& cases, const Marker& marker,
                  const std::vector<std::string>& prime = {}) {
    uint32_t mark = 9000;
    for (const std::string& sql : prime) {
      const size_t before = Notifications().size();
      Exec(sql);
      ASSERT_TRUE(testenv::WaitFor([&] { return Notifications().size() > before; }, 20s)) << sql << "\n" << Log();
    }
    size_t seen = Notifications().size();
    for (const ChangeCase& c : cases) {
      SCOPED_TRACE(c.name);
      for (size_t i = 0; i < c.before.size(); ++i) {
        Exec(c.before[i]);
        // Behind, a statement after the first row has the client ask the
        // server for the table's layout again when it reads the next row,
        // which by then has the change: the row written before it must
        // still be read with the layout it was written with.
        if (i == 0 && c.before.size() > 1 && GetParam().behind) {
          Exec("CREATE TABLE IF NOT EXISTS fs_unrelated (a INT)");
        }
      }
      if (!GetParam().behind) {
        // Current: the rows before the change are read before it is made.
        const size_t before_records = std::min(c.want.size(), c.before.size());
        ASSERT_TRUE(testenv::WaitFor([&] { return Notifications().size() >= seen + before_records; }, 20s));
      }
      for (const std::string& s : c.change) Exec(s);
      for (const std::string& s : c.after) Exec(s);
      Exec(marker.sql(++mark));
      std::vector<nlohmann::json> all;
      const bool arrived = testenv::WaitFor(
          [&] {
            all = Notifications();
            if (all.size() <= seen) return false;
            const nlohmann::json& last = all.back()["records"][0];
            return last["id"] == mark || (last["body"].is_object() && last["body"].value("uid", nlohmann::json()) == mark);
          },
          60s);
      ASSERT_TRUE(arrived) << "marker " << mark << " never arrived\n" << Log();
      ASSERT_EQ(all.size(), seen + c.want.size() + 1) << Log();
      for (size_t i = 0; i < c.want.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const nlohmann::json& n = all[seen + i];
        EXPECT_EQ(n["index"], c.want[i].first);
        nlohmann::json doc = n["records"][0];
        doc.erase("version");
        doc.erase("version_type");
        EXPECT_EQ(doc.dump(), c.want[i].second);
      }
      seen = all.size();
    }
    EXPECT_EQ(Log().find("level=error"), std::string::npos) << Log();
    Stop();
  }
};

std::string Member(int64_t uid, const std::string& name, const char* action = "insert") {
  return std::string(R"({"action":")") + action + R"(","body":{"uid":)" + std::to_string(uid) +
         R"(,"username":")" + name + R"("},"id":null})";
}

std::string AddMember(int64_t uid) {
  return "INSERT INTO pw_members (uid, username) VALUES (" + std::to_string(uid) + ", 'u" + std::to_string(uid) + "')";
}

// PHPWind sends members from the row images alone: these cases are the
// decoder's and the adapter's column look-up by name.
TEST_P(SchemaChangeTest, PhpwindMembersThroughSchemaChanges) {
  Load({"phpwind8.sql"});
  Start();
  auto inserted = [](int64_t uid) {
    return std::pair<std::string, std::string>("user", Member(uid, "u" + std::to_string(uid)));
  };
  auto renamed = [](int uid) {
    return std::pair<std::string, std::string>("user", Member(uid, "r" + std::to_string(uid), "update"));
  };
  auto rename = [](int uid) {
    return "UPDATE pw_members SET username = 'r" + std::to_string(uid) + "' WHERE uid = " + std::to_string(uid);
  };
  const std::vector<ChangeCase> cases = {
      {"column added at the end",
       {AddMember(1), AddMember(2)},
       {"ALTER TABLE pw_members ADD COLUMN plugin_end INT NOT NULL DEFAULT 7"},
       {AddMember(3), rename(1)},
       {inserted(1), inserted(2), inserted(3), renamed(1)}},
      {"column added in the middle",
       {AddMember(11), AddMember(12)},
       {"ALTER TABLE pw_members ADD COLUMN plugin_mid VARCHAR(20) NOT NULL DEFAULT 'plugin' AFTER uid"},
       {AddMember(13), rename(11)},
       {inserted(11), inserted(12), inserted(13), renamed(11)}},
      {"integer widened",
       {AddMember(21), AddMember(22)},
       {"ALTER TABLE pw_members MODIFY uid BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
       {AddMember(4000000000), rename(21)},
       {inserted(21), inserted(22), inserted(4000000000), renamed(21)}},
      {"table renamed away and a new one created",
       {AddMember(31), AddMember(32)},
       {"RENAME TABLE pw_members TO pw_members_old", "CREATE TABLE pw_members LIKE pw_members_old"},
       {"UPDATE pw_members_old SET username = 'gone' WHERE uid = 31", AddMember(33)},
       {inserted(31), inserted(32), inserted(33)}},
      {"table dropped and created again in another column order",
       {AddMember(41), AddMember(42)},
       {"DROP TABLE pw_members",
        "CREATE TABLE pw_members (plugin_a TEXT, gender TINYINT(1) NOT NULL DEFAULT 0, "
        "username VARCHAR(15) NOT NULL DEFAULT '', uid MEDIUMINT(8) UNSIGNED NOT NULL PRIMARY KEY)"},
       {AddMember(43), rename(43)},
       {inserted(41), inserted(42), inserted(43), renamed(43)}},
      {"ALTER of a table in another database",
       {AddMember(51)},
       {"CREATE DATABASE IF NOT EXISTS fs_schema_other", "CREATE TABLE fs_schema_other.pw_members (a INT)",
        "INSERT INTO fs_schema_other.pw_members VALUES (1)",
        "ALTER TABLE fs_schema_other.pw_members ADD COLUMN b TEXT FIRST",
        "INSERT INTO fs_schema_other.pw_members VALUES ('x', 2)", "DROP DATABASE fs_schema_other"},
       {AddMember(52)},
       {inserted(51), inserted(52)}},
  };
  RunChanges(cases, {[](uint32_t m) { return AddMember(static_cast<int>(m)); }, [](uint32_t) { return std::string(); }},
             {AddMember(900)});
}

// Discuz completes records from the forum database: plugin columns in the
// middle of the member and thread tables, and a widened thread id, must not
// change which rows count (a hidden thread is deleted from the index) nor
// what is read.
TEST_P(SchemaChangeTest, DiscuzThroughPluginColumns) {
  Load({"discuz_x3.sql", "discuz_x3_rows.sql"});
  Start("discuz", "pre_", {"TZ=CST-8"});
  // Thread events here only hide threads: their records carry no body read
  // from the database, so they are the same whether replicate is current
  // or behind. The member's record is read after every change.
  const std::string alyce = R"({"action":"index","body":{"gender":2,"regdate":"2021-03-09","uid":1,)"
                            R"("username":"alyce"},"id":1})";
  auto hidden = [](int tid) {
    return std::pair<std::string, std::string>(
        "content", R"({"action":"delete","body":{},"id":"thread-)" + std::to_string(tid) + R"("})");
  };
  const std::vector<ChangeCase> cases = {
      {"plugin columns in the middle of the member and thread tables",
       {"UPDATE pre_forum_thread SET displayorder = -1 WHERE tid = 10"},
       {"ALTER TABLE pre_common_member ADD COLUMN plugin_vip TINYINT NOT NULL DEFAULT 1 AFTER uid",
        "ALTER TABLE pre_forum_thread ADD COLUMN plugin_flag VARCHAR(8) NOT NULL DEFAULT 'x' AFTER tid"},
       {"UPDATE pre_forum_thread SET displayorder = -2 WHERE tid = 10",
        "UPDATE pre_common_member SET username = 'alyce' WHERE uid = 1"},
       {hidden(10), hidden(10), {"user", alyce}}},
      {"thread id widened",
       {"UPDATE pre_forum_thread SET displayorder = -1 WHERE tid = 11"},
       {"ALTER TABLE pre_forum_thread MODIFY tid BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
       {"UPDATE pre_forum_thread SET displayorder = -3 WHERE tid = 10", "UPDATE pre_forum_thread SET views = 9 WHERE tid = 11"},
       {hidden(11), hidden(10)}},
  };
  RunChanges(cases,
             {[](uint32_t m) {
                const std::string id = std::to_string(m);
                return "INSERT INTO pre_common_member (uid, username) VALUES (" + id + ", 'm" + id +
                       "'); DELETE FROM pre_common_member WHERE uid = " + id;
              },
              [](uint32_t) { return std::string(); }},
             {"UPDATE pre_forum_thread SET displayorder = -1 WHERE tid = 12"});
}

// How replicate meets the changes of FollowedChangeTest: it has read no
// row of the table since it started, and reads the rows written before a
// change only after it.
enum class Lag {
  kHeld,  // the default mode, the process stopped (SIGSTOP) while the statements run
  kDown,  // the durable mode, not running while they run; started again from its checkpoint
};

// Without column names in the binlog (binlog_row_metadata=NO_LOG), every
// change to pw_members made while replicate lags behind, from a fresh start
// each time: rows written before and after the change give the records
// their own values give, the site's documents say so, and nothing is read
// by position or logged at level error.
class FollowedChangeTest : public replicate_test::ReplicateFixture, public ::testing::WithParamInterface<Lag> {
 protected:
  void SetUp() override {
    ReplicateFixture::SetUp();
    if (NotSetUp()) return;
    SetGlobal("binlog_row_metadata", "NO_LOG");
    Load({"phpwind8.sql"});
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; " + sql)) << sql; }

  // Starts replicate (durable with kDown) with a fresh log, keeping the
  // last one's text.
  void Launch() {
    logs_ += Log();
    std::filesystem::remove(LogPath());
    Start("phpwind", "pw_", {},
          GetParam() == Lag::kDown ? "[replicate]\nstate_dir = \"" + StateDir() + "\"\n" : "");
  }

  // The notifications after the first `seen` once the marker `mark`'s has
  // arrived.
  std::vector<nlohmann::json> Through(uint32_t mark, size_t seen) {
    Exec(AddMember(mark));
    std::vector<nlohmann::json> all;
    const bool arrived = testenv::WaitFor(
        [&] {
          all = Notifications();
          return all.size() > seen && all.back()["records"][0]["body"].value("uid", nlohmann::json()) == mark;
        },
        30s);
    EXPECT_TRUE(arrived) << "marker " << mark << " never arrived\n" << Log();
    return arrived ? std::vector<nlohmann::json>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end() - 1)
                   : std::vector<nlohmann::json>();
  }

  std::string logs_;
};

void PrintTo(Lag lag, std::ostream* os) { *os << (lag == Lag::kHeld ? "held" : "down"); }

TEST_P(FollowedChangeTest, PhpwindMembersThroughChangesMadeWhileBehind) {
  auto inserted = [](int64_t uid) { return Member(uid, "u" + std::to_string(uid)); };
  auto rename = [](int uid) {
    return "UPDATE pw_members SET username = 'r" + std::to_string(uid) + "' WHERE uid = " + std::to_string(uid);
  };
  struct Case {
    const char* name;
    std::vector<std::string> sql;
    std::vector<std::string> want;  // the records, in order
  };
  const std::vector<Case> cases = {
      {"a column added in the middle",
       {AddMember(1), AddMember(2),
        "ALTER TABLE pw_members ADD COLUMN plugin_mid VARCHAR(20) NOT NULL DEFAULT 'plugin' AFTER uid", AddMember(3),
        rename(1)},
       {inserted(1), inserted(2), inserted(3), Member(1, "r1", "update")}},
      {"a column added and one dropped in one ALTER, the count kept",
       {AddMember(11), "ALTER TABLE pw_members ADD plugin_y VARCHAR(20) NOT NULL DEFAULT 'y' AFTER uid, DROP COLUMN "
                       "`password`, ALGORITHM=COPY",
        AddMember(12)},
       {inserted(11), inserted(12)}},
      {"a column added, then dropped",
       {AddMember(21), "ALTER TABLE pw_members ADD COLUMN plugin_x VARCHAR(20) NOT NULL DEFAULT 'x' AFTER uid",
        AddMember(22), AddMember(23), "ALTER TABLE pw_members DROP COLUMN plugin_x", AddMember(24)},
       {inserted(21), inserted(22), inserted(23), inserted(24)}},
      {"a column moved FIRST, another renamed and moved AFTER",
       {AddMember(31), "ALTER TABLE pw_members MODIFY username VARCHAR(15) NOT NULL DEFAULT '' FIRST", AddMember(32),
        "ALTER TABLE pw_members CHANGE email email2 VARCHAR(60) NOT NULL DEFAULT '' AFTER uid", AddMember(33)},
       {inserted(31), inserted(32), inserted(33)}},
      {"renamed away, changed there, renamed back",
       {AddMember(41), "RENAME TABLE pw_members TO pw_members_away",
        "INSERT INTO pw_members_away (uid, username) VALUES (42, 'away')",
        "ALTER TABLE pw_members_away ADD COLUMN plugin_z INT NOT NULL DEFAULT 0 FIRST",
        "RENAME TABLE pw_members_away TO pw_members", AddMember(43)},
       {inserted(41), inserted(43)}},
      {"dropped and created again in another column order",
       {AddMember(51), "DROP TABLE pw_members",
        "CREATE TABLE pw_members (plugin_a TEXT, gender TINYINT(1) NOT NULL DEFAULT 0, "
        "username VARCHAR(15) NOT NULL DEFAULT '', uid MEDIUMINT(8) UNSIGNED NOT NULL PRIMARY KEY)",
        AddMember(52), rename(52)},
       {inserted(51), inserted(52), Member(52, "r52", "update")}},
  };
  uint32_t mark = 9000;
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch();
    if (GetParam() == Lag::kDown) {
      // The checkpoint passes this marker: the restart resumes after it.
      seen += Through(++mark, seen).size() + 1;
      Stop();
    } else {
      proc_.Signal(SIGSTOP);
    }
    for (const std::string& sql : c.sql) Exec(sql);
    if (GetParam() == Lag::kDown) {
      Launch();
    } else {
      proc_.Signal(SIGCONT);
    }
    const std::vector<nlohmann::json> got = Through(++mark, seen);
    seen += got.size() + 1;
    ASSERT_EQ(got.size(), c.want.size()) << Log();
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      EXPECT_EQ(got[i]["index"], "user");
      nlohmann::json doc = got[i]["records"][0];
      doc.erase("version");
      doc.erase("version_type");
      EXPECT_EQ(doc.dump(), c.want[i]);
    }
    Stop();
  }
  logs_ += Log();
  for (const char* bad : {"level=error", "columns taken by position", "does not fit", "not followed"}) {
    EXPECT_EQ(logs_.find(bad), std::string::npos) << bad << "\n" << logs_;
  }
  if (GetParam() == Lag::kDown) {
    EXPECT_NE(logs_.find("resuming from the checkpoint"), std::string::npos) << logs_;
    EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/state/schema.json"));
  }
}

// binlog_row_image set to MINIMAL while replicate runs (here by the
// writing session): the events of every handled table whose images lack
// columns the layout reads give no record (before, a first post's edit was
// dropped without a word), one error line per table and minute says so
// with the fix, and /healthz says so until the images are full again.
class RowImageTest : public replicate_test::ReplicateFixture {
 protected:
  void SetUp() override {
    ReplicateFixture::SetUp();
    if (NotSetUp()) return;
    SetGlobal("concurrent_insert", "NEVER");  // see SchemaChangeTest
  }
};

TEST_F(RowImageTest, MinimalImagesAreLoudAndSendNothingWrong) {
  Load({"discuz_x3.sql", "discuz_x3_rows.sql"});
  const uint16_t port = endpoint_test::LoopbackSocket(false).port();
  Start("discuz", "pre_", {"TZ=CST-8"}, endpoint_test::MonitorToml(port));
  const std::string db = db_->name();
  auto exec = [&](const char* image, const std::string& sql) {
    ASSERT_TRUE(db_->Exec(std::string("SET SESSION sql_mode = ''; SET SESSION binlog_row_image = '") + image +
                            "'; " + sql))
        << sql;
  };
  struct Step {
    const char* name;
    const char* image;
    std::string sql;
    std::vector<std::string> want;  // pieces of each record sent, in order
  };
  const std::vector<Step> steps = {
      {"a reply in a split post table", "FULL",
       "INSERT INTO pre_forum_post_3 (pid, fid, tid, `first`, author, authorid, `subject`, dateline, message, "
       "position) VALUES (6, 2, 11, 0, 'bob', 2, '', 1615230700, 'A reply to 11', 2)",
       {}},
      {"a first post edited", "MINIMAL", "UPDATE pre_forum_post SET message = 'Edited once' WHERE pid = 1", {}},
      {"edited again within the minute", "MINIMAL", "UPDATE pre_forum_post SET message = 'Edited twice' WHERE pid = 1",
       {}},
      {"a reply in the split table edited", "MINIMAL",
       "UPDATE pre_forum_post_3 SET message = 'Edited reply' WHERE pid = 6", {}},
      {"a member renamed", "MINIMAL", "UPDATE pre_common_member SET username = 'alyce' WHERE uid = 1", {}},
      {"the first post edited with full images", "FULL",
       "UPDATE pre_forum_post SET message = 'Edited at last' WHERE pid = 1", {R"("id":"thread-10")", "Edited at last"}},
      {"the member renamed with full images", "FULL", "UPDATE pre_common_member SET username = 'alyce2' WHERE uid = 1",
       {R"("id":1)", R"("username":"alyce2")"}},
      {"the reply edited with full images", "FULL",
       "UPDATE pre_forum_post_3 SET message = 'Edited reply again' WHERE pid = 6", {}},
  };
  auto health = [&] { return endpoint_test::Get(port, "/healthz"); };
  uint32_t mark = 9000;
  size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    exec(step.image, step.sql);
    // Closes the step: the member's insert finds no row, its delete is sent.
    const std::string id = std::to_string(++mark);
    exec("FULL", "INSERT INTO pre_common_member (uid, username) VALUES (" + id + ", 'm" + id +
                     "'); DELETE FROM pre_common_member WHERE uid = " + id);
    std::vector<nlohmann::json> all;
    ASSERT_TRUE(testenv::WaitFor(
        [&] {
          all = Notifications();
          return all.size() > seen && all.back()["records"][0]["id"] == mark;
        },
        30s))
        << Log();
    ASSERT_EQ(all.size(), seen + step.want.size() / 2 + 1) << all.back().dump() << "\n" << Log();
    for (size_t i = 0; i < step.want.size(); i += 2) {
      const std::string rec = all[seen + i / 2]["records"][0].dump();
      EXPECT_NE(rec.find(step.want[i]), std::string::npos) << rec;
      EXPECT_NE(rec.find(step.want[i + 1]), std::string::npos) << rec;
    }
    seen = all.size();
    if (std::string(step.name) == "a member renamed") {
      const std::string reason = "row images lack columns of " + db + ".pre_common_member, " + db +
                                 ".pre_forum_post, " + db + ".pre_forum_post_3: set binlog_row_image=FULL";
      const auto r = health();
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.body.substr(0, reason.size()), reason) << r.body;
    }
  }
  EXPECT_TRUE(testenv::WaitFor([&] { return health().status == 200; }, 20s)) << health().body;
  // One line per table: the second edit of the first post came within the
  // minute; nothing else at level error.
  const std::pair<std::string, std::string> reports[] = {
      {"pre_forum_post", "(tid, first, message)"},
      {"pre_forum_post_3", "(tid, first, message)"},
      {"pre_common_member", "(uid, username, status)"},
  };
  std::vector<std::string> errors;
  for (const std::string& line : LogLines()) {
    if (line.find("level=error") != std::string::npos) errors.push_back(line);
  }
  EXPECT_EQ(errors.size(), 3u) << Log();
  for (const auto& [table, columns] : reports) {
    const std::string piece = "msg=\"row images lack columns the forum layout reads " + columns +
                              ": set binlog_row_image=FULL; the changes of such events are not sent\" action=update";
    const size_t n = std::count_if(errors.begin(), errors.end(), [&](const std::string& line) {
      return line.find(piece) != std::string::npos && line.ends_with(" skipped=1 table=" + db + "." + table);
    });
    EXPECT_EQ(n, 1u) << table << "\n" << Log();
  }
  Stop();
}

INSTANTIATE_TEST_SUITE_P(Lags, FollowedChangeTest, ::testing::Values(Lag::kHeld, Lag::kDown),
                         [](const ::testing::TestParamInfo<Lag>& info) {
                           return std::string(info.param == Lag::kHeld ? "HeldDefaultMode" : "DownDurableMode");
                         });

INSTANTIATE_TEST_SUITE_P(Modes, SchemaChangeTest,
                         ::testing::Values(Mode{"NO_LOG", false}, Mode{"NO_LOG", true}, Mode{"FULL", false},
                                           Mode{"FULL", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param.metadata == std::string("FULL") ? "Full" : "NoLog") +
                                  (info.param.behind ? "Behind" : "Current");
                         });

}  // namespace
