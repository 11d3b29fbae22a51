// Whether a new primary can serve the stream by GTID, and the refusals that
// name both sides when it cannot: one table over the situations a failover
// leaves (caught up, behind, diverged, purged, new domains, MySQL sets, no
// GTIDs), and one over the servers' own dump errors.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/binlog/failover.h"

namespace binlog {
namespace {

// The MySQL rows depend on how these two sort: kUuidB comes before kUuidA as text. The row where
// purged transactions were never had gives the set as A then B, and the refusal it expects writes
// B's intervals first, so new values must keep that order.
constexpr std::string_view kUuidA = "3e11fa47-71ca-11e1-9e33-c80aa9429562";
constexpr std::string_view kUuidB = "2174b383-5441-11e8-b90a-c80aa9429562";

// EXPECT rather than ASSERT, since gtest's fatal checks cannot be used in a function that returns
// a value. A text that does not parse fails the test, and the caller goes on with a default
// GtidPosition, the same value the table uses for "no position known". An empty text is different:
// it must parse, and gives a known position with nothing in it.
GtidPosition Pos(std::string_view flavor, std::string_view text) {
  auto p = GtidPosition::Parse(flavor, text);
  EXPECT_TRUE(p) << text;
  return p ? *p : GtidPosition();
}

// What a MariaDB server has: gtid_binlog_state, and the position at the
// start of its oldest binlog (empty: not read).
ServerGtids Maria(std::string_view state, std::string_view oldest = "") {
  ServerGtids g;
  g.enabled = true;
  g.strict = true;
  // The state may list several servers within one domain, as in 0-1-400,0-2-900. That is what lets
  // a refusal name the server's last transaction from the old primary as well as its newest one.
  auto s = ParseMariaGtids(state);
  EXPECT_TRUE(s) << state;
  if (s) g.binlog_state = *s;
  // gtid_binlog_pos: the highest sequence of each domain.
  MariaPosition pos;
  // For 0-1-400,0-2-900 the first entry is taken because domain 0 is still empty, and the second
  // replaces it because 900 is above 400, leaving 0-2-900. With the entries the other way round,
  // 400 would not replace 900, so the order within the state does not matter.
  for (const MariaGtid& x : g.binlog_state) {
    const MariaGtid* have = pos.Find(x.domain);
    if (!have || x.seq > have->seq) pos.Update(x);
  }
  g.binlog_pos = GtidPosition(pos);
  // Left at its default when no oldest position is given. The rows that omit it and can still be
  // served show that an unread start of the binlogs is no reason to refuse.
  if (!oldest.empty()) g.purged = Pos("mariadb", oldest);
  return g;
}

// Only mode "ON" counts as having GTIDs. With another mode both sets are ignored and the positions
// stay at their defaults, while the mode itself is kept because the refusal quotes it ("gtid_mode
// OFF").
ServerGtids Mysql(std::string_view executed, std::string_view purged, std::string_view mode = "ON") {
  ServerGtids g;
  g.mode = mode;
  g.enabled = mode == "ON";
  if (g.enabled) {
    g.binlog_pos = Pos("mysql", executed);
    g.purged = Pos("mysql", purged);
  }
  return g;
}

TEST(FailoverTest, WhetherTheNewPrimaryCanServe) {
  // The old primary is always server_id 1 and the new one server_id 2. In a MariaDB GTID, written
  // domain-server-sequence, the middle number therefore tells whether a transaction was written
  // before or after the promotion.
  const ServerIdentity old_maria{1, "", "mariadb"}, new_maria{2, "", "mariadb"};
  const ServerIdentity old_mysql{1, std::string(kUuidA), "mysql"}, new_mysql{2, std::string(kUuidB), "mysql"};
  const std::string a(kUuidA), b(kUuidB);
  struct Case {
    std::string name;
    GtidPosition ours;
    ServerIdentity from, to;
    ServerGtids theirs;
    std::optional<GtidRefusal> refusal;  // none: it can serve
    std::vector<std::string> texts;      // parts of the refusal
  };
  // We are at 0-1-500 in most MariaDB rows. A state of 0-1-400 is behind: 500 is missing and
  // nothing follows. 0-1-400,0-2-900 has diverged: 500 is missing, yet server 2 wrote past it.
  // 0-2-501 alone is behind again although 501 is above 500, since nothing from server 1 suggests
  // a server that does not log what it replicates. An oldest binlog starting after 0-1-620 is
  // purged, but one starting after 0-1-500 still holds all we need. For MySQL the sets are
  // subtracted: 1-50 less 1-45 leaves 46-50.
  const std::vector<Case> cases = {
      {"caught up, nothing written since", Pos("mariadb", "0-1-500"), old_maria, new_maria, Maria("0-1-500"), {}, {}},
      {"caught up, written since", Pos("mariadb", "0-1-500"), old_maria, new_maria,
       Maria("0-1-500,0-2-900", "0-1-100"), {}, {}},
      {"ahead of us: sends the rest", Pos("mariadb", "0-1-500"), old_maria, new_maria, Maria("0-1-700"), {}, {}},
      {"a new domain after the promotion", Pos("mariadb", "0-1-500"), old_maria, new_maria,
       Maria("0-1-500,1-2-30", "0-1-1"), {}, {}},
      {"two domains, both there", Pos("mariadb", "0-1-500,1-1-20"), old_maria, new_maria,
       Maria("0-1-500,1-1-25,0-2-501"), {}, {}},
      {"empty position, empty server", Pos("mariadb", ""), old_maria, new_maria, Maria(""), {}, {}},
      {"behind, nothing written since", Pos("mariadb", "0-1-500"), old_maria, new_maria, Maria("0-1-400"),
       GtidRefusal::kBehind,
       {"the primary changed from server_id 1 (mariadb) to server_id 2 (mariadb), and replicate cannot follow it",
        "never had the last transactions delivered", "domain 0: it lacks 0-1-500",
        "its last from server_id 1 is 0-1-400", "promoted before it had caught up",
        "replicate is at GTID position 0-1-500",
        "the server's gtid_binlog_pos is 0-1-400", "restore the old primary",
        "start once with -from-current and then run replicate -resync all"}},
      {"behind in a second domain", Pos("mariadb", "0-1-500,1-1-20"), old_maria, new_maria,
       Maria("0-1-500,1-1-10"), GtidRefusal::kBehind, {"domain 1: it lacks 1-1-20"}},
      {"promoted behind and written to since", Pos("mariadb", "0-1-500"), old_maria, new_maria,
       Maria("0-1-400,0-2-900"), GtidRefusal::kDiverged,
       {"has diverged", "domain 0: it lacks 0-1-500 (its last from server_id 1 is 0-1-400) but has 0-2-900",
        "gtid_binlog_pos is 0-2-900"}},
      {"no log_slave_updates, written to since", Pos("mariadb", "0-1-500"), old_maria, new_maria,
       Maria("0-2-501"), GtidRefusal::kBehind,
       {"never had the last transactions delivered",
        "domain 0: it lacks 0-1-500 (its binlog has nothing from server_id 1, only 0-2-501)",
        "it does not log what it replicates (log_slave_updates=OFF)"}},
      {"no log_slave_updates, nothing written", Pos("mariadb", "0-1-500"), old_maria, new_maria, Maria(""),
       GtidRefusal::kBehind,
       {"(its binlog has nothing from server_id 1)", "log_slave_updates=OFF", "gtid_binlog_pos is empty"}},
      {"purged beyond us", Pos("mariadb", "0-1-500"), old_maria, new_maria, Maria("0-1-900", "0-1-620"),
       GtidRefusal::kPurged,
       {"binlogs no longer hold the transactions after the GTID position",
        "domain 0: its oldest binlog starts after 0-1-620, beyond 0-1-500"}},
      {"purged at us exactly", Pos("mariadb", "0-1-500"), old_maria, new_maria, Maria("0-1-900", "0-1-500"), {}, {}},
      {"a domain we never had, partly purged", Pos("mariadb", "0-1-500"), old_maria, new_maria,
       Maria("0-1-500,3-2-9", "0-1-400,3-2-4"), GtidRefusal::kPurged,
       {"domain 3: its oldest binlog starts after 3-2-4, and replicate never had that domain"}},
      {"no position known", GtidPosition(), old_maria, new_maria, Maria("0-1-500"), GtidRefusal::kNoGtids,
       {"no GTID position is known", "replicate is at GTID position unknown"}},
      {"MariaDB position, MySQL server", Pos("mariadb", "0-1-500"), old_maria, new_mysql,
       Mysql(a + ":1-5", ""), GtidRefusal::kOtherFlavor, {"mariadb position, mysql server", "gtid_executed"}},
      {"MySQL caught up", Pos("mysql", a + ":1-50"), old_mysql, new_mysql,
       Mysql(a + ":1-50," + b + ":1-7", a + ":1-10"), {}, {}},
      {"MySQL behind", Pos("mysql", a + ":1-50"), old_mysql, new_mysql, Mysql(a + ":1-45", ""),
       GtidRefusal::kBehind,
       {"it lacks " + a + ":46-50", "log_replica_updates=OFF",
        "to server_id 2, server_uuid " + b + " (mysql)", "the server's gtid_executed is " + a + ":1-45"}},
      {"MySQL purged what we never had", Pos("mysql", a + ":1-50"), old_mysql, new_mysql,
       Mysql(a + ":1-60," + b + ":1-9", a + ":1-40," + b + ":1-3"), GtidRefusal::kPurged,
       {"its gtid_purged " + b + ":1-3," + a + ":1-40 holds " + b + ":1-3, which replicate never had"}},
      {"MySQL without GTIDs", Pos("mysql", a + ":1-50"), old_mysql, new_mysql, Mysql("", "", "OFF"),
       GtidRefusal::kNoGtids, {"the server has no GTIDs: gtid_mode OFF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The holder, the last member, is left out here, so the refusals speak of "replicate" itself.
    // TheHolderIsNamed covers the other wording.
    const FailoverSides sides{c.ours, c.from, c.to, c.theirs};
    util::Status st = CheckGtidResume(sides);
    if (!c.refusal) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    // Fatal, because the lines below read the error, which exists only on failure. It ends the
    // whole test, so the rows after a failing one do not run.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(util::ErrorKind::kRefused));
    const std::string& text = st.error().message();
    // Every refusal names both servers, both positions and the ways on.
    for (const std::string& part : {"the primary changed from " + Describe(c.from) + " to " + Describe(c.to),
                                    std::string("replicate is at GTID position "), std::string(", the server's "),
                                    std::string(": restore the old primary and point replicate at it, or start once "
                                                "with -from-current and then run replicate -resync all")}) {
      // The parts about the positions stop short on purpose: our position differs by row, and so
      // does the server's variable, gtid_binlog_pos for MariaDB and gtid_executed for MySQL.
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    for (const std::string& part : c.texts) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST(FailoverTest, ServerDumpErrorsBecomeRefusals) {
  const ServerIdentity from{1, "", "mariadb"}, to{2, "", "mariadb"};
  const GtidPosition ours = Pos("mariadb", "0-1-500");
  // At 0-1-900 this server looks able to serve 0-1-500, like the row that is ahead of us in the
  // table above. The refusals below thus come from the server's error text and not from comparing
  // positions.
  const ServerGtids theirs = Maria("0-1-900");
  struct Case {
    std::string server_text;
    std::optional<GtidRefusal> refusal;
  };
  // The second and third texts begin alike, and only the continuation about higher sequence
  // numbers turns behind into diverged, so the longer form has to be recognised first or apart.
  // MySQL's wordings are classified too, although both sides here are MariaDB. The last two texts
  // do not concern GTIDs and must give no refusal.
  const std::vector<Case> cases = {
      {"Could not find GTID state requested by slave in any binlog files. Probably the slave state is too old and "
       "required binlog files have been purged.",
       GtidRefusal::kPurged},
      {"Error: connecting slave requested to start from GTID 0-1-500, which is not in the master's binlog",
       GtidRefusal::kBehind},
      {"Error: connecting slave requested to start from GTID 0-1-500, which is not in the master's binlog. Since the "
       "master's binlog contains GTIDs with higher sequence numbers, it probably means that the slave has diverged "
       "due to executing extra erroneous transactions",
       GtidRefusal::kDiverged},
      {"The binlog on the master is missing the GTID 0-1-500 requested by the slave (even though both a prior and a "
       "subsequent sequence number does exist), and GTID strict mode is enabled",
       GtidRefusal::kDiverged},
      {"Cannot replicate because the source purged required binary logs. Replicate the missing transactions from "
       "elsewhere, or provision a new replica from backup.",
       GtidRefusal::kPurged},
      {"Slave has more GTIDs than the master has, using the master's SERVER_UUID.", GtidRefusal::kBehind},
      {"Could not find first log file name in binary log index file", std::nullopt},
      {"A slave with the same server_uuid/server_id as this slave has connected to the master", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_text);
    const FailoverSides sides{ours, from, to, theirs};
    auto e = GtidDumpRefusal(sides, c.server_text);
    // Both must be present or both absent. This makes it valid to read c.refusal once e is known
    // to hold an error.
    ASSERT_EQ(e.has_value(), c.refusal.has_value());
    if (!e) continue;
    EXPECT_TRUE(e->Is(util::ErrorKind::kRefused));
    // The whole message is compared, so the server's own words must appear unaltered as the detail
    // of the usual refusal.
    EXPECT_EQ(e->message(), RefusalText(sides, *c.refusal, "the server said: " + c.server_text));
  }
}

// What a connect reads of the server: identity and GTIDs from the global
// variables, for each kind of server; GTIDs that cannot be read leave the
// GTIDs off (following by position goes on), a server_id that cannot stops.
TEST(FailoverTest, ServerVariablesOfEachKind) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  const std::string a(kUuidA);
  struct Case {
    std::string name;
    Vars vars;
    std::string identity;  // Describe(); "" for a refused reading
    bool enabled;
    std::string binlog_pos;
    std::string unreadable;  // a part of it
  };
  // The first row gives its position as 1-2-7,0-1-500 and expects it ordered by domain; its
  // server_uuid must not show up in a MariaDB identity. In the tagged and the damaged rows one
  // unreadable value turns everything off: the damaged row's gtid_binlog_pos of 0-1-5 is well
  // formed, yet the expected position is empty.
  const std::vector<Case> cases = {
      {"MariaDB",
       {{"server_id", "2"}, {"version", "10.11.19-MariaDB-log"}, {"gtid_binlog_pos", "1-2-7,0-1-500"},
        {"gtid_binlog_state", "0-1-500,0-2-400,1-2-7"}, {"gtid_strict_mode", "ON"}, {"server_uuid", "ignored"}},
       "server_id 2 (mariadb)", true, "0-1-500,1-2-7", ""},
      {"MySQL with GTIDs",
       {{"server_id", "3"}, {"version", "8.0.36"}, {"server_uuid", a}, {"gtid_mode", "ON"},
        {"gtid_executed", a + ":1-50"}, {"gtid_purged", a + ":1-10"}},
       "server_id 3, server_uuid " + a + " (mysql)", true, a + ":1-50", ""},
      {"MySQL without GTIDs", {{"server_id", "3"}, {"version", "5.7.44-log"}, {"server_uuid", a}, {"gtid_mode", "OFF"}},
       "server_id 3, server_uuid " + a + " (mysql)", false, "", ""},
      {"MySQL with tagged GTIDs",
       {{"server_id", "3"}, {"version", "8.4.0"}, {"server_uuid", a}, {"gtid_mode", "ON"},
        {"gtid_executed", a + ":1-50:app:1-3"}, {"gtid_purged", ""}},
       "server_id 3, server_uuid " + a + " (mysql)", false, "", "gtid_executed: GTID set"},
      {"MariaDB with a damaged binlog state",
       {{"server_id", "2"}, {"version", "10.11.19-MariaDB"}, {"gtid_binlog_pos", "0-1-5"}, {"gtid_binlog_state", "x"}},
       "server_id 2 (mariadb)", false, "", "gtid_binlog_state: \"x\" is not a MariaDB GTID"},
      {"no server_id", {{"version", "10.11.19-MariaDB"}}, "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ServerVariablesFrom(c.vars);
    // Without a server_id there is no identity to go on with, so the reading itself fails and the
    // message has to name the variable.
    if (c.identity.empty()) {
      ASSERT_FALSE(v);
      EXPECT_NE(v.error().message().find("server_id"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(Describe(v->identity), c.identity);
    EXPECT_EQ(v->gtids.enabled, c.enabled);
    EXPECT_EQ(v->gtids.binlog_pos.ToString(), c.binlog_pos);
    // The empty case needs its own check: searching for an empty string succeeds in any text, so
    // an unexpected complaint would pass unnoticed.
    if (c.unreadable.empty()) {
      EXPECT_EQ(v->gtids.unreadable, "");
    } else {
      EXPECT_NE(v->gtids.unreadable.find(c.unreadable), std::string::npos) << v->gtids.unreadable;
    }
  }
}

TEST(FailoverTest, TheHolderIsNamed) {
  const ServerIdentity from{1, "", "mariadb"}, to{2, "", "mariadb"};
  const GtidPosition ours = Pos("mariadb", "0-1-500");
  const ServerGtids theirs = Maria("0-1-400");
  // The server is behind (400 against 500) merely to get a refusal. The holder then takes the
  // place of "replicate" as the subject of the position clause, and the punctuation on both sides
  // of the expected text pins where that clause begins and ends.
  const FailoverSides sides{ours, from, to, theirs, "the checkpoint in /var/lib/forumsync/bbs"};
  util::Status st = CheckGtidResume(sides);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("; the checkpoint in /var/lib/forumsync/bbs is at GTID position 0-1-500, "),
            std::string::npos)
      << st.error().message();
  EXPECT_EQ(GtidRefusalName(GtidRefusal::kDiverged), "diverged");
}

}  // namespace
}  // namespace binlog
