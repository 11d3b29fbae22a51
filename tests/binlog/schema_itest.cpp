// Layout changes and character sets against the real MariaDB server: rows
// keep the names and values they were written with through ALTER, RENAME and
// DROP+CREATE, whether the client reads them before or after the change, with
// and without the table maps' optional metadata, also for a table whose
// first row comes after the change (its layout read at the start, or kept
// in the schema history by an earlier run); text in GBK, Big5 and latin1
// arrives as UTF-8; statement-format writes are reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "node/schema/history.h"
#include "tests/binlog/captured_log.h"
#include "tests/binlog/test_util.h"

namespace binlog::testing {
namespace {

class SchemaTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto v = Query(admin_.get(), "SELECT @@global.binlog_row_metadata, @@global.binlog_format");
    ASSERT_TRUE(v && !v->empty());
    saved_metadata_ = (*v)[0][0].value_or("NO_LOG");
  }
  void TearDown() override {
    if (admin_) {
      (void)Query(admin_.get(), "SET GLOBAL binlog_row_metadata = " + saved_metadata_);
      (void)Query(admin_.get(), "SET GLOBAL binlog_format = 'ROW'");
    }
  }

  // `tables` have their layouts read before the stream (PrepareLayouts*),
  // kept across runs in `history` when there is one.
  std::unique_ptr<BinlogClient> NewClient(RecordingHandler& h, std::vector<std::string> tables = {},
                                          SchemaHistory* history = nullptr) {
    BinlogSettings s = ClientSettings(srv_);
    s.log = &log_.log;
    s.tables = std::move(tables);
    s.schema_history = history;
    auto c = BinlogClient::Create(std::move(s));
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    (*c)->SetEventHandler(&h);
    return std::move(*c);
  }
  // Statements with "%" standing for the scratch database.
  void Run(const std::string& sql) {
    std::string out;
    for (char c : sql) {
      if (c == '%') out += db_->name();
      else out.push_back(c);
    }
    Exec(admin_.get(), out);
  }

  CapturedLog log_;
  std::string saved_metadata_;
};

struct Expected {
  std::string table;
  std::vector<std::string> columns;
  util::Row row;
};

struct AlterCase {
  std::string name;
  std::string create;
  std::vector<std::string> before;  // two inserts, the first read before the change
  std::string change;
  std::string after;                // one insert
  Expected first, second, third;
};

std::vector<AlterCase> AlterCases() {
  return {
      {"add column at end",
       "CREATE TABLE %.t (id INT, name VARCHAR(10))",
       {"INSERT INTO %.t VALUES (1, 'a')", "INSERT INTO %.t VALUES (2, 'b')"},
       "ALTER TABLE %.t ADD COLUMN extra INT",
       "INSERT INTO %.t VALUES (3, 'c', 7)",
       {"t", {"id", "name"}, {int32_t{1}, std::string("a")}},
       {"t", {"id", "name"}, {int32_t{2}, std::string("b")}},
       {"t", {"id", "name", "extra"}, {int32_t{3}, std::string("c"), int32_t{7}}}},
      {"add column in the middle",
       "CREATE TABLE %.t (id INT, name VARCHAR(10))",
       {"INSERT INTO %.t VALUES (1, 'a')", "INSERT INTO %.t VALUES (2, 'b')"},
       "ALTER TABLE %.t ADD COLUMN mid INT AFTER id",
       "INSERT INTO %.t VALUES (3, 7, 'c')",
       {"t", {"id", "name"}, {int32_t{1}, std::string("a")}},
       {"t", {"id", "name"}, {int32_t{2}, std::string("b")}},
       {"t", {"id", "mid", "name"}, {int32_t{3}, int32_t{7}, std::string("c")}}},
      {"modify smallint to bigint unsigned",
       "CREATE TABLE %.t (id INT, n SMALLINT)",
       {"INSERT INTO %.t VALUES (1, -5)", "INSERT INTO %.t VALUES (2, 300)"},
       // -5 becomes 0 in the table, not in the binlog
       "SET SESSION sql_mode = ''; ALTER TABLE %.t MODIFY n BIGINT UNSIGNED; SET SESSION sql_mode = DEFAULT",
       "INSERT INTO %.t VALUES (3, 18446744073709551615)",
       {"t", {"id", "n"}, {int32_t{1}, int16_t{-5}}},
       {"t", {"id", "n"}, {int32_t{2}, int16_t{300}}},
       {"t", {"id", "n"}, {int32_t{3}, uint64_t{18446744073709551615ULL}}}},
      {"rename table",
       "CREATE TABLE %.t (id INT, name VARCHAR(10))",
       {"INSERT INTO %.t VALUES (1, 'a')", "INSERT INTO %.t VALUES (2, 'b')"},
       "RENAME TABLE %.t TO %.t2",
       "INSERT INTO %.t2 VALUES (3, 'c')",
       {"t", {"id", "name"}, {int32_t{1}, std::string("a")}},
       {"t", {"id", "name"}, {int32_t{2}, std::string("b")}},
       {"t2", {"id", "name"}, {int32_t{3}, std::string("c")}}},
      {"drop and create again",
       "CREATE TABLE %.t (id INT, name VARCHAR(10))",
       {"INSERT INTO %.t VALUES (1, 'a')", "INSERT INTO %.t VALUES (2, 'b')"},
       "DROP TABLE %.t; CREATE TABLE %.t (name VARCHAR(10), id BIGINT, x INT)",
       "INSERT INTO %.t VALUES ('c', 3, 9)",
       {"t", {"id", "name"}, {int32_t{1}, std::string("a")}},
       {"t", {"id", "name"}, {int32_t{2}, std::string("b")}},
       {"t", {"name", "id", "x"}, {std::string("c"), int64_t{3}, int32_t{9}}}},
  };
}

// How far the client is when the change happens.
enum class Lag {
  kCurrent,  // it has read every row written before the change
  kBehind,   // it read the first row; the second waits behind the change
  kCold,     // it starts after the change, from before the first row
};

// Each change while the client is current, behind (with a statement in
// another database in between) and, with full metadata, started from an
// earlier position: every row carries its own names and values and the
// stream goes on.
TEST_F(SchemaTest, RowsKeepTheLayoutTheyWereWrittenWith) {
  struct Mode {
    std::string metadata;
    Lag lag;
  };
  std::vector<Mode> modes = {{"NO_LOG", Lag::kCurrent}, {"NO_LOG", Lag::kBehind},
                             {"FULL", Lag::kCurrent},   {"FULL", Lag::kBehind},
                             {"FULL", Lag::kCold},      {"MINIMAL", Lag::kBehind}};
  for (const Mode& mode : modes) {
    for (const AlterCase& c : AlterCases()) {
      SCOPED_TRACE(c.name + ", binlog_row_metadata=" + mode.metadata + ", lag " +
                   std::to_string(static_cast<int>(mode.lag)));
      Run("DROP TABLE IF EXISTS %.t, %.t2");
      Run("SET GLOBAL binlog_row_metadata = " + mode.metadata);
      Run(c.create);
      RecordingHandler h;
      auto client = NewClient(h);
      ASSERT_TRUE(client);
      BinlogPosition from = Now(*client);
      std::unique_ptr<Runner> run;
      if (mode.lag != Lag::kCold) run = std::make_unique<Runner>(*client, from);
      if (mode.lag == Lag::kBehind) h.Hold();
      Run(c.before[0]);
      if (mode.lag == Lag::kBehind) {
        ASSERT_TRUE(h.WaitEntered(1));
        Run("CREATE TABLE IF NOT EXISTS %.unrelated (a INT)");  // marks layouts stale
      }
      Run(c.before[1]);
      if (mode.lag == Lag::kCurrent) {
        ASSERT_TRUE(h.WaitFor([](const auto& ev) { return ev.size() >= 2; }));
      }
      for (size_t at = 0, next; at < c.change.size(); at = next + 2) {
        next = c.change.find("; ", at);
        if (next == std::string::npos) next = c.change.size();
        Run(c.change.substr(at, next - at));
      }
      Run(c.after);
      if (mode.lag == Lag::kBehind) h.Release();
      if (mode.lag == Lag::kCold) run = std::make_unique<Runner>(*client, from);
      ASSERT_TRUE(h.WaitFor([](const auto& ev) { return ev.size() >= 3; }));
      auto ev = h.events();
      const Expected* want[] = {&c.first, &c.second, &c.third};
      for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_EQ(ev[i].table, T(want[i]->table));
        EXPECT_EQ(ev[i].columns, want[i]->columns);
        ASSERT_EQ(ev[i].rows.size(), 1u);
        EXPECT_EQ(ev[i].rows[0], want[i]->row);
      }
      EXPECT_TRUE(run->Stop());
    }
  }
}

// Schema changes met by a client that has read no row of the table since
// it started (its first row comes after the changes), without the column
// names in the table maps: the layout read at the start is followed
// through each statement, so every row, before and after a change, carries
// the names it was written with. `sql` runs in order; `want` is every row
// event of the table (under any name), in order.
struct FollowCase {
  std::string name;
  std::vector<std::string> sql;
  std::vector<Expected> want;
};

std::vector<FollowCase> FollowCases() {
  const std::vector<std::string> abc = {"id", "name", "note"};
  auto row = [](int32_t id, const char* name, const char* note) {
    return util::Row{id, std::string(name), std::string(note)};
  };
  return {
      {"a column added in the middle",
       {"INSERT INTO %.t VALUES (1, 'a', 'x')", "INSERT INTO %.t VALUES (2, 'b', 'y')",
        "ALTER TABLE %.t ADD COLUMN mid VARCHAR(10) NOT NULL DEFAULT 'm' AFTER id",
        "INSERT INTO %.t VALUES (3, 'mm', 'c', 'z')"},
       {{"t", abc, row(1, "a", "x")},
        {"t", abc, row(2, "b", "y")},
        {"t", {"id", "mid", "name", "note"}, {int32_t{3}, std::string("mm"), std::string("c"), std::string("z")}}}},
      {"a column added, then dropped",
       {"INSERT INTO %.t VALUES (1, 'a', 'x')", "ALTER TABLE %.t ADD COLUMN mid VARCHAR(10) AFTER id",
        "INSERT INTO %.t VALUES (2, 'mm', 'b', 'y')", "INSERT INTO %.t VALUES (3, 'mm', 'c', 'z')",
        "ALTER TABLE `%`.`t` DROP COLUMN mid", "INSERT INTO %.t VALUES (4, 'd', 'w')"},
       {{"t", abc, row(1, "a", "x")},
        {"t", {"id", "mid", "name", "note"}, {int32_t{2}, std::string("mm"), std::string("b"), std::string("y")}},
        {"t", {"id", "mid", "name", "note"}, {int32_t{3}, std::string("mm"), std::string("c"), std::string("z")}},
        {"t", abc, row(4, "d", "w")}}},
      {"a column moved FIRST, another renamed AFTER",
       {"INSERT INTO %.t VALUES (1, 'a', 'x')", "ALTER TABLE %.t MODIFY name VARCHAR(10) FIRST",
        "INSERT INTO %.t VALUES ('b', 2, 'y')", "ALTER TABLE %.t CHANGE COLUMN note memo VARCHAR(10) AFTER name",
        "INSERT INTO %.t VALUES ('c', 'z', 3)"},
       {{"t", abc, row(1, "a", "x")},
        {"t", {"name", "id", "note"}, {std::string("b"), int32_t{2}, std::string("y")}},
        {"t", {"name", "memo", "id"}, {std::string("c"), std::string("z"), int32_t{3}}}}},
      {"several clauses in one ALTER, the column count kept",
       {"INSERT INTO %.t VALUES (1, 'a', 'x')",
        "ALTER TABLE %.t ADD COLUMN pre VARCHAR(10) NOT NULL DEFAULT 'p' AFTER id, DROP COLUMN note, "
        "ENGINE=InnoDB",
        "INSERT INTO %.t VALUES (2, 'p', 'b')"},
       {{"t", abc, row(1, "a", "x")},
        {"t", {"id", "pre", "name"}, {int32_t{2}, std::string("p"), std::string("b")}}}},
      {"renamed away, changed there, renamed back",
       {"INSERT INTO %.t VALUES (1, 'a', 'x')", "RENAME TABLE %.t TO %.t_away",
        "INSERT INTO %.t_away VALUES (2, 'b', 'y')", "ALTER TABLE %.t_away ADD COLUMN mid INT FIRST",
        "RENAME TABLE %.t_away TO %.t", "INSERT INTO %.t VALUES (7, 3, 'c', 'z')"},
       {{"t", abc, row(1, "a", "x")},
        {"t_away", abc, row(2, "b", "y")},
        {"t", {"mid", "id", "name", "note"}, {int32_t{7}, int32_t{3}, std::string("c"), std::string("z")}}}},
      {"dropped and created again with a column list",
       {"INSERT INTO %.t VALUES (1, 'a', 'x')", "DROP TABLE %.t",
        "CREATE TABLE %.t (note VARCHAR(10), id BIGINT, name VARCHAR(10))", "INSERT INTO %.t VALUES ('y', 2, 'b')"},
       {{"t", abc, row(1, "a", "x")}, {"t", {"note", "id", "name"}, {std::string("y"), int64_t{2}, std::string("b")}}}},
      // The statement comes twice, as START ALTER and as COMMIT ALTER.
      {"a two-phase ALTER (binlog_alter_two_phase)",
       {"INSERT INTO %.t VALUES (1, 'a', 'x')", "SET SESSION binlog_alter_two_phase = 1",
        "ALTER TABLE %.t CHANGE COLUMN note memo VARCHAR(10)", "SET SESSION binlog_alter_two_phase = 0",
        "INSERT INTO %.t VALUES (2, 'b', 'y')"},
       {{"t", abc, row(1, "a", "x")}, {"t", {"id", "name", "memo"}, row(2, "b", "y")}}},
  };
}

TEST_F(SchemaTest, LayoutsReadBeforeTheFirstRowFollowEveryChange) {
  enum class Start { kHeld, kResumed };
  struct Mode {
    std::string metadata;
    Start start;
  };
  const Mode modes[] = {{"NO_LOG", Start::kHeld}, {"NO_LOG", Start::kResumed}, {"MINIMAL", Start::kHeld},
                        {"MINIMAL", Start::kResumed}};
  for (const Mode& mode : modes) {
    for (const FollowCase& c : FollowCases()) {
      SCOPED_TRACE(c.name + ", binlog_row_metadata=" + mode.metadata +
                   (mode.start == Start::kHeld ? ", held at the start" : ", resumed from the history"));
      Run("DROP TABLE IF EXISTS %.t, %.t_away, %.gate");
      Run("SET GLOBAL binlog_row_metadata = " + mode.metadata);
      Run("CREATE TABLE %.t (id INT, name VARCHAR(10), note VARCHAR(10))");
      Run("CREATE TABLE %.gate (a INT)");
      testenv::TempDir state;
      auto dir = state::StateDir::Open(state.path() + "/state");
      ASSERT_TRUE(dir) << dir.error().message();
      auto history = schema::History::Open(*dir, {});
      ASSERT_TRUE(history) << history.error().message();
      const std::vector<std::string> tables = {T("t")};
      auto is_t = [&](const GotEvent& e) { return e.table != T("gate"); };

      RecordingHandler first;
      auto client = NewClient(first, tables, history->get());
      ASSERT_TRUE(client);
      auto from = client->PrepareLayoutsAtHead();
      ASSERT_TRUE(from) << from.error().message();
      RecordingHandler second;
      std::unique_ptr<BinlogClient> resumed;  // outlives its runner
      auto run = std::make_unique<Runner>(*client, from->pos);
      // Held in the handler on a row of another table, or stopped after it:
      // no row of t is read before the statements below have run.
      if (mode.start == Start::kHeld) first.Hold();
      Run("INSERT INTO %.gate VALUES (1)");
      ASSERT_TRUE(first.WaitEntered(1));
      RecordingHandler* h = &first;
      if (mode.start == Start::kResumed) {
        ASSERT_TRUE(first.WaitFor([](const auto& ev) { return !ev.empty(); }));
        const BinlogPosition checkpoint = Now(*client);
        EXPECT_TRUE(run->Stop());
        run.reset();
        for (const std::string& sql : c.sql) Run(sql);
        resumed = NewClient(second, tables, history->get());
        ASSERT_TRUE(resumed);
        ASSERT_TRUE(resumed->PrepareLayoutsAt(checkpoint));
        run = std::make_unique<Runner>(*resumed, checkpoint);
        h = &second;
      } else {
        for (const std::string& sql : c.sql) Run(sql);
        first.Release();
      }
      ASSERT_TRUE(h->WaitFor([&](const auto& ev) {
        return static_cast<size_t>(std::count_if(ev.begin(), ev.end(), is_t)) >= c.want.size();
      }));
      std::vector<GotEvent> got;
      for (const GotEvent& e : h->events()) {
        if (is_t(e)) got.push_back(e);
      }
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_EQ(got[i].table, T(c.want[i].table));
        EXPECT_EQ(got[i].columns, c.want[i].columns);
        ASSERT_EQ(got[i].rows.size(), 1u);
        EXPECT_EQ(got[i].rows[0], c.want[i].row);
      }
      EXPECT_TRUE(run->Stop());
      EXPECT_EQ(log_.Count("level=warning"), 0u) << log_.Text();
    }
  }
}

// Without metadata a client that starts after the change cannot know the old
// layout: it takes the server's columns by position, says so once, and goes on.
TEST_F(SchemaTest, UnknownOldLayoutIsTakenByPositionWithOneWarning) {
  Run("SET GLOBAL binlog_row_metadata = NO_LOG");
  Run("CREATE TABLE %.t (id INT, name VARCHAR(10))");
  RecordingHandler h;
  auto client = NewClient(h);
  ASSERT_TRUE(client);
  BinlogPosition from = Now(*client);
  Run("INSERT INTO %.t VALUES (1, 'a'), (2, 'b')");
  Run("INSERT INTO %.t VALUES (3, 'c')");
  Run("ALTER TABLE %.t ADD COLUMN extra INT");
  Run("INSERT INTO %.t VALUES (4, 'd', 8)");
  Runner run(*client, from);
  ASSERT_TRUE(h.WaitFor([](const auto& ev) { return ev.size() >= 3; }));
  auto ev = h.events();
  EXPECT_EQ(ev[0].columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(ev[1].rows[0], (util::Row{int32_t{3}, std::string("c")}));
  EXPECT_EQ(ev[2].columns, (std::vector<std::string>{"id", "name", "extra"}));
  EXPECT_EQ(ev[2].rows[0], (util::Row{int32_t{4}, std::string("d"), int32_t{8}}));
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(log_.Count("columns taken by position"), 1u) << log_.Text();
  EXPECT_EQ(log_.Count("the server lists 3 columns, the binlog 2"), 1u) << log_.Text();
  EXPECT_EQ(log_.Count("table=" + T("t")), 1u) << log_.Text();
}

// An ALTER in a database the client does not care about, with no watch
// filter, leaves the stream alone even while it is behind.
TEST_F(SchemaTest, AlterInAnotherDatabaseIsHarmless) {
  ScratchDb other(admin_);
  Run("SET GLOBAL binlog_row_metadata = NO_LOG");
  Run("CREATE TABLE %.t (id INT)");
  Exec(admin_.get(), "CREATE TABLE " + other.name() + ".x (id INT)");
  RecordingHandler h;
  auto client = NewClient(h);
  ASSERT_TRUE(client);
  BinlogPosition from = Now(*client);
  Runner run(*client, from);
  h.Hold();
  Run("INSERT INTO %.t VALUES (1)");
  ASSERT_TRUE(h.WaitEntered(1));
  Exec(admin_.get(), "ALTER TABLE " + other.name() + ".x ADD COLUMN y INT FIRST");
  Run("INSERT INTO %.t VALUES (2)");
  Run("ALTER TABLE %.t ADD COLUMN z INT");
  Run("INSERT INTO %.t VALUES (3, 4)");
  h.Release();
  ASSERT_TRUE(h.WaitFor([&](const auto& ev) { return ev.size() >= 3; }));
  auto ev = h.events();
  EXPECT_EQ(ev[1].table, T("t"));
  EXPECT_EQ(ev[1].columns, (std::vector<std::string>{"id"}));
  EXPECT_EQ(ev[1].rows[0], (util::Row{int32_t{2}}));
  EXPECT_EQ(ev[2].columns, (std::vector<std::string>{"id", "z"}));
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(log_.Count("columns taken by position"), 0u) << log_.Text();
}

// Text columns in GBK, Big5 and latin1, written over connections in the same
// character set, arrive as UTF-8 (CHAR/VARCHAR); TEXT stays bytes.
TEST_F(SchemaTest, TextInOtherCharacterSetsArrivesAsUtf8) {
  struct CharsetCase {
    std::string charset;
    std::string raw;   // the text in that set
    std::string utf8;  // the same text in UTF-8
  };
  std::vector<CharsetCase> cases = {
      {"gbk", "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C"},
      {"big5", "\xA7\x41\xA6\x6E", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"latin1", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
  };
  for (std::string metadata : {"NO_LOG", "FULL"}) {
    Run("SET GLOBAL binlog_row_metadata = " + metadata);
    for (const CharsetCase& c : cases) {
      SCOPED_TRACE(c.charset + ", binlog_row_metadata=" + metadata);
      Run("DROP TABLE IF EXISTS %.t");
      Run("CREATE TABLE %.t (id INT, c CHAR(10), v VARCHAR(20), x TEXT, b VARBINARY(10)) DEFAULT CHARSET=" +
          c.charset);
      RecordingHandler h;
      auto client = NewClient(h);
      ASSERT_TRUE(client);
      Runner run(*client, Now(*client));
      Run("SET NAMES " + c.charset);
      Run("INSERT INTO %.t VALUES (1, '" + c.raw + "', '" + c.raw + "', '" + c.raw + "', 'ab')");
      Run("SET NAMES utf8mb4");
      ASSERT_TRUE(h.WaitFor([](const auto& ev) { return !ev.empty(); }));
      auto ev = h.events();
      EXPECT_EQ(ev[0].rows[0], (util::Row{int32_t{1}, c.utf8, c.utf8, util::Bytes{c.raw}, std::string("ab")}));
      EXPECT_TRUE(run.Stop());
    }
  }
}

// Statement-format writes (binlog_format left ROW) reach the binlog as
// statements: one error per table, a check at each connect, and the stream
// goes on.
TEST_F(SchemaTest, StatementFormatWritesAreReported) {
  Run("SET GLOBAL binlog_row_metadata = NO_LOG");
  Run("CREATE TABLE %.t (id INT)");
  RecordingHandler h;
  auto client = NewClient(h);
  ASSERT_TRUE(client);
  BinlogPosition from = Now(*client);
  Run("SET GLOBAL binlog_format = 'MIXED'");
  Runner run(*client, from);
  for (int i = 0; i < 200 && log_.Count("binlog_format is not ROW") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto c = mysql::Link::Open(AdminOptions(srv_));  // a session with the new format
  ASSERT_TRUE(c) << c.error().message();
  for (int i = 0; i < 3; ++i) Exec(c->get(), "INSERT INTO " + T("t") + " VALUES (" + std::to_string(i) + ")");
  Run("SET GLOBAL binlog_format = 'ROW'");
  auto d = mysql::Link::Open(AdminOptions(srv_));
  ASSERT_TRUE(d) << d.error().message();
  Exec(d->get(), "INSERT INTO " + T("t") + " VALUES (9)");
  ASSERT_TRUE(h.WaitFor([](const auto& ev) { return !ev.empty(); }));
  EXPECT_EQ(h.events()[0].rows[0], (util::Row{int32_t{9}}));
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(log_.Count("statement-format change to " + T("t") + " is not sent: set binlog_format=ROW"), 1u)
      << log_.Text();
  EXPECT_EQ(log_.Count("binlog_format is not ROW"), 1u) << log_.Text();
  EXPECT_EQ(log_.Count("binlog_format=MIXED"), 1u) << log_.Text();
}

}  // namespace
}  // namespace binlog::testing
