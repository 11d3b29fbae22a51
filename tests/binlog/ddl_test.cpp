// The statements that change table layouts, as the binlog's query events
// carry them: what each form does to the layouts the stream follows, and
// the forms that must be declined (the layout then becomes unknown rather
// than guessed).
#include "lib/binlog/ddl.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace binlog {
namespace {

// A layout as one line: "name type [unsigned] [charset], ...; default CS"
// (charset only for text columns; "absent" for a table known not to exist).
std::string Describe(const LayoutPtr& l) {
  if (!l) return "unknown";
  if (!l->present) return "absent";
  const TableInfo& t = l->info;
  std::string out;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (!out.empty()) out += ", ";
    out += t.columns[i] + " " + t.data_types[i];
    if (t.unsigned_[i]) out += " unsigned";
    if (!t.charsets[i].empty()) out += " " + t.charsets[i];
  }
  if (!t.default_charset.empty()) out += "; default " + t.default_charset;
  return out;
}

// The layout of table `key` that Describe writes as `text`.
LayoutPtr Layout(const std::string& key, const std::string& text) {
  auto l = std::make_shared<KnownLayout>();
  const size_t dot = key.find('.');
  l->info.schema = key.substr(0, dot);
  l->info.name = key.substr(dot + 1);
  std::string columns = text;
  if (const size_t semi = text.find("; default "); semi != std::string::npos) {
    l->info.default_charset = text.substr(semi + 10);
    columns = text.substr(0, semi);
  }
  std::stringstream in(columns);
  for (std::string col; std::getline(in, col, ',');) {
    std::stringstream words(col);
    std::string name, type, word;
    words >> name >> type;
    bool is_unsigned = false;
    std::string charset;
    while (words >> word) {
      if (word == "unsigned") is_unsigned = true;
      else charset = word;
    }
    l->info.columns.push_back(name);
    l->info.data_types.push_back(type);
    l->info.unsigned_.push_back(is_unsigned);
    l->info.charsets.push_back(charset);
  }
  return l;
}

const char* const kT = "id int unsigned, name varchar gbk, note text gbk; default gbk";
const char* const kU = "a bigint, b varchar utf8mb4; default utf8mb4";

// Each statement against db.t (kT) and db.u (kU), the tables followed being
// db.t, db.u and db.v: the layouts of the tables it changes afterwards
// ("unknown", "absent" or Describe's line). Tables not listed must keep
// their layout.
struct Case {
  const char* statement;
  std::map<std::string, std::string> want;
  bool escapes = true;
};

std::vector<Case> Cases() {
  return {
      // ADD COLUMN: at the end, FIRST, AFTER; the table's default set for text.
      {"ALTER TABLE t ADD COLUMN mid INT AFTER id",
       {{"db.t", "id int unsigned, mid int, name varchar gbk, note text gbk; default gbk"}}},
      {"alter table `db`.`t` add mid smallint(5) unsigned zerofill first",
       {{"db.t", "mid smallint unsigned, id int unsigned, name varchar gbk, note text gbk; default gbk"}}},
      {"ALTER TABLE t ADD c CHAR(2) NOT NULL DEFAULT 'x'",
       {{"db.t", "id int unsigned, name varchar gbk, note text gbk, c char gbk; default gbk"}}},
      {"ALTER TABLE t ADD (a INT, b VARCHAR(3) CHARACTER SET latin1)",
       {{"db.t", "id int unsigned, name varchar gbk, note text gbk, a int, b varchar latin1; default gbk"}}},
      {"ALTER TABLE t ADD COLUMN IF NOT EXISTS name INT", {}},
      {"ALTER TABLE t ADD COLUMN NAME INT", {{"db.t", "unknown"}}},  // names compare without case
      {"ALTER TABLE t ADD COLUMN x INT AFTER nope", {{"db.t", "unknown"}}},
      {"ALTER TABLE t ADD n NATIONAL VARCHAR(5), ADD s SERIAL, ADD j JSON, ADD e ENUM('a','b') COLLATE latin1_bin",
       {{"db.t", "id int unsigned, name varchar gbk, note text gbk, n varchar utf8mb3, s bigint unsigned, "
                 "j longtext utf8mb4, e enum latin1; default gbk"}}},
      {"ALTER TABLE t ADD d DOUBLE PRECISION, ADD i INTEGER, ADD b BOOLEAN, ADD v CHARACTER VARYING(4), ADD l LONG",
       {{"db.t", "id int unsigned, name varchar gbk, note text gbk, d double, i int, b tinyint, v varchar gbk, "
                 "l mediumtext gbk; default gbk"}}},
      // DROP COLUMN.
      {"ALTER TABLE t DROP COLUMN note", {{"db.t", "id int unsigned, name varchar gbk; default gbk"}}},
      {"ALTER TABLE t DROP note RESTRICT", {{"db.t", "id int unsigned, name varchar gbk; default gbk"}}},
      {"ALTER TABLE t DROP COLUMN IF EXISTS nope", {}},
      {"ALTER TABLE t DROP nope", {{"db.t", "unknown"}}},
      // MODIFY and CHANGE, in place, FIRST or AFTER; the default set unless given.
      {"ALTER TABLE t MODIFY name VARCHAR(30) FIRST",
       {{"db.t", "name varchar gbk, id int unsigned, note text gbk; default gbk"}}},
      {"ALTER TABLE t MODIFY COLUMN name VARCHAR(30) CHARACTER SET utf8mb4 AFTER note",
       {{"db.t", "id int unsigned, note text gbk, name varchar utf8mb4; default gbk"}}},
      {"ALTER TABLE t MODIFY id BIGINT", {{"db.t", "id bigint, name varchar gbk, note text gbk; default gbk"}}},
      {"ALTER TABLE t CHANGE name username VARCHAR(30) COLLATE latin1_bin",
       {{"db.t", "id int unsigned, username varchar latin1, note text gbk; default gbk"}}},
      {"ALTER TABLE t CHANGE COLUMN note note2 MEDIUMTEXT AFTER id",
       {{"db.t", "id int unsigned, note2 mediumtext gbk, name varchar gbk; default gbk"}}},
      {"ALTER TABLE t CHANGE name note INT", {{"db.t", "unknown"}}},
      {"ALTER TABLE t MODIFY nope INT", {{"db.t", "unknown"}}},
      {"ALTER TABLE t MODIFY IF EXISTS nope INT", {}},
      {"ALTER TABLE t RENAME COLUMN name TO username",
       {{"db.t", "id int unsigned, username varchar gbk, note text gbk; default gbk"}}},
      // Several clauses, some changing no column.
      {"ALTER TABLE t ADD COLUMN a INT AFTER id, DROP COLUMN note, ADD INDEX (a), ENGINE=InnoDB, ALGORITHM=INPLACE, "
       "LOCK=NONE",
       {{"db.t", "id int unsigned, a int, name varchar gbk; default gbk"}}},
      {"ALTER TABLE t ADD x VARCHAR(4) AFTER id, DROP COLUMN name, MODIFY note TEXT FIRST",
       {{"db.t", "note text gbk, id int unsigned, x varchar gbk; default gbk"}}},
      {"ALTER TABLE t ENGINE=MyISAM ROW_FORMAT=DYNAMIC COMMENT='add column x int'", {}},
      {"ALTER TABLE t ALTER COLUMN name SET DEFAULT 'x', ALTER name DROP DEFAULT", {}},
      {"ALTER TABLE t ADD INDEX idx (name), DROP PRIMARY KEY, ADD PRIMARY KEY (id), ADD CONSTRAINT c CHECK (id > 0)",
       {}},
      {"ALTER TABLE t RENAME INDEX a TO b, DROP FOREIGN KEY f, ADD UNIQUE KEY u (name(4))", {}},
      {"ALTER TABLE t PARTITION BY HASH(id) PARTITIONS 4", {}},
      {"ALTER TABLE t DISABLE KEYS", {}},
      {"ALTER ONLINE IGNORE TABLE IF EXISTS t WAIT 5 FORCE", {}},
      {"ALTER TABLE t", {}},
      // Character sets.
      {"ALTER TABLE t CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci",
       {{"db.t", "id int unsigned, name varchar utf8mb4, note text utf8mb4; default utf8mb4"}}},
      {"ALTER TABLE t DEFAULT CHARSET=latin1, ADD c CHAR(2)",
       {{"db.t", "id int unsigned, name varchar gbk, note text gbk, c char latin1; default latin1"}}},
      {"ALTER TABLE t ENGINE=InnoDB DEFAULT CHARACTER SET = utf8 COLLATE utf8_general_ci",
       {{"db.t", "id int unsigned, name varchar gbk, note text gbk; default utf8mb3"}}},
      // Renames.
      {"ALTER TABLE t ADD COLUMN x INT, RENAME TO u",
       {{"db.t", "absent"}, {"db.u", "id int unsigned, name varchar gbk, note text gbk, x int; default gbk"}}},
      {"ALTER TABLE t RENAME away", {{"db.t", "absent"}, {"db.away", kT}}},
      {"RENAME TABLE t TO away", {{"db.t", "absent"}, {"db.away", kT}}},
      {"RENAME TABLE t TO tmp, u TO t, tmp TO u", {{"db.t", "a bigint, b varchar utf8mb4; default utf8mb4"},
                                                  {"db.u", kT}}},
      {"RENAME TABLES IF EXISTS db.t WAIT 1 TO db2.t", {{"db.t", "absent"}, {"db2.t", kT}}},
      {"RENAME TABLE other.x TO v", {}},  // v stays unknown: nothing known to carry
      {"RENAME TABLE nope TO t", {{"db.t", "unknown"}}},
      // CREATE TABLE.
      {"CREATE TABLE v (a INT UNSIGNED NOT NULL AUTO_INCREMENT, `b``c` VARCHAR(4) DEFAULT 'x,y', PRIMARY KEY (a), "
       "KEY k (`b``c`), CONSTRAINT x FOREIGN KEY (a) REFERENCES u (a) ON DELETE SET NULL) ENGINE=InnoDB "
       "DEFAULT CHARSET=gbk",
       {{"db.v", "a int unsigned, b`c varchar gbk; default gbk"}}},
      {"CREATE TABLE v (a INT, b TEXT, PERIOD FOR p(a, a))", {{"db.v", "a int, b text ?"}}},
      {"CREATE TABLE IF NOT EXISTS t (a INT)", {}},
      {"CREATE TABLE IF NOT EXISTS v (a INT)", {}},  // it may be there already: stays unknown
      {"CREATE OR REPLACE TABLE t (a INT) COLLATE utf8mb4_bin", {{"db.t", "a int; default utf8mb4"}}},
      {"CREATE TABLE v LIKE t", {{"db.v", kT}}},
      {"CREATE TABLE v (LIKE u)", {{"db.v", kU}}},
      {"CREATE TABLE v LIKE other.x", {}},
      {"CREATE TABLE v (a INT) PARTITION BY RANGE (a) (PARTITION p0 VALUES LESS THAN (10), PARTITION p1 VALUES LESS "
       "THAN MAXVALUE)",
       {{"db.v", "a int"}}},
      {"CREATE OR REPLACE TABLE t AS SELECT 1 AS a", {{"db.t", "unknown"}}},
      {"CREATE TABLE u (a INT) SELECT 1 AS b", {{"db.u", "unknown"}}},
      {"CREATE TEMPORARY TABLE t (a INT)", {}},
      // DROP.
      {"DROP TABLE t", {{"db.t", "absent"}}},
      {"DROP TABLE IF EXISTS `t` /* generated by server */", {{"db.t", "absent"}}},
      {"DROP TABLE other.x, t, u CASCADE", {{"db.t", "absent"}, {"db.u", "absent"}}},
      {"DROP TEMPORARY TABLE IF EXISTS t", {}},
      {"DROP DATABASE db", {{"db.t", "absent"}, {"db.u", "absent"}}},
      {"DROP SCHEMA IF EXISTS other", {}},
      // Comments, quoting, executable comments, escapes.
      {"/* c */ ALTER /* c */ TABLE -- c\n t # c\n ADD COLUMN `we``ird` INT /* FIRST */ AFTER `id`",
       {{"db.t", "id int unsigned, we`ird int, name varchar gbk, note text gbk; default gbk"}}},
      {"/*!40000 ALTER TABLE t ADD COLUMN z INT FIRST */",
       {{"db.t", "z int, id int unsigned, name varchar gbk, note text gbk; default gbk"}}},
      {"ALTER TABLE t ADD x INT /*!50100 FIRST */", {{"db.t", "x int, id int unsigned, name varchar gbk, note text gbk; default gbk"}}},
      {"ALTER TABLE \"t\" ADD \"x\" INT COMMENT 'it''s AFTER id, \\' FIRST' FIRST",
       {{"db.t", "x int, id int unsigned, name varchar gbk, note text gbk; default gbk"}}},
      {"ALTER TABLE t ADD x INT COMMENT 'C:\\' FIRST",
       {{"db.t", "x int, id int unsigned, name varchar gbk, note text gbk; default gbk"}},
       false},
      // Not layout statements.
      {"INSERT INTO t VALUES (1)", {}},
      {"TRUNCATE TABLE t", {}},
      {"CREATE INDEX i ON t (name)", {}},
      {"DROP INDEX i ON t", {}},
      {"ALTER DATABASE db CHARACTER SET utf8", {}},
      {"CREATE DEFINER=`x`@`%` VIEW t AS SELECT 1", {}},
      {"", {}},
      // Declined: the tables named become unknown.
      {"ALTER TABLE t ADD SYSTEM VERSIONING", {{"db.t", "unknown"}}},
      {"ALTER TABLE t FROBNICATE", {{"db.t", "unknown"}}},
      {"ALTER TABLE t ADD COLUMN", {{"db.t", "unknown"}}},
      {"ALTER TABLE t ENGINE=InnoDB ADD COLUMN x INT", {{"db.t", "unknown"}}},
      {"ALTER TABLE t CONVERT TO CHARACTER SET DEFAULT", {{"db.t", "unknown"}}},
      {"RENAME TABLE t u", {{"db.t", "unknown"}}},
      {"DROP TABLE t LIKE", {{"db.t", "unknown"}}},
      // ... or, when no name can be read, every table followed.
      {"ALTER TABLE", {{"db.t", "unknown"}, {"db.u", "unknown"}}},
      {"ALTER TABLE (t) ADD x INT", {{"db.t", "unknown"}, {"db.u", "unknown"}}},
  };
}

TEST(DdlTest, StatementsChangeTheLayoutsTheyName) {
  const auto follow = [](std::string_view key) { return key == "db.t" || key == "db.u" || key == "db.v"; };
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.statement);
    LayoutMap layouts = {{"db.t", Layout("db.t", kT)}, {"db.u", Layout("db.u", kU)}};
    const LayoutMap before = layouts;
    const Ddl ddl = ParseDdl(c.statement, "db", c.escapes);
    if (ddl.kind == Ddl::kDeclined) {
      EXPECT_FALSE(ddl.reason.empty());
    }
    const std::vector<LayoutChange> changes = ApplyDdl(ddl, layouts, follow);
    std::map<std::string, std::string> got;
    for (const LayoutChange& ch : changes) {
      EXPECT_FALSE(got.contains(ch.table)) << ch.table << " reported twice";
      got[ch.table] = Describe(ch.layout);
      // What is reported is what the map now holds.
      auto it = layouts.find(ch.table);
      EXPECT_EQ(Describe(it == layouts.end() ? nullptr : it->second), got[ch.table]) << ch.table;
      if (!ch.layout) {
        EXPECT_FALSE(ch.why.empty()) << ch.table;
      }
      if (ch.layout && ch.layout->present) {
        // A layout carries its own table's name.
        EXPECT_EQ(ch.layout->info.schema + "." + ch.layout->info.name, ch.table);
      }
    }
    EXPECT_EQ(got, c.want);
    for (const auto& [key, layout] : before) {
      if (!got.contains(key)) {
        EXPECT_EQ(Describe(layouts[key]), Describe(layout)) << key;
      }
    }
  }
}

// A server with lower_case_table_names=1 keeps names in lower case, and so
// do the binlog's table maps, whatever the statements wrote.
TEST(DdlTest, LowerCaseTableNames) {
  struct Case {
    const char* statement;
    std::vector<std::string> tables;  // the steps' tables, in order
  };
  const Case cases[] = {
      {"ALTER TABLE PW_Members ADD x INT", {"forum.pw_members"}},
      {"ALTER TABLE `Other`.`T` ADD x INT", {"other.t"}},
      {"RENAME TABLE A TO B", {"forum.a"}},
      {"DROP DATABASE Forum2", {"forum2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const Ddl ddl = ParseDdl(c.statement, "Forum", true, true);
    ASSERT_EQ(ddl.kind, Ddl::kParsed);
    std::vector<std::string> tables;
    for (const DdlStep& s : ddl.steps) tables.push_back(s.table);
    EXPECT_EQ(tables, c.tables);
    if (ddl.steps[0].kind == DdlStep::kRename) {
      EXPECT_EQ(ddl.steps[0].other, "forum.b");
    }
  }
  // Column names keep their case (the server compares them without it).
  const Ddl ddl = ParseDdl("ALTER TABLE T ADD MiXed INT", "db", true, true);
  ASSERT_EQ(ddl.steps.size(), 1u);
  EXPECT_EQ(ddl.steps[0].ops[0].column.name, "MiXed");
}

// The same statement applied to a table the stream does not follow and
// knows nothing of changes nothing; a DROP of one it follows makes it known
// to be gone, and a CREATE known again.
TEST(DdlTest, TablesWithoutAKnownLayout) {
  const auto follow = [](std::string_view key) { return key == "db.t"; };
  struct Step {
    const char* statement;
    const char* want;  // db.t afterwards
  };
  const Step steps[] = {
      {"ALTER TABLE t ADD x INT", "unknown"},
      {"ALTER TABLE other ADD x INT", "unknown"},
      {"DROP TABLE IF EXISTS t", "absent"},
      {"ALTER TABLE t ADD x INT", "unknown"},  // it was there after all
      {"CREATE TABLE t (a INT, b VARCHAR(2) CHARSET latin1)", "a int, b varchar latin1"},
      {"RENAME TABLE t TO elsewhere", "absent"},
      {"RENAME TABLE elsewhere TO t", "a int, b varchar latin1"},
  };
  LayoutMap layouts;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.statement);
    ApplyDdl(ParseDdl(s.statement, "db"), layouts, follow);
    auto it = layouts.find("db.t");
    EXPECT_EQ(Describe(it == layouts.end() ? nullptr : it->second), s.want);
  }
  // A layout renamed to a name not followed is kept there, and only there.
  EXPECT_EQ(layouts.size(), 1u);
}

}  // namespace
}  // namespace binlog
