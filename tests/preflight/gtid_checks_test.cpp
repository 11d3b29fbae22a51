// The -check lines about following a failover by GTID, from the server's
// variables: strict mode or gtid_mode, log_slave_updates on a replica, and
// the GTID domains in use, for MariaDB and MySQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/preflight/preflight.h"

namespace {

// Hands preflight::GtidChecks facts filled in by hand and compares the printed lines word for
// word, so no server is needed. Maria and Mysql each build the facts of one kind of server; the
// test keeps them in a table, formats each result with FormatLine and compares the whole list.
// Order, number and spacing of the lines therefore count as much as their wording.
preflight::GtidFacts Maria(bool strict, std::string pos, std::optional<bool> replica, std::string updates) {
  preflight::GtidFacts f;
  f.server.identity = {1, "", "mariadb"};
  f.server.gtids.enabled = true;
  f.server.gtids.strict = strict;
  // The empty text must parse as well: it is the position of a server that has written no
  // transaction yet. If parsing fails, the test is marked failed and the position keeps its
  // default.
  auto p = binlog::GtidPosition::Parse("mariadb", pos);
  EXPECT_TRUE(p);
  if (p) f.server.gtids.binlog_pos = *p;
  f.is_replica = replica;
  // This asks whether `replica` holds a value, not whether it is false. Only nullopt, a status
  // that could not be read, gets a reason, and the log_slave_updates line is expected to repeat
  // it.
  if (!replica) f.replica_unknown = "Access denied; you need the SLAVE MONITOR privilege";
  f.log_replica_updates = std::move(updates);
  return f;
}

preflight::GtidFacts Mysql(std::string mode, bool replica, std::string updates) {
  preflight::GtidFacts f;
  f.server.identity = {1, "3e11fa47-71ca-11e1-9e33-c80aa9429562", "mysql"};
  f.server.gtids.mode = mode;
  // Only exactly "ON" counts, so OFF_PERMISSIVE gives facts with GTIDs off while the mode text
  // stays there for the warning to show.
  f.server.gtids.enabled = mode == "ON";
  f.is_replica = replica;
  f.log_replica_updates = std::move(updates);
  return f;
}

TEST(GtidChecksTest, LinesForEachServer) {
  preflight::GtidFacts tagged = Mysql("ON", false, "ON");
  // The mode stays ON here, yet with `unreadable` filled in the case expects one "gtid" warning in
  // place of the gtid_mode line.
  tagged.server.gtids.enabled = false;
  tagged.server.gtids.unreadable = "gtid_executed: GTID set \"a:t:1\": \"t\" is a GTID tag";
  struct Case {
    std::string name;
    preflight::GtidFacts facts;
    std::vector<std::string> lines;
  };
  // MariaDB cases expect three lines, MySQL cases two, since no domain line is expected there.
  // Domains are printed in order of their number, not as given: "1-2-7,0-1-500" comes out as
  // "0-1-500, 1-2-7".
  const std::vector<Case> cases = {
      {"MariaDB set for failover", Maria(true, "0-1-500", false, "ON"),
       {"ok    gtid_strict_mode    ON",
        "ok    log_slave_updates   ON (this server replicates from none; a replica that may be promoted needs ON)",
        "ok    gtid_domains        1 in use (0-1-500)"}},
      {"MariaDB without strict mode, no transaction yet", Maria(false, "", false, "OFF"),
       {"warn  gtid_strict_mode    OFF: set gtid_strict_mode=ON (SET GLOBAL and my.cnf) on the primary and every "
        "replica that may be promoted: without it a replica's GTIDs may go out of order, and a failover to another "
        "server behind the address cannot be followed safely",
        "ok    log_slave_updates   OFF (this server replicates from none; a replica that may be promoted needs ON)",
        "ok    gtid_domains        none in use yet"}},
      {"MariaDB replica without log_slave_updates, two domains", Maria(true, "1-2-7,0-1-500", true, "OFF"),
       {"ok    gtid_strict_mode    ON",
        "warn  log_slave_updates   OFF on a server that is itself a replica: set log_slave_updates=ON (my.cnf, then "
        "restart): its binlog lacks what it replicates, so once promoted it cannot serve the GTID position replicate "
        "stands at",
        "warn  gtid_domains        2 in use (0-1-500, 1-2-7): each domain is followed separately, by its last GTID; "
        "a new primary must hold the last of every one"}},
      {"MariaDB, replica status not readable", Maria(true, "0-1-5", std::nullopt, "ON"),
       {"ok    gtid_strict_mode    ON",
        "warn  log_slave_updates   ON; cannot tell whether this server replicates from another: Access denied; you "
        "need the SLAVE MONITOR privilege",
        "ok    gtid_domains        1 in use (0-1-5)"}},
      {"MySQL with GTIDs, a replica", Mysql("ON", true, "ON"),
       {"ok    gtid_mode           ON", "ok    log_replica_updates ON (this server is a replica)"}},
      {"MySQL without GTIDs", Mysql("OFF_PERMISSIVE", false, "ON"),
       {"warn  gtid_mode           OFF_PERMISSIVE: set gtid_mode=ON with enforce_gtid_consistency=ON (step by step "
        "on a running server) on the primary and its replicas: without GTIDs a failover to another server behind "
        "the address cannot be followed, only this server by position",
        "ok    log_replica_updates ON (this server replicates from none; a replica that may be promoted needs ON)"}},
      {"MySQL with tagged GTIDs", tagged,
       {"warn  gtid                cannot follow GTIDs: gtid_executed: GTID set \"a:t:1\": \"t\" is a GTID tag: a "
        "failover to another server behind the address cannot be followed; only this server, by position",
        "ok    log_replica_updates ON (this server replicates from none; a replica that may be promoted needs ON)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const preflight::CheckResult& r : preflight::GtidChecks(c.facts)) got.push_back(preflight::FormatLine(r));
    // Comparing whole lists also catches a line too many or two lines swapped, which a search for
    // single lines would miss.
    EXPECT_EQ(got, c.lines);
  }
}

}  // namespace
