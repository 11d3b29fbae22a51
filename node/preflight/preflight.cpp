/*
 * Checks the database server, the local machine and the site service against the replicate
 * settings, and turns each finding into a CheckResult with a level, what was found and advice.
 * Connect opens one link with the replication account, and the server checks use it in turn
 * through a Server. RunAll goes on after a failed check so that one run shows the other problems
 * too, but skips the server's checks when Connect fails. CheckBeforeStart runs a shorter list,
 * stops at the first failure and lets warnings pass. MissingPrivileges and GtidChecks judge text
 * and facts handed to them, so they need no server.
 */
#include "node/preflight/preflight.h"

#include <fcntl.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "lib/binlog/client.h"
#include "lib/binlog/lookup_link.h"
#include "lib/binlog/schema.h"
#include "lib/mysql/link.h"
#include "lib/site/site_handler.h"
#include "lib/util/fd.h"
#include "lib/util/logger.h"
#include "node/config/db_init.h"
#include "node/durable/durable.h"
#include "node/durable/headroom.h"
#include "node/schema/history.h"
#include "node/status/http_server.h"

namespace preflight {
namespace {

using binlog::TextRow;

// Another replica's dump thread ends a moment after it was told to (the
// replicate just stopped), or, when that replicate was killed, once a write
// of the server to its dead link fails: the second write after the death,
// so on an idle stream within two of the replication heartbeats replicate
// asks for (10 s each). A server_id seen in use is looked at again for this
// long before it counts, so that a restart after a crash is not refused.
constexpr std::chrono::milliseconds kReplicaSettle{25000};
// Against a settle time of 25000 ms this allows at most about 125 further looks, fewer in practice
// because each look is a query of its own.
constexpr std::chrono::milliseconds kReplicaPoll{200};

constexpr int64_t kDay = 86400;

CheckResult Ok(std::string name, std::string found) { return {Level::kOk, std::move(name), std::move(found), {}}; }
// The advice may be left out here, unlike in Fail; FormatLine then ends the line after what was
// found.
CheckResult Warn(std::string name, std::string found, std::string fix = {}) {
  return {Level::kWarn, std::move(name), std::move(found), std::move(fix)};
}
CheckResult Fail(std::string name, std::string found, std::string fix) {
  return {Level::kFail, std::move(name), std::move(found), std::move(fix)};
}

// An open link to the forum server with the replication account.
struct Server {
  // Held by reference, so the settings given to Connect must outlive the Server.
  const config::ReplicateSettings& settings;
  // The checks share this one link and must run one after another on it; Gtids also reads the
  // error number of its last query.
  mysql::Link link;

  // The first field of the first row of `sql`; nullopt when there is none.
  util::Result<std::optional<std::string>> Scalar(std::string_view sql) {
    auto rows = binlog::Query(link.get(), sql);
    if (!rows) return util::Fail(rows.error());
    // No row, a row without fields and an SQL NULL in the first field all reach the caller as
    // nullopt; only a failed query is an error.
    if (rows->empty() || (*rows)[0].empty()) return std::optional<std::string>();
    return (*rows)[0][0];
  }

  // The global variables among `names` (SHOW GLOBAL VARIABLES: a variable
  // the server does not have is simply missing).
  util::Result<std::map<std::string, std::string>> Globals(std::initializer_list<std::string_view> names) {
    // The names go into the statement as they are, without escaping, so pass variable names from
    // the code only. For a and b the list becomes IN ('a', 'b'); the test for the open bracket
    // keeps a comma from coming first. An empty list would give IN (), which the server rejects.
    std::string sql = "SHOW GLOBAL VARIABLES WHERE Variable_name IN (";
    for (std::string_view n : names) {
      if (sql.back() != '(') sql += ", ";
      sql.append("'").append(n).append("'");
    }
    sql += ")";
    auto rows = binlog::Query(link.get(), sql);
    if (!rows) return util::Fail(rows.error());
    std::map<std::string, std::string> out;
    for (const TextRow& r : *rows) {
      // A NULL value is kept as an empty string, so that a name absent from the map still means
      // the server has no such variable.
      if (r.size() >= 2 && r[0]) out[*r[0]] = r[1].value_or("");
    }
    return out;
  }

  // The account as GRANT names it: 'user'@'host' as the server matched it.
  std::string Account() {
    // When the query fails, the configured user is named without a host, so the advice built from
    // it still reads as a grant.
    auto who = Scalar("SELECT CURRENT_USER()");
    std::string user = settings.db.server.user, host;
    if (who && *who) {
      // The last @ separates the host because a user name may itself contain one: a@b@% gives user
      // a@b and host %, written 'a@b'@'%'.
      const size_t at = (*who)->rfind('@');
      if (at != std::string::npos) user = (*who)->substr(0, at), host = (*who)->substr(at + 1);
    }
    return "'" + user + "'" + (host.empty() ? "" : "@'" + host + "'");
  }
};

// One global variable as a check: `want` (upper case) passes; else `failed`.
CheckResult Variable(Server& s, const std::string& name, std::string_view want, Level failed, std::string fix) {
  // The level in `failed` applies only to a value that was read and differs. An unreadable or
  // missing variable comes back as kFail whatever the caller passed, so callers that can live with
  // that adjust the result themselves.
  auto v = s.Globals({name});
  if (!v) return Fail(name, "cannot read: " + v.error().message(), "grant the account access to the server's variables");
  auto it = v->find(name);
  if (it == v->end()) return Fail(name, "not available on this server", std::move(fix));
  std::string value = it->second;
  // Compared and reported in upper case, so callers may match `found` against upper-case text. The
  // unsigned char parameter matters because toupper is undefined for negative values.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char ch) { return std::toupper(ch); });
  if (value == want) return Ok(name, value);
  return {failed, name, value, std::move(fix)};
}

CheckResult LogBin(Server& s) {
  // Selecting the variable gives 1 or 0 rather than the ON or OFF of SHOW VARIABLES, hence the
  // comparison with "1". A NULL or an absent row counts as off.
  auto v = s.Scalar("SELECT @@global.log_bin");
  if (!v) return Fail("log_bin", "cannot read: " + v.error().message(), "check the account");
  if (v->value_or("0") == "1") return Ok("log_bin", "ON");
  return Fail("log_bin", "OFF",
              "turn binary logging on: log_bin (with server_id) in the server's my.cnf, then restart the server");
}

CheckResult Format(Server& s) {
  return Variable(s, "binlog_format", "ROW", Level::kFail, "set binlog_format=ROW (SET GLOBAL and my.cnf)");
}

CheckResult RowImage(Server& s) {
  return Variable(s, "binlog_row_image", "FULL", Level::kFail, "set binlog_row_image=FULL (SET GLOBAL and my.cnf)");
}

CheckResult RowMetadata(Server& s) {
  // kWarn covers only a value other than FULL. A missing or unreadable variable arrives as kFail
  // and is lowered below, so this check warns at worst.
  CheckResult r = Variable(s, "binlog_row_metadata", "FULL", Level::kWarn,
                           "set binlog_row_metadata=FULL (SET GLOBAL and my.cnf) for the safest handling of "
                           "schema changes");
  // Servers before MariaDB 10.5 and MySQL 8.0 have no such setting: column
  // names are then looked up at the server.
  if (r.level == Level::kFail) r.level = Level::kWarn;
  return r;
}

CheckResult Checksum(Server& s) {
  CheckResult r = Variable(s, "binlog_checksum", "CRC32", Level::kFail,
                           "set binlog_checksum=CRC32 or NONE (SET GLOBAL and my.cnf)");
  // Two values are acceptable but Variable knows only one, so NONE arrives as a failure and is
  // turned into a pass here.
  if (r.level == Level::kFail && r.found == "NONE") return Ok(r.name, r.found);
  // This matches the text Variable gives for a missing variable word for word; change the two
  // together, or a server without the setting would fail. A variable that could not be read has
  // another text and stays a failure.
  if (r.level == Level::kFail && r.found == "not available on this server") return Ok(r.name, "none (no checksums)");
  return r;
}

// The privileges SHOW GRANTS lines give on *.* and on the forum database.
struct Grants {
  std::set<std::string> global;    // on *.*
  std::set<std::string> database;  // on `<forum database>`.*
};

// For GRANT SELECT, INSERT ON `forum`.* TO `u`@`%` the " ON " is found at 20, so the list is the
// 14 characters from 6, "SELECT, INSERT", and the object becomes forum.* once the backticks are
// gone. With db "forum" both names land in `database`.
Grants ParseGrants(const std::vector<std::string>& lines, const std::string& db) {
  Grants g;
  for (const std::string& line : lines) {
    if (line.rfind("GRANT ", 0) != 0) continue;
    const size_t on = line.find(" ON ");
    // The search for " TO " starts at " ON ", so that the text between them is the object of the
    // grant.
    const size_t to = line.find(" TO ", on == std::string::npos ? 0 : on);
    if (on == std::string::npos || to == std::string::npos) continue;  // a role granted
    std::string object = line.substr(on + 4, to - on - 4);
    std::erase(object, '`');
    // A grant given as `forum\_db`.* shows the escape.
    for (size_t at = 0; (at = object.find("\\_", at)) != std::string::npos;) object.erase(at, 1);
    // Only grants on *.* and on the whole forum database count. One on a single table, on another
    // database or on a wildcard pattern leaves this null and the line is passed over.
    std::set<std::string>* into = nullptr;
    if (object == "*.*") into = &g.global;
    if (object == db + ".*") into = &g.database;
    if (into == nullptr) continue;
    // The views point into `line`, which outlives them within this turn of the loop; emplace makes
    // the set's own copy.
    std::string_view list(line);
    list = list.substr(6, on - 6);
    while (!list.empty()) {
      size_t comma = list.find(", ");
      std::string_view p = list.substr(0, comma);
      // Column privileges ("SELECT (uid)") cover only those columns.
      if (p.find('(') == std::string_view::npos) into->emplace(p);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 2);
    }
  }
  return g;
}

}  // namespace

// ALL PRIVILEGES on *.* satisfies every need here, while on the forum database it covers SELECT
// only, because the replication privileges exist only globally. The grant texts carry no account;
// Privileges adds the TO part.
std::vector<MissingPrivilege> MissingPrivileges(const std::vector<std::string>& grants, const std::string& db) {
  const Grants g = ParseGrants(grants, db);
  auto global = [&](std::initializer_list<const char*> any) {
    if (g.global.contains("ALL PRIVILEGES")) return true;
    return std::any_of(any.begin(), any.end(), [&](const char* p) { return g.global.contains(p); });
  };
  std::vector<MissingPrivilege> missing;
  if (!global({"REPLICATION SLAVE"})) missing.push_back({"REPLICATION SLAVE", "GRANT REPLICATION SLAVE ON *.*"});
  // Either name is enough, since MariaDB 10.5 renamed REPLICATION CLIENT to BINLOG MONITOR and may
  // show the new name.
  if (!global({"REPLICATION CLIENT", "BINLOG MONITOR"})) {
    missing.push_back({"REPLICATION CLIENT (BINLOG MONITOR on MariaDB 10.5+)", "GRANT REPLICATION CLIENT ON *.*"});
  }
  if (!global({"SELECT"}) && !g.database.contains("SELECT") && !g.database.contains("ALL PRIVILEGES")) {
    missing.push_back({"SELECT on " + db, "GRANT SELECT ON `" + db + "`.*"});
  }
  return missing;
}

namespace {

CheckResult Privileges(Server& s) {
  auto rows = binlog::Query(s.link.get(), "SHOW GRANTS");
  // Unreadable grants are not proof of missing ones, so this warns rather than fails.
  if (!rows) return Warn("privileges", "cannot read SHOW GRANTS: " + rows.error().message());
  const std::string& db = s.settings.forum.database;
  std::vector<std::string> lines;
  for (const TextRow& r : *rows) {
    if (!r.empty() && r[0]) lines.push_back(*r[0]);
  }
  const std::vector<MissingPrivilege> missing = MissingPrivileges(lines, db);
  if (missing.empty()) return Ok("privileges", "REPLICATION SLAVE, REPLICATION CLIENT, SELECT on " + db);
  std::string found = "missing ", fix;
  for (const MissingPrivilege& m : missing) {
    // An empty `fix` marks the first turn for both strings, so it must be tested before anything
    // is added. Two missing privileges give "missing A, B" and two GRANT statements joined by ";
    // ".
    if (!fix.empty()) found += ", ", fix += "; ";
    found += m.name;
    fix += m.grant + " TO " + s.Account();
  }
  return Fail("privileges", found, fix + " (grants through roles are not followed)");
}

// The replicas registered with `id`, described; empty when none. Fails when
// the account may not see them.
util::Result<std::string> ReplicasWith(Server& s, uint32_t id) {
  auto replicas = binlog::RegisteredReplicas(s.link.get());
  if (!replicas) return util::Fail(replicas.error());
  return binlog::DescribeReplicas(*replicas, id);
}

CheckResult ServerId(Server& s) {
  const uint32_t id = s.settings.db.server.server_id;  // never 0: refused with the configuration
  const std::string name = "server_id";
  const std::string fix = "give [mysql] server_id a value no other replica of this server uses";
  auto own = s.Scalar("SELECT @@global.server_id");
  // If the server's own id cannot be read, the check does not stop; it goes on to the registered
  // replicas.
  if (own && own->value_or("") == std::to_string(id)) {
    return Fail(name, std::to_string(id) + " is the server's own server_id", fix);
  }
  auto others = ReplicasWith(s, id);
  // The first look has already been made when the clock starts, so a free id costs no wait. An id
  // that stays in use holds the check, and a start through CheckBeforeStart, for about 25 seconds.
  const auto until = std::chrono::steady_clock::now() + kReplicaSettle;
  // Ends as soon as the id is free, a look fails or the time is up; the tests below tell these
  // apart by the last look.
  while (others && !others->empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kReplicaPoll);
    others = ReplicasWith(s, id);
  }
  // Not being able to see the replicas is only a warning, so CheckBeforeStart still lets replicate
  // start with such an account.
  if (!others) {
    return Warn(name, std::to_string(id) + ": cannot see the server's replicas (" + others.error().message() + ")",
                "grant REPLICATION MASTER ADMIN to see them (MariaDB 10.5+; REPLICATION SLAVE on MySQL)");
  }
  if (!others->empty()) return Fail(name, std::to_string(id) + " in use by another replica (" + *others + ")", fix);
  std::string found = std::to_string(id) + ", not in use";
  // The dump threads say how many replicas are connected, registered or not.
  auto dumps = s.Scalar(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%'");
  // Extra information only: when the count cannot be read the line is shortened and the check
  // still passes.
  if (dumps && *dumps) found += " (" + **dumps + " binlog dump threads visible)";
  return Ok(name, found);
}

// "schema.table" split at the first dot.
std::pair<std::string, std::string> SplitTable(const std::string& key) {
  // Only the first dot splits, so "a.b.c" gives schema "a" and table "b.c". A name without a dot
  // gets an empty schema.
  const size_t dot = key.find('.');
  if (dot == std::string::npos) return {"", key};
  return {key.substr(0, dot), key.substr(dot + 1)};
}

CheckResult Tables(Server& s, const std::vector<forumkit::WatchedTable>& watched) {
  const std::string name = "tables";
  // Besides giving a clearer line, this return keeps an empty list from meeting the comparison
  // below, where 0 missing of 0 would read as every table missing.
  if (watched.empty()) return Warn(name, "the layout names no tables to check");
  std::vector<std::string> missing_tables, missing_columns;
  size_t columns = 0;
  for (const forumkit::WatchedTable& t : watched) {
    auto [schema, table] = SplitTable(t.table);
    auto info = binlog::LoadTableInfo(s.link.get(), schema, table);
    // A failed read ends the whole check, unlike a missing table, which is noted while the rest
    // are still looked at.
    if (!info) return Fail(name, "cannot read " + t.table + ": " + info.error().message(), "grant SELECT on " + schema);
    // A successful read without table info means that the table does not exist. Its columns are
    // then neither counted nor listed as missing.
    if (!*info) {
      missing_tables.push_back(t.table);
      continue;
    }
    for (std::string_view col : t.columns) {
      ++columns;
      const auto& have = (*info)->columns;
      // Names are compared exactly, so a column that differs only in letter case is reported
      // missing.
      if (std::find(have.begin(), have.end(), col) == have.end()) {
        missing_columns.push_back(t.table + "." + std::string(col));
      }
    }
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& x : v) out += (out.empty() ? "" : ", ") + x;
    return out;
  };
  const config::ForumSettings& f = s.settings.forum;
  // When not one table is found, the settings are more likely wrong than the forum damaged, so the
  // advice names type, database and prefix instead of restoring tables.
  if (missing_tables.size() == watched.size()) {
    return Fail(name,
                "no table of forum type " + f.type + " with table_prefix \"" + f.table_prefix + "\" in database " +
                    f.database + " (missing " + join(missing_tables) + ")",
                "check [forum] type, database and table_prefix");
  }
  if (!missing_tables.empty() || !missing_columns.empty()) {
    std::string found;
    if (!missing_tables.empty()) found = "missing table " + join(missing_tables);
    if (!missing_columns.empty()) found += (found.empty() ? "" : "; ") + std::string("missing column ") + join(missing_columns);
    return Fail(name, found, "check [forum] type and table_prefix, or restore the forum's tables");
  }
  return Ok(name, std::to_string(watched.size()) + " tables, " + std::to_string(columns) + " columns read, all present");
}

// Uses the largest unit that divides evenly, so nothing is rounded: 604800 gives "7 days", 86400
// "1 day", 90000 "25 h" and 5000 "5000 s". Zero would read "0 days"; Retention deals with it
// before calling.
std::string Duration(int64_t seconds) {
  if (seconds % kDay == 0) return std::to_string(seconds / kDay) + (seconds == kDay ? " day" : " days");
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds) + " s";
}

CheckResult Retention(Server& s) {
  const std::string name = "binlog_retention";
  auto v = s.Globals({"expire_logs_days", "binlog_expire_logs_seconds"});
  if (!v) return Warn(name, "cannot read: " + v.error().message());
  // The views point into the map held by `v`, which lives to the end of the function. A variable
  // the server lacks becomes an empty view, left to ExpireSeconds to interpret.
  auto value = [&](const char* name) {
    auto it = v->find(name);
    return it == v->end() ? std::string_view() : std::string_view(it->second);
  };
  const int64_t seconds = durable::ExpireSeconds(value("binlog_expire_logs_seconds"), value("expire_logs_days"));
  // Zero stands for no expiry and must be tested first, or it would count as shorter than a day
  // below. Of the other values, 43200 warns as "12 h" and 86400 passes as "1 day".
  if (seconds == 0) {
    return Warn(name, "binary logs are never purged",
                "set binlog_expire_logs_seconds (e.g. 604800) so that the disk does not fill");
  }
  if (seconds < kDay) {
    return Warn(name, Duration(seconds),
                "keep binary logs at least a day (binlog_expire_logs_seconds=86400 or more): a replicate stopped "
                "longer than that cannot resume");
  }
  return Ok(name, Duration(seconds));
}

// The facts GtidChecks goes by, over the server's link.
std::vector<CheckResult> Gtids(Server& s) {
  GtidFacts f;
  auto vars = binlog::ReadServerVariables(s.link.get());
  // Without these settings the remaining facts cannot be judged, so this one warning replaces the
  // lines of GtidChecks.
  if (!vars) return {Warn("gtid", "cannot read the server's GTID settings: " + vars.error().message())};
  f.server = std::move(*vars);
  // Servers know this setting by the older name, the newer one or both; the newer wins when
  // present. If neither can be read the fact stays empty and GtidChecks shows it as "unknown".
  auto v = s.Globals({"log_slave_updates", "log_replica_updates"});
  if (v) {
    auto it = v->find("log_replica_updates");
    if (it == v->end()) it = v->find("log_slave_updates");
    if (it != v->end()) f.log_replica_updates = it->second;
  }
  st_mysql* m = s.link.get();
  auto rows = binlog::Query(m, "SHOW REPLICA STATUS");
  // A server that does not know the newer statement answers with a parse error, and only then is
  // the older spelling tried. Another error, such as a missing privilege, would come back the same
  // and is kept. The error number must be read before the link is used again.
  if (!rows && mysql_errno(m) == ER_PARSE_ERROR) rows = binlog::Query(m, "SHOW SLAVE STATUS");
  if (rows) {
    // A server that replicates from nothing returns no rows. On failure is_replica is left unset,
    // which GtidChecks treats as a third case beside yes and no.
    f.is_replica = !rows->empty();
  } else {
    f.replica_unknown = rows.error().message();
  }
  return GtidChecks(f);
}

CheckResult Site(const config::SiteSettings& site, const std::optional<site::SiteUrl>& url) {
  const std::string name = "site";
  if (!url) return Warn(name, std::string(site::kSiteUrlVariable) + " unset: the site service was not checked");
  // Declared before the handler that is given it, so that it is destroyed after it.
  util::Logger quiet;  // CheckHeartbeat logs nothing; the handler wants a logger
  auto h = site::NewSiteHandler(site.hostname, site.token, site.enable_gzip, quiet, *url);
  if (!h) return Fail(name, h.error().message(), "check [site]");
  if (auto st = (*h)->CheckHeartbeat(); !st) {
    return Fail(name, url->base + ": heartbeat refused: " + st.error().message(),
                "check " + std::string(site::kSiteUrlVariable) + ", [site] hostname and token");
  }
  return Ok(name, url->base + ": signed heartbeat accepted");
}

// What a start does with [replicate] state_dir (state::StateDir::Open: make
// it, parents too, and lock "<dir>/lock"), tried without making or writing
// anything: the lock is taken for an instant only, to see whether another
// process holds it.
CheckResult StateDirectory(const std::string& path) {
  const std::string name = "state_dir";
  const std::string fix = "point [replicate] state_dir at a directory the service account may write to";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(name, path + ": " + util::ErrnoText(errno), fix);
    // Made at start: the nearest existing folder above must take it.
    std::filesystem::path up = std::filesystem::path(path).lexically_normal();
    // Climbs until a folder exists, another error turns up, or "." or the root is reached. With
    // only /var/lib present, /var/lib/a/b tries /var/lib/a and then settles on /var/lib; a
    // relative "state" has no parent and is judged by ".".
    int rc = -1;
    do {
      up = up.has_parent_path() ? up.parent_path() : std::filesystem::path(".");
      rc = ::stat(up.c_str(), &st);
    } while (rc != 0 && errno == ENOENT && up != "." && up != up.root_path());
    if (rc != 0) return Fail(name, up.string() + ": " + util::ErrnoText(errno), fix);
    if (!S_ISDIR(st.st_mode)) return Fail(name, up.string() + ": not a directory", fix);
    // Making an entry in a directory takes both write and search permission. access judges by the
    // real user id, so the answer holds for the account that runs the check.
    if (::access(up.c_str(), W_OK | X_OK) != 0) return Fail(name, up.string() + ": " + util::ErrnoText(errno), fix);
    return Ok(name, path + " (made at start)");
  }
  if (!S_ISDIR(st.st_mode)) return Fail(name, path + ": not a directory", fix);
  if (::access(path.c_str(), W_OK | X_OK) != 0) return Fail(name, path + ": " + util::ErrnoText(errno), fix);
  const std::string lock = path + "/lock";
  // Opened without O_CREAT, so that the check leaves no lock file behind. The descriptor closes on
  // return, which also drops the shared lock taken below.
  const util::Fd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Ok(name, path);
  // Shared, for an instant: refused while a replicate holds the lock, and
  // two checks at once do not see each other as its holder.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    // One byte less than the buffer is read and the array starts zeroed, so the text stays
    // terminated. The holder's process id is taken from the file's start; "unknown" is shown when
    // nothing can be read.
    char pid[32] = {};
    const ssize_t n = ::pread(fd.get(), pid, sizeof pid - 1, 0);
    std::string holder = n > 0 ? std::string(pid, static_cast<size_t>(n)) : "unknown";
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    return Fail(name, path + " is in use by process " + holder,
                "stop the replicate that holds it, or give this one a state_dir of its own");
  }
  // A writable directory may still hold a lock file from another account, which this one could not
  // open for writing.
  if (::access(lock.c_str(), R_OK | W_OK) != 0) return Fail(name, lock + ": " + util::ErrnoText(errno), fix);
  return Ok(name, path);
}

// What a start would make of the checkpoint in `dir` (durable::PlanStart's
// reasoning and texts), one line per problem. The file is read without the
// directory's lock (a running replicate replaces it whole), so a running
// service is not disturbed.
std::vector<CheckResult> CheckpointChecks(const config::ReplicateSettings& s, const std::string& dir) {
  const std::string name = "checkpoint";
  // Three outcomes follow: an error when the file cannot be read or understood, an empty value
  // when there is none yet, and a checkpoint to compare with the server.
  auto cp = state::ReadCheckpointFile(dir);
  if (!cp) {
    std::string found = cp.error().message();
    // The line already carries the name "checkpoint", so the same word and its space, 11
    // characters, are cut from the front of the error text.
    if (found.starts_with("checkpoint ")) found.erase(0, 11);
    const std::string path = dir + "/" + state::kCheckpointFile;
    // Only kBadData means the contents are damaged and earns the advice for that; other errors
    // concern access to the file.
    if (!cp.error().Is(util::ErrorKind::kBadData)) return {Fail(name, found, "check the state directory's files")};
    return {Fail(name, found, durable::DamagedCheckpointFix(path))};
  }
  if (!*cp) return {Ok(name, "none yet in " + dir + ": a start begins at the server's current position")};
  // This and the position lookup get connection options instead of the Server's link, so they do
  // not depend on the link RunAll holds. Failing to reach the server here only warns, as the
  // checkpoint itself was readable.
  auto facts = durable::ReadServerFacts(config::ServerLink(s.db.server));
  if (!facts) return {Warn(name, durable::CheckpointText(**cp) + ": cannot read the server's identity and binlogs (" +
                                     facts.error().message() + ")")};
  binlog::LookupLink lookups(config::ServerLink(s.db.server), [](int) {});
  auto head = lookups.MasterPosition();
  if (!head) {
    return {Warn(name, durable::CheckpointText(**cp) + ": cannot read the server's position (" +
                           head.error().message() + ")")};
  }
  std::vector<CheckResult> out;
  for (durable::CheckpointProblem& p : durable::CheckpointProblems(**cp, *facts, *head, dir)) {
    out.push_back(Fail(name, std::move(p.found), std::move(p.fix)));
  }
  // Problems settle the matter; the plan below is only made to describe a checkpoint that has
  // none.
  if (!out.empty()) return out;
  auto plan = durable::PlanStart(*cp, *facts, *head, false, dir);
  if (plan && plan->other_server) {
    const state::Checkpoint& c = **cp;
    return {Ok(name, durable::CheckpointText(c) + " of server_id " + std::to_string(c.server_id) +
                         ", at GTID position " + c.gtid_state.value_or("") + ", which this server (server_id " +
                         std::to_string(facts->server_id) +
                         ") holds: a start follows the primary here by GTID")};
  }
  // Stays empty when there is no plan or it has no "behind" field, and the line then simply omits
  // the distance.
  std::string behind;
  if (plan) {
    for (const auto& [k, v] : plan->fields) {
      if (k == "behind") behind = ", " + v + " behind the server's head";
    }
  }
  return {Ok(name, durable::CheckpointText(**cp) + " of this server" + behind)};
}

// Whether the status endpoint could listen on [monitor] listen: the bind
// and listen it makes, released at once. Another process listening there
// (a running replicate with the same address) fails it.
CheckResult MonitorEndpoint(const config::ListenSettings& listen) {
  const std::string name = "monitor";
  const std::string addr = listen.host + ":" + std::to_string(listen.port);
  if (auto st = status::CanListen(listen.host, listen.port); !st) {
    return Fail(name, st.error().message(), "free the port or change [monitor] listen");
  }
  return Ok(name, addr + " free for the status endpoint");
}

// Connects with the replication account; the failed line when it cannot.
std::variant<Server, CheckResult> Connect(const config::ReplicateSettings& s) {
  auto link = mysql::Link::Open(config::ServerLink(s.db.server));
  if (!link) return Fail("server", link.error().message(), "check [mysql] host, port, user and password");
  return Server{s, std::move(*link)};
}

CheckResult Reached(Server& s) {
  const config::ConnectionSettings& server = s.settings.db.server;
  std::string found = server.host + ":" + std::to_string(server.port) + " as " + server.user;
  // The version is an extra: if the query fails the server still counts as reached, since the link
  // is open.
  if (auto v = s.Scalar("SELECT VERSION()"); v && *v) found += " (server " + **v + ")";
  return Ok("server", found);
}

}  // namespace

// Gives only ok and warn lines, because replicate can still follow this one server by position
// without GTIDs. The first line is on the GTID mode and the second on logging replicated changes;
// a third, on domains, appears only for MariaDB with readable GTIDs.
std::vector<CheckResult> GtidChecks(const GtidFacts& f) {
  std::vector<CheckResult> out;
  const binlog::ServerGtids& g = f.server.gtids;
  const bool maria = f.server.identity.flavor == "mariadb";
  const std::string follow = "a failover to another server behind the address cannot be followed";
  if (!g.unreadable.empty()) {
    out.push_back(Warn("gtid", "cannot follow GTIDs: " + g.unreadable, follow + "; only this server, by position"));
  } else if (maria) {
    if (g.strict) {
      out.push_back(Ok("gtid_strict_mode", "ON"));
    } else {
      out.push_back(Warn("gtid_strict_mode", "OFF",
                         "set gtid_strict_mode=ON (SET GLOBAL and my.cnf) on the primary and every replica that "
                         "may be promoted: without it a replica's GTIDs may go out of order, and " + follow +
                         " safely"));
    }
  } else if (g.enabled) {
    out.push_back(Ok("gtid_mode", "ON"));
  } else {
    out.push_back(Warn("gtid_mode", g.mode.empty() ? "not available on this server" : g.mode,
                       "set gtid_mode=ON with enforce_gtid_consistency=ON (step by step on a running server) on "
                       "the primary and its replicas: without GTIDs " + follow + ", only this server by position"));
  }
  const std::string name = maria ? "log_slave_updates" : "log_replica_updates";
  std::string value = f.log_replica_updates;
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::toupper(c); });
  // Set after the change to upper case, so "unknown" stays in lower case and cannot equal "ON".
  if (value.empty()) value = "unknown";
  // The order matters: is_replica is optional, and it may be dereferenced only after this test has
  // ruled out the unset case.
  if (!f.is_replica) {
    out.push_back(Warn(name, value + "; cannot tell whether this server replicates from another: " + f.replica_unknown));
  } else if (!*f.is_replica) {
    // A server that replicates from none passes with any value, as it has no replicated changes to
    // log.
    out.push_back(Ok(name, value + " (this server replicates from none; a replica that may be promoted needs ON)"));
  } else if (value == "ON") {
    out.push_back(Ok(name, "ON (this server is a replica)"));
  } else {
    out.push_back(Warn(name, value + " on a server that is itself a replica",
                       "set " + name + "=ON (my.cnf, then restart): its binlog lacks what it replicates, so once "
                       "promoted it cannot serve the GTID position replicate stands at"));
  }
  if (maria && g.unreadable.empty()) {
    // A position that is not of the MariaDB kind gives a null pointer here and is treated as an
    // empty list, which reads as no domains in use.
    const auto domains = g.binlog_pos.maria() ? g.binlog_pos.maria()->gtids() : std::span<const binlog::MariaGtid>();
    std::string list;
    for (const binlog::MariaGtid& d : domains) list += (list.empty() ? "" : ", ") + binlog::ToString(d);
    if (domains.empty()) {
      out.push_back(Ok("gtid_domains", "none in use yet"));
    } else if (domains.size() == 1) {
      out.push_back(Ok("gtid_domains", "1 in use (" + list + ")"));
    } else {
      out.push_back(Warn("gtid_domains", std::to_string(domains.size()) + " in use (" + list +
                                             "): each domain is followed separately, by its last GTID; a new "
                                             "primary must hold the last of every one"));
    }
  }
  return out;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kOk:
      return "ok";
    case Level::kWarn:
      return "warn";
    case Level::kFail:
      return "fail";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a level is added without a name.
  return "?";
}

std::string FormatLine(const CheckResult& r) {
  char head[64];
  // Level and name are padded to 5 and 19 characters to line the findings up; binlog_row_metadata
  // fills the 19 exactly. snprintf cuts a head longer than the buffer, so the findings, which may
  // be long, are appended to the string instead.
  std::snprintf(head, sizeof head, "%-5s %-19s ", LevelName(r.level), r.name.c_str());
  std::string line = head;
  line += r.found;
  if (!r.fix.empty()) line += ": " + r.fix;
  return line;
}

std::vector<CheckResult> RunAll(const config::ReplicateSettings& s, const std::optional<site::SiteUrl>& site_url) {
  // Only the table list is wanted: the adapter never reads the database here.
  auto adapter = s.forum.layout->adapter({nullptr, s.forum.database, s.forum.table_prefix});
  std::vector<CheckResult> out;
  // Ignored as always, but a misspelt key may leave an ability off.
  for (const std::string& u : s.unknown) out.push_back({Level::kWarn, "config", u, ""});
  auto server = Connect(s);
  // Kept in its own variable because the state directory part needs it after the variant's
  // contents may have been moved out.
  const bool reached = std::get_if<CheckResult>(&server) == nullptr;
  if (auto* failed = std::get_if<CheckResult>(&server)) {
    out.push_back(std::move(*failed));
  } else {
    Server& srv = std::get<Server>(server);
    out.push_back(Reached(srv));
    // The loop takes checks with the same signature only; Tables needs the watched list and Gtids
    // returns several lines, so they are called on their own.
    for (auto check : {LogBin, Format, RowImage, RowMetadata, Checksum, Privileges, ServerId}) out.push_back(check(srv));
    out.push_back(Tables(srv, adapter->Watched()));
    out.push_back(Retention(srv));
    for (CheckResult& r : Gtids(srv)) out.push_back(std::move(r));
  }
  // What a start needs of the machine besides the server, where configured.
  if (!s.state_dir.empty()) {
    // The history check that follows reads this result through out.back(), so nothing may be added
    // between the two.
    out.push_back(StateDirectory(s.state_dir));
    // Every start opens the layouts kept there, and refuses to start when
    // it cannot read them: a line only then (and not on top of a directory
    // that is itself wrong).
    if (auto st = out.back().level == Level::kFail ? util::Status{}
                                                   : schema::History::Check(s.state_dir + "/" + schema::kHistoryFile);
        !st) {
      out.push_back(Fail("state_dir", st.error().message(),
                         st.error().Is(util::ErrorKind::kBadData) ? schema::kDamagedHistoryFix
                                                                   : "check the state directory's files"));
    }
    // The checkpoint's binlog and server are the server's to judge.
    if (reached) {
      // Runs even if the directory line failed, for example because a running replicate holds the
      // lock; the checkpoint is read without it.
      for (CheckResult& r : CheckpointChecks(s, s.state_dir)) out.push_back(std::move(r));
    }
  }
  // An empty host means that no status endpoint is configured, so there is nothing to try.
  if (!s.monitor.host.empty()) out.push_back(MonitorEndpoint(s.monitor));
  out.push_back(Site(s.site, site_url));
  return out;
}

// Refuses only on kFail, and leaves privileges, checksums, row metadata, retention and GTIDs to
// RunAll. Its link is closed on return, so the caller opens its own for the stream.
util::Status CheckBeforeStart(const config::ReplicateSettings& s, const std::vector<forumkit::WatchedTable>& watched) {
  // Only failed results come here, and those carry advice, so the text is complete: "refusing to
  // start: binlog_format MIXED: set binlog_format=ROW (SET GLOBAL and my.cnf)".
  auto refuse = [](const CheckResult& r) {
    return util::Fail(util::ErrorKind::kRefused, "refusing to start: " + r.name + " " + r.found + ": " + r.fix);
  };
  auto server = Connect(s);
  if (auto* failed = std::get_if<CheckResult>(&server)) return refuse(*failed);
  Server& srv = std::get<Server>(server);
  // ServerId stands last because it may wait for an old connection to end; a wrong setting is then
  // reported without that delay.
  for (auto check : {LogBin, Format, RowImage, ServerId}) {
    if (CheckResult r = check(srv); r.level == Level::kFail) return refuse(r);
  }
  if (CheckResult r = Tables(srv, watched); r.level == Level::kFail) return refuse(r);
  return {};
}

}  // namespace preflight
