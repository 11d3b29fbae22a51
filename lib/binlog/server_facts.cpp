/*
 * Turns a server's global variables into the facts a replication connection needs.
 * ReadServerVariables asks for the listed names in one query and collects the answer by name;
 * ServerVariablesFrom then works on that map alone, without a connection. The position at the
 * start of the oldest binlog is a separate step: ReadOldestGtids needs gtids already filled in,
 * since it tells MariaDB by the kind of binlog_pos, and it gets its answer through GtidPositionAt.
 */
#include "lib/binlog/server_facts.h"

#include <mysql.h>


#include "lib/binlog/position.h"
#include "lib/binlog/schema.h"
#include "lib/util/ascii.h"
#include "lib/util/number.h"

namespace binlog {
const std::vector<std::string_view> kServerVariableNames = {
    "server_id",        "server_uuid",          "version",
    "binlog_checksum",  "binlog_format",        "gtid_mode",
    "gtid_executed",    "gtid_purged",          "gtid_binlog_pos",
    "gtid_binlog_state", "gtid_strict_mode",    "rpl_semi_sync_master_enabled",
    "rpl_semi_sync_source_enabled",
};

std::string Describe(const ServerIdentity& s) {
  std::string out = "server_id " + std::to_string(s.server_id);
  if (!s.server_uuid.empty()) out.append(", server_uuid ").append(s.server_uuid);
  if (!s.flavor.empty()) out.append(" (").append(s.flavor).append(")");
  return out;
}

util::Result<ServerVariables> ServerVariablesFrom(const std::map<std::string, std::string, std::less<>>& values) {
  // A variable the server lacks and one with an empty value look the same from here on.
  auto get = [&](std::string_view name) -> std::string {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  };
  ServerVariables v;
  v.version = get("version");
  v.identity.flavor = v.version.find("MariaDB") != std::string::npos ? "mariadb" : "mysql";
  auto id = util::ParseNumber<uint32_t>(get("server_id"), "server_id");
  if (!id) return util::Fail(id.error());
  v.identity.server_id = *id;
  // The flavor must be set before this: it also picks the GTID variables read below.
  if (v.identity.flavor == "mysql") v.identity.server_uuid = get("server_uuid");
  v.binlog_checksum = util::AsciiUpper(get("binlog_checksum"));
  v.binlog_format = util::AsciiUpper(get("binlog_format"));
  // Servers know the setting under one name or the other; the absent one reads as "" and so does
  // not count as ON.
  v.semi_sync = util::AsciiUpper(get("rpl_semi_sync_master_enabled")) == "ON" ||
                util::AsciiUpper(get("rpl_semi_sync_source_enabled")) == "ON";
  ServerGtids& g = v.gtids;
  // GTIDs the server has but this client cannot read: off, saying why.
  auto unreadable = [&g](const util::Error& e, std::string_view what) {
    // Clears what may have been filled in, so that no position is left beside enabled == false;
    // mode and strict keep their values.
    g.enabled = false;
    g.binlog_pos = {};
    g.binlog_state.clear();
    g.purged = {};
    g.unreadable = std::string(what) + ": " + e.message();
  };
  if (v.identity.flavor == "mariadb") {
    g.enabled = true;
    g.strict = util::AsciiUpper(get("gtid_strict_mode")) == "ON";
    // Both values are parsed before either is stored, so a bad gtid_binlog_state does not leave a
    // lone binlog_pos.
    auto pos = GtidPosition::Parse("mariadb", get("gtid_binlog_pos"));
    auto state = ParseMariaGtids(get("gtid_binlog_state"));
    if (!pos) {
      unreadable(pos.error(), "gtid_binlog_pos");
    } else if (!state) {
      unreadable(state.error(), "gtid_binlog_state");
    } else {
      g.binlog_pos = std::move(*pos);
      g.binlog_state = std::move(*state);
    }
  } else {
    g.mode = util::AsciiUpper(get("gtid_mode"));
    // The permissive modes count as off too: with ON_PERMISSIVE enabled is false, yet unreadable
    // stays empty, as nothing failed to parse.
    g.enabled = g.mode == "ON";
    if (g.enabled) {
      auto executed = GtidPosition::Parse("mysql", get("gtid_executed"));
      auto purged = GtidPosition::Parse("mysql", get("gtid_purged"));
      if (!executed) {
        unreadable(executed.error(), "gtid_executed");
      } else if (!purged) {
        unreadable(purged.error(), "gtid_purged");
      } else {
        g.binlog_pos = std::move(*executed);
        g.purged = std::move(*purged);
      }
    }
  }
  return v;
}

util::Result<ServerVariables> ReadServerVariables(st_mysql* conn) {
  std::string sql = "SHOW GLOBAL VARIABLES WHERE Variable_name IN (";
  for (std::string_view n : kServerVariableNames) {
    // The list still ends in '(' only before the first name, so each later one gets a comma in
    // front.
    if (sql.back() != '(') sql += ", ";
    sql.append("'").append(n).append("'");
  }
  sql += ")";
  auto rows = Query(conn, sql);
  if (!rows) return util::Fail(rows.error());
  std::map<std::string, std::string, std::less<>> values;
  for (const TextRow& r : *rows) {
    // A NULL value is kept as an empty string; a row without a name is skipped.
    if (r.size() >= 2 && r[0]) values[*r[0]] = r[1].value_or("");
  }
  return ServerVariablesFrom(values);
}

util::Status ReadOldestGtids(st_mysql* conn, ServerGtids& gtids) {
  if (!gtids.binlog_pos.maria()) return {};
  auto logs = Query(conn, "SHOW BINARY LOGS");
  if (!logs) return util::Fail(logs.error().Context("list the server's binlogs"));
  // The first row is taken as the oldest binlog, its first column as the file name.
  if (logs->empty() || (*logs)[0].empty() || !(*logs)[0][0]) {
    return util::Fail(util::ErrorKind::kRefused, "the server lists no binlogs");
  }
  // Offset 4 is where the first event starts, after the file's four magic bytes.
  auto at = GtidPositionAt(conn, "mariadb", BinlogPosition{*(*logs)[0][0], 4});
  if (!at) return util::Fail(at.error());
  gtids.purged = std::move(*at);
  return {};
}

util::Result<GtidPosition> GtidPositionAt(st_mysql* conn, std::string_view flavor, const BinlogPosition& pos) {
  // A success holding an empty position, which differs from an error: callers must check whether
  // the position is known.
  util::Result<GtidPosition> out(std::in_place);  // unknown
  if (flavor != "mariadb") return out;
  // The file name goes into a string literal and so is escaped for this connection.
  auto rows =
      Query(conn, "SELECT BINLOG_GTID_POS('" + Escape(conn, pos.file) + "', " + std::to_string(pos.offset) + ")");
  if (!rows) return util::Fail(rows.error().Context("read the GTID position at " + ToString(pos)));
  if (rows->empty() || (*rows)[0].empty() || !(*rows)[0][0]) return out;  // binlog gone
  out = GtidPosition::Parse("mariadb", *(*rows)[0][0]);
  if (!out) return util::Fail(out.error().Context("the GTID position at " + ToString(pos)));
  return out;
}

}  // namespace binlog
