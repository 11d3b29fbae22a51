#include "lib/binlog/replica_connection.h"

#include <mysql.h>
#include <mysqld_error.h>
// after mysql.h, which it needs
#include <mariadb_rpl.h>
#include <unistd.h>

#include <string>

#include "lib/binlog/dump_request.h"
#include "lib/binlog/schema.h"

namespace binlog {

void ReplicaConnection::RplCloser::operator()(st_mariadb_rpl* r) const { mariadb_rpl_close(r); }

ReplicaConnection::ReplicaConnection(mysql::Link link, TakenOverFn taken_over, std::chrono::milliseconds read_timeout)
    : link_(std::move(link)), taken_over_(std::move(taken_over)), read_timeout_(read_timeout) {}

ReplicaConnection::~ReplicaConnection() = default;

util::Result<ReplicaConnection> ReplicaConnection::Open(const mysql::LinkOptions& options, TakenOverFn taken_over) {
  auto c = mysql::Link::Open(options);
  if (!c) return util::Fail(c.error().WithKind(util::ErrorKind::kLinkLost));
  return ReplicaConnection(std::move(*c), std::move(taken_over), options.read_timeout);
}

int ReplicaConnection::socket() const { return static_cast<int>(mysql_get_socket(link_.get())); }

unsigned long ReplicaConnection::server_thread() const { return mysql_thread_id(link_.get()); }

// Reads the number and text left by the link's latest call, so it has to run before another
// request on the same handle replaces them.
util::Error ReplicaConnection::Failure(std::string_view what) const {
  st_mysql* m = link_.get();
  // Tested before the general mapping: the callback gets the server's text alone, and `what` is
  // not used.
  if (mysql_errno(m) == ER_SLAVE_SAME_ID) return TakenOver(mysql_error(m));
  util::Error e = mysql::LinkError(m, what);
  if (mysql_errno(m) == 0) e = e.WithKind(util::ErrorKind::kLinkLost);
  return e;
}

util::Result<ReplicaConnection::DumpSetup> ReplicaConnection::Prepare(std::chrono::milliseconds heartbeat_period,
                                                                      bool semi_sync, util::Logger* log,
                                                                      const BinlogPosition& from) {
  st_mysql* m = link_.get();
  DumpSetup out;
  // Who the server is (every connect: another primary may be behind the
  // address now), the checksum algorithm, the format and semi-sync at once.
  auto vars = ReadServerVariables(m);
  if (!vars) {
    if (mysql_errno(m) != 0) return util::Fail(Failure("replication setup"));
    return util::Fail(vars.error().Context("replication setup"));
  }
  out.server = std::move(*vars);
  out.checksum = out.server.binlog_checksum == "CRC32" ? ChecksumAlg::kCrc32 : ChecksumAlg::kOff;
  // The format may have left ROW since the start (SET GLOBAL, a restart):
  // statements then reach the binlog without rows. Go on, but say so.
  if (out.server.binlog_format != "ROW" && log != nullptr) {
    log->Log(util::LogLevel::kError, "binlog_format is not ROW: changes written as statements are not sent",
             {{"binlog_format", out.server.binlog_format}, {"position", ToString(from)}});
  }
  // Checksums: ask for the server's own algorithm and verify it ourselves.
  // Heartbeats keep an idle link within the read time-out. Semi-sync is
  // announced (by StartDump) only when the primary has it on, because from
  // then on every packet carries the two-byte semi-sync header.
  out.semi_sync = semi_sync && out.server.semi_sync;
  const std::string period = std::to_string(std::chrono::nanoseconds(heartbeat_period).count());
  const std::string setup =
      "SET @master_binlog_checksum = @@global.binlog_checksum, "
      "@source_binlog_checksum = @@global.binlog_checksum, "
      "@mariadb_slave_capability = 4, "
      "@master_heartbeat_period = " + period + ", @source_heartbeat_period = " + period;
  if (auto r = Query(m, setup); !r) return util::Fail(Failure("replication setup"));
  return out;
}

util::Status ReplicaConnection::StartDump(const BinlogPosition& from, uint32_t server_id, bool semi_sync) {
  st_mysql* m = link_.get();
  if (semi_sync) {
    if (auto r = Query(m, "SET @rpl_semi_sync_slave = 1, @rpl_semi_sync_replica = 1"); !r) {
      return util::Fail(Failure("replication setup"));
    }
  }
  rpl_.reset(mariadb_rpl_init(m));
  if (!rpl_) return util::Fail(Failure("replication init"));
  MARIADB_RPL* rpl = rpl_.get();
  char host[256] = "forumsync";
  gethostname(host, sizeof host - 1);
  mariadb_rpl_optionsv(rpl, MARIADB_RPL_FILENAME, from.file.c_str(), from.file.size());
  mariadb_rpl_optionsv(rpl, MARIADB_RPL_START, static_cast<unsigned long>(from.offset));
  mariadb_rpl_optionsv(rpl, MARIADB_RPL_SERVER_ID, static_cast<unsigned>(server_id));
  mariadb_rpl_optionsv(rpl, MARIADB_RPL_FLAGS, 0u);
  // With a host set, mariadb_rpl_open registers us (COM_REGISTER_SLAVE).
  mariadb_rpl_optionsv(rpl, MARIADB_RPL_HOST, host);
  mariadb_rpl_optionsv(rpl, MARIADB_RPL_PORT, 0u);
  mariadb_rpl_optionsv(rpl, MARIADB_RPL_SEMI_SYNC, semi_sync ? 1u : 0u);
  const std::string what = from.file.empty() ? std::string("binlog dump by GTID") : "binlog dump from " + ToString(from);
  if (mariadb_rpl_open(rpl) != 0) return util::Fail(Failure(what));
  return {};
}

util::Status ReplicaConnection::StartDumpByGtid(const GtidPosition& from, uint32_t server_id) {
  st_mysql* m = link_.get();
  if (const MariaPosition* p = from.maria()) {
    if (auto r = Query(m, MariaGtidConnectSql(*p)); !r) return util::Fail(Failure("GTID connect state"));
    // No file name: the server finds the binlog that holds the position.
    return StartDump(BinlogPosition{"", 4}, server_id, false);
  }
  const MysqlGtidSet* set = from.mysql();
  if (set == nullptr) return util::Fail(util::ErrorKind::kRefused, "binlog dump by GTID: no GTID position known");
  // Connector/C sends no COM_BINLOG_DUMP_GTID: both commands go through the
  // connection's own command call, the handle only reads what follows.
  rpl_.reset(mariadb_rpl_init(m));
  if (!rpl_) return util::Fail(Failure("replication init"));
  mariadb_rpl_optionsv(rpl_.get(), MARIADB_RPL_SERVER_ID, static_cast<unsigned>(server_id));
  char host[256] = "forumsync";
  gethostname(host, sizeof host - 1);
  const std::vector<uint8_t> reg = RegisterReplicaArgs(server_id, host, 0);
  if (m->methods->db_command(m, static_cast<enum_server_command>(kComRegisterSlave),
                             reinterpret_cast<const char*>(reg.data()), reg.size(), 0, nullptr) != 0) {
    return util::Fail(Failure("register as replica"));
  }
  const std::vector<uint8_t> dump = BinlogDumpGtidArgs(server_id, *set);
  if (m->methods->db_command(m, static_cast<enum_server_command>(kComBinlogDumpGtid),
                             reinterpret_cast<const char*>(dump.data()), dump.size(), 1, nullptr) != 0) {
    return util::Fail(Failure("binlog dump by GTID"));
  }
  return {};
}

}  // namespace binlog
