// Who a server is and what it has of GTIDs, as its global variables tell:
// read on every replication connect (one round trip), at a start in the
// durable mode and by -check.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/binlog/gtid.h"
#include "lib/util/error.h"

struct st_mysql;

namespace binlog {

struct BinlogPosition;

// What tells one server from another behind the same address.
struct ServerIdentity {
  uint32_t server_id = 0;
  std::string server_uuid;  // MySQL's @@server_uuid; empty on MariaDB
  std::string flavor;       // "mariadb" or "mysql"
  bool operator==(const ServerIdentity&) const = default;
};

// "server_id 1 (mariadb)", "server_id 3, server_uuid 3e11fa47-... (mysql)".
std::string Describe(const ServerIdentity& s);

// What a server has of GTIDs.
struct ServerGtids {
  bool enabled = false;  // MariaDB: always; MySQL: gtid_mode ON
  std::string mode;      // MySQL's gtid_mode; "" on MariaDB
  // Where its binlog stands: MariaDB gtid_binlog_pos, MySQL gtid_executed.
  GtidPosition binlog_pos;
  // MariaDB gtid_binlog_state: the last GTID of each domain and server.
  std::vector<MariaGtid> binlog_state;
  // What its binlogs no longer hold: MySQL gtid_purged; MariaDB the position
  // at the start of its oldest binlog (ReadOldestGtids). Unknown until read.
  GtidPosition purged;
  bool strict = false;  // MariaDB gtid_strict_mode
  // Why the GTIDs cannot be followed although the server has them (a
  // variable this client cannot read, such as MySQL's tagged GTIDs); then
  // `enabled` is false. Empty otherwise.
  std::string unreadable;
};

// What one SHOW GLOBAL VARIABLES tells a replication connection.
struct ServerVariables {
  ServerIdentity identity;
  ServerGtids gtids;
  std::string version;
  std::string binlog_checksum;  // "CRC32", "NONE"
  std::string binlog_format;
  bool semi_sync = false;  // the primary has semi-sync on
};

// The global variables ServerVariablesFrom reads.
extern const std::vector<std::string_view> kServerVariableNames;

// Builds ServerVariables from the values of kServerVariableNames by name (a
// variable the server lacks is simply absent). Fails (kBadData) on a
// server_id that cannot be read; a GTID variable that cannot be read leaves
// the GTIDs off, saying why (ServerGtids::unreadable), so that following by
// position goes on.
util::Result<ServerVariables> ServerVariablesFrom(const std::map<std::string, std::string, std::less<>>& values);

// Reads them over `conn` in one round trip. Fails as the query did, or as
// ServerVariablesFrom.
util::Result<ServerVariables> ReadServerVariables(st_mysql* conn);

// MariaDB: sets gtids.purged to the GTID position at the start of the
// server's oldest binlog (SHOW BINARY LOGS, BINLOG_GTID_POS): transactions
// before it are gone. Two round trips; MySQL's gtid_purged came with the
// variables already, so nothing is read there.
util::Status ReadOldestGtids(st_mysql* conn, ServerGtids& gtids);

// MariaDB: the GTID position at `pos` of the server's binlog
// (BINLOG_GTID_POS; the server reads the binlog up to there). Unknown when
// the server no longer has that binlog. MySQL: always unknown (the server
// has no such function).
util::Result<GtidPosition> GtidPositionAt(st_mysql* conn, std::string_view flavor, const BinlogPosition& pos);

}  // namespace binlog
