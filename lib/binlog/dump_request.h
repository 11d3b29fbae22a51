// The requests that start a dump by GTID, beyond the COM_BINLOG_DUMP (by
// file and position) that Connector/C sends:
// - MySQL: COM_BINLOG_DUMP_GTID with the executed GTID set
//   (https://dev.mysql.com/doc/dev/mysql-server/latest/page_protocol_com_binlog_dump.html),
//   after COM_REGISTER_SLAVE
//   (https://dev.mysql.com/doc/dev/mysql-server/latest/page_protocol_com_register_slave.html);
// - MariaDB: session variables naming the GTID position, then a
//   COM_BINLOG_DUMP with an empty file name
//   (https://mariadb.com/kb/en/com_binlog_dump/, https://mariadb.com/kb/en/gtid/).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/binlog/gtid.h"

namespace binlog {

inline constexpr uint8_t kComRegisterSlave = 0x15;
inline constexpr uint8_t kComBinlogDumpGtid = 0x1e;
// COM_BINLOG_DUMP_GTID flag: the GTID set follows the position.
inline constexpr uint16_t kBinlogThroughGtid = 0x04;

// The bytes of COM_BINLOG_DUMP_GTID after its command byte: flags (2),
// server id (4), file name length (4) and name, position (8), then with
// kBinlogThroughGtid (always set here) the set's length (4) and its binary
// form (MysqlGtidSet::Encode). The server starts with the first transaction
// not in `executed`; file and position are what a replica without a
// position sends (empty, 4).
std::vector<uint8_t> BinlogDumpGtidArgs(uint32_t server_id, const MysqlGtidSet& executed, uint16_t flags = 0,
                                        std::string_view file = "", uint64_t pos = 4);

// The bytes of COM_REGISTER_SLAVE after its command byte: server id (4),
// host, user and password (each a 1-byte length and the text; user and
// password empty), port (2), replication rank (4, 0) and primary id (4, 0).
// `host` is cut to 255 bytes.
std::vector<uint8_t> RegisterReplicaArgs(uint32_t server_id, std::string_view host, uint16_t port);

// The statement that has a MariaDB primary start the next dump right after
// `from`, in strict mode (a position the primary cannot serve exactly is an
// error, never a nearby start) and without skipping repeats:
// "SET @slave_connect_state = '0-1-100,1-2-5', @slave_gtid_strict_mode = 1,
// @slave_gtid_ignore_duplicates = 0". The capability that makes the server
// read them (@mariadb_slave_capability = 4) is set with the connection's
// other settings.
std::string MariaGtidConnectSql(const MariaPosition& from);

}  // namespace binlog
