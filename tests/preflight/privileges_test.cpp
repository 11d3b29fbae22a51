// Reading SHOW GRANTS: which of the privileges replicate needs an account
// lacks, for the grant lines MariaDB and MySQL print.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/preflight/preflight.h"

namespace {

TEST(MissingPrivilegesTest, GrantLinesOfMariaDbAndMySql) {
  // The names as MissingPrivileges reports them. Results are compared as whole lists, so the order
  // slave, client, select counts too.
  const std::string slave = "REPLICATION SLAVE";
  const std::string client = "REPLICATION CLIENT (BINLOG MONITOR on MariaDB 10.5+)";
  const std::string select = "SELECT on forum";
  struct Case {
    const char* name;
    std::vector<std::string> grants;
    std::vector<std::string> missing;
  };
  // USAGE stands for no privilege at all, so such a line leaves all three missing. The replication
  // privileges count only when granted on *.*: ALL on the forum's database supplies SELECT and
  // nothing more. A column list, even on *.*, does not count as SELECT on the database.
  const std::vector<Case> cases = {
      {"nothing", {"GRANT USAGE ON *.* TO `u`@`%`"}, {slave, client, select}},
      {"all on *.*", {"GRANT ALL PRIVILEGES ON *.* TO `u`@`127.0.0.1` WITH GRANT OPTION"}, {}},
      {"MariaDB 10.5+ names",
       {"GRANT SELECT, REPLICATION SLAVE, BINLOG MONITOR ON *.* TO `u`@`%` IDENTIFIED BY PASSWORD '*AB'"}, {}},
      {"MySQL names, SELECT on the database",
       {"GRANT REPLICATION SLAVE, REPLICATION CLIENT ON *.* TO `u`@`%`", "GRANT SELECT ON `forum`.* TO `u`@`%`"},
       {}},
      {"all on the database covers only SELECT",
       {"GRANT USAGE ON *.* TO 'u'@'%'", "GRANT ALL PRIVILEGES ON `forum`.* TO 'u'@'%'"}, {slave, client}},
      {"an escaped underscore in the database name",
       {"GRANT REPLICATION SLAVE, REPLICATION CLIENT ON *.* TO `u`@`%`", "GRANT SELECT ON `for\\_um`.* TO `u`@`%`"},
       {}},
      {"SELECT on another database", {"GRANT REPLICATION SLAVE, BINLOG MONITOR ON *.* TO `u`@`%`",
                                      "GRANT SELECT ON `forum2`.* TO `u`@`%`"},
       {select}},
      {"column and table privileges are not the database",
       {"GRANT REPLICATION SLAVE, BINLOG MONITOR ON *.* TO `u`@`%`",
        "GRANT SELECT (uid, username) ON `forum`.`pw_members` TO `u`@`%`",
        "GRANT SELECT ON `forum`.`pw_threads` TO `u`@`%`"},
       {select}},
      {"a role is not followed", {"GRANT `replicator` TO `u`@`%`", "GRANT USAGE ON *.* TO `u`@`%`"},
       {slave, client, select}},
      {"SELECT with column list on *.*", {"GRANT SELECT (a), REPLICATION SLAVE ON *.* TO `u`@`%`"},
       {client, select}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name selects the database: one containing "underscore" is checked against for_um,
    // the others against forum. Renaming a case can therefore change what it tests. In the grant
    // line the underscore has a backslash, because a bare one is a wildcard in database grants.
    const bool underscore = std::string(c.name).find("underscore") != std::string::npos;
    const auto missing = preflight::MissingPrivileges(c.grants, underscore ? "for_um" : "forum");
    std::vector<std::string> names;
    for (const auto& m : missing) names.push_back(m.name);
    EXPECT_EQ(names, c.missing);
  }
}

TEST(MissingPrivilegesTest, EachMissingOneComesWithItsGrant) {
  const auto missing = preflight::MissingPrivileges({"GRANT USAGE ON *.* TO `u`@`%`"}, "forum");
  // ASSERT, because the indexing below would be out of bounds on a shorter list.
  ASSERT_EQ(missing.size(), 3u);
  // The statement stops before TO, as the function is given no account name.
  EXPECT_EQ(missing[0].grant, "GRANT REPLICATION SLAVE ON *.*");
  EXPECT_EQ(missing[1].grant, "GRANT REPLICATION CLIENT ON *.*");
  EXPECT_EQ(missing[2].grant, "GRANT SELECT ON `forum`.*");
}

TEST(FormatLineTest, LevelAndNameInColumns) {
  struct Case {
    preflight::CheckResult r;
    std::string line;
  };
  // The level is padded to 6 characters and the name to 20, so binlog_row_metadata, with 19, keeps
  // one space before its value. An empty last field leaves out the colon too: the log_bin line
  // ends at "ON".
  const std::vector<Case> cases = {
      {{preflight::Level::kOk, "log_bin", "ON", ""}, "ok    log_bin             ON"},
      {{preflight::Level::kFail, "binlog_row_image", "MINIMAL", "set binlog_row_image=FULL (SET GLOBAL and my.cnf)"},
       "fail  binlog_row_image    MINIMAL: set binlog_row_image=FULL (SET GLOBAL and my.cnf)"},
      {{preflight::Level::kWarn, "binlog_row_metadata", "NO_LOG", "set binlog_row_metadata=FULL"},
       "warn  binlog_row_metadata NO_LOG: set binlog_row_metadata=FULL"},
  };
  for (const Case& c : cases) EXPECT_EQ(preflight::FormatLine(c.r), c.line);
}

}  // namespace
