// The binlog client's look-up connection: plain SQL beside the dump (the
// binlog format, the master position, column lists and collations, the
// replicas registered, ending a server thread). Opened on first need and
// again after a lost link; one request at a time, from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lib/binlog/position.h"
#include "lib/binlog/schema.h"
#include "lib/binlog/stream.h"
#include "lib/mysql/link.h"
#include "lib/util/error.h"
#include "lib/util/thread_annotations.h"

namespace binlog {

class LookupLink : public ColumnSource {
 public:
  // Connects with `options` when first needed. `on_socket` (may be null)
  // learns the connection's socket whenever it opens, and -1 before it
  // closes; it is not called from the destructor.
  LookupLink(mysql::LinkOptions options, std::function<void(int fd)> on_socket);
  LookupLink(const LookupLink&) = delete;
  LookupLink& operator=(const LookupLink&) = delete;

  // The server's global binlog_format. Fails as the connect did, or as the
  // query did (with "read binlog_format" in front).
  util::Result<std::string> GlobalBinlogFormat();

  // Whether the server keeps table names in lower case
  // (lower_case_table_names=1). Fails as GlobalBinlogFormat does.
  util::Result<bool> LowerCaseTableNames();

  // The primary's current binlog file and offset (SHOW MASTER STATUS, or
  // SHOW BINARY LOG STATUS where the former is gone). Fails naming the
  // missing privilege when the account may not ask (kRefused), and saying so
  // when binary logging is off.
  util::Result<BinlogPosition> MasterPosition();

  // The master position with the server's GTID position there and its
  // identity, read so that they agree: MySQL gives its executed set with the
  // position; on MariaDB gtid_binlog_pos is read before and after the
  // position (equal: nothing committed in between), else BINLOG_GTID_POS of
  // the position. The GTID position is unknown on a MySQL server with
  // gtid_mode other than ON. Fails as MasterPosition does.
  util::Result<StreamPoint> HeadPoint();

  // binlog::GtidPositionAt over this connection: MariaDB's GTID position at
  // `pos` (unknown where the binlog is gone), unknown on MySQL.
  util::Result<GtidPosition> GtidPositionAt(std::string_view flavor, const BinlogPosition& pos);

  // ColumnSource. A connection that cannot be opened fails as kLinkLost:
  // like the replication connection, it is retried by the reconnect loop.
  util::Result<std::optional<TableInfo>> Columns(const std::string& schema, const std::string& table) override;
  util::Status Collations(CollationMap& out) override;
  // MasterPosition.
  util::Result<BinlogPosition> Head() override;

  // "host H, port P" of each replica registered under `server_id` (see
  // DescribeReplicas); empty when there is none or they cannot be read.
  std::string ReplicasWith(uint32_t server_id);

  // Has the server end the thread of connection `server_thread`; a failure
  // is ignored (the thread may be gone already).
  void Kill(unsigned long server_thread);

  // Closes the connection (after a lost link); the next request reopens it.
  void Drop();

 private:
  // Opens the connection unless open.
  util::Status Ensure() REQUIRES(mu_);
  // SHOW MASTER STATUS's row (SHOW BINARY LOG STATUS where the former is
  // gone), checked for file and position.
  util::Result<TextRow> MasterStatus() REQUIRES(mu_);
  // Closes the connection.
  void DropLocked() REQUIRES(mu_);

  const mysql::LinkOptions options_;
  const std::function<void(int)> on_socket_;
  util::Mutex mu_;  // one request at a time
  mysql::Link link_ GUARDED_BY(mu_);  // null until needed, and after a lost link
};

}  // namespace binlog
