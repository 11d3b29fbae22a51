// Checks of a deployment before replicate streams: the forum server's binary
// log settings, the account's privileges, the replica id, the forum's tables
// and the site service. `replicate -check` prints every one; each start of
// replicate runs those whose failure would lose changes without a word.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/binlog/server_facts.h"
#include "lib/forumkit/handler.h"
#include "lib/site/site_url.h"
#include "lib/util/error.h"
#include "node/config/settings.h"

namespace preflight {

enum class Level { kOk, kWarn, kFail };

// "ok", "warn" or "fail".
const char* LevelName(Level level);

// The outcome of one check.
struct CheckResult {
  Level level = Level::kOk;
  std::string name;   // "log_bin", "binlog_row_image", ...
  std::string found;  // what the check found ("ON", "MINIMAL", a missing table)
  std::string fix;    // on failure (and on some warnings): what to change; else empty
};

// One line: level and name in columns, then what was found and, when there
// is one, ": " and the fix.
std::string FormatLine(const CheckResult& r);

// A privilege replicate needs and the account lacks.
struct MissingPrivilege {
  std::string name;   // "REPLICATION SLAVE", "SELECT on forum"
  std::string grant;  // the GRANT that adds it, without " TO <account>"
};

// What the account whose SHOW GRANTS lines are `grants` lacks of REPLICATION
// SLAVE, REPLICATION CLIENT (or BINLOG MONITOR) on *.* and SELECT on
// database `db` (or on *.*), in that order. ALL PRIVILEGES covers all on its
// level; column privileges and roles count for nothing.
std::vector<MissingPrivilege> MissingPrivileges(const std::vector<std::string>& grants, const std::string& db);

// What the checks of GTIDs (whether a failover can be followed safely) go by.
struct GtidFacts {
  binlog::ServerVariables server;
  // Whether the server replicates from another (SHOW REPLICA STATUS has a
  // row); nullopt when that cannot be read, with `replica_unknown` saying why.
  std::optional<bool> is_replica;
  std::string replica_unknown;
  std::string log_replica_updates;  // log_slave_updates (log_replica_updates on MySQL): "ON", "OFF"
};

// The lines of the GTID checks, in order: MariaDB's gtid_strict_mode (warn
// when OFF) or MySQL's gtid_mode (warn unless ON); log_slave_updates (warn
// when OFF on a server that is itself a replica); on MariaDB gtid_domains
// (warn when several are in use: each is followed separately).
std::vector<CheckResult> GtidChecks(const GtidFacts& facts);

// A warning line per table or key of the file that no setting reads; then
// every check against the server and database of `s`, for the tables the
// layout of [forum] type reads, the GTID checks last (GtidChecks); then, where configured, whether a start
// could take [replicate] state_dir (make it, lock it; nothing is made here)
// and resume from its checkpoint (this server's, readable, its binlog still
// there; one line per problem, read without disturbing a running
// replicate), and listen on [monitor] listen; then the site service at `site_url` (a
// signed heartbeat; a warning when there is none). When the server cannot
// be reached the server checks are one failed line.
std::vector<CheckResult> RunAll(const config::ReplicateSettings& s, const std::optional<site::SiteUrl>& site_url);

// The checks whose failure would lose changes without a word (binary log on,
// format ROW, row image FULL, every watched table with every column read, no
// other replica with our server_id; an unreachable server too), run at each
// start of replicate for the tables in `watched`. Fails (kRefused) with the
// first failed check's text: "refusing to start: <name> <found>: <fix>".
util::Status CheckBeforeStart(const config::ReplicateSettings& s, const std::vector<forumkit::WatchedTable>& watched);

}  // namespace preflight
