// One replication connection of the binlog client: opened, set up for a
// dump (checksums, heartbeats, semi-sync), registered as a replica and the
// dump started through Connector/C's replication API; and how its failures
// read. Used by the client's run loop, and by a source's reader thread while
// that reads the dump.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/binlog/event.h"
#include "lib/binlog/gtid.h"
#include "lib/binlog/position.h"
#include "lib/binlog/server_facts.h"
#include "lib/mysql/link.h"
#include "lib/util/error.h"
#include "lib/util/logger.h"

struct st_mysql;
struct st_mariadb_rpl;

namespace binlog {

class ReplicaConnection {
 public:
  // Makes the error for the server ending our dump because another replica
  // connected with our server_id, from the server's own text. Called on
  // whichever thread reads.
  using TakenOverFn = std::function<util::Error(std::string_view server_text)>;

  // What the dump will be read with.
  struct DumpSetup {
    ChecksumAlg checksum = ChecksumAlg::kOff;  // the server's binlog_checksum
    bool semi_sync = false;                    // announced: every packet carries the semi-sync header
    ServerVariables server;                    // who the server is, what it has of GTIDs
  };

  // Connects. Any failure counts as a lost link (kLinkLost): a restarting
  // server may refuse logins for a moment.
  static util::Result<ReplicaConnection> Open(const mysql::LinkOptions& options, TakenOverFn taken_over);

  ReplicaConnection(ReplicaConnection&&) noexcept = default;
  ReplicaConnection& operator=(ReplicaConnection&&) = delete;
  ~ReplicaConnection();

  // Reads the server's variables (identity, GTIDs, checksum algorithm,
  // binlog format, semi-sync) in one round trip, then asks for the server's
  // own checksum algorithm (verified by us) and for a heartbeat every
  // `heartbeat_period` in a second. A global binlog_format other than ROW
  // is logged to `log` (may be null) with `from`, and the dump goes on.
  // With `semi_sync`, DumpSetup::semi_sync says whether the primary has it
  // on (StartDump announces it). Fails as Failure says.
  util::Result<DumpSetup> Prepare(std::chrono::milliseconds heartbeat_period, bool semi_sync, util::Logger* log,
                                  const BinlogPosition& from);

  // Registers as replica `server_id` (with this host's name) and starts the
  // dump at `from`, announcing semi-sync and acknowledging its transactions
  // where `semi_sync`. Fails as Failure says.
  util::Status StartDump(const BinlogPosition& from, uint32_t server_id, bool semi_sync);

  // Registers and starts the dump right after GTID position `from`: MariaDB
  // (a MariaPosition) through the GTID connect state in strict mode and a
  // dump without file name, MySQL (a MysqlGtidSet) with
  // COM_BINLOG_DUMP_GTID. Never with semi-sync: its acknowledgements name
  // a binlog file, which such a dump does not start with (so Prepare's
  // `semi_sync` must have been false). Fails as Failure says; an unknown
  // position fails at once.
  util::Status StartDumpByGtid(const GtidPosition& from, uint32_t server_id);
  // The last failed request's error as "<what>: <text>", with the kind of
  // its number. A failure without number (the stream just ended) is a lost
  // link; another replica taking our server_id is as TakenOver makes it.
  util::Error Failure(std::string_view what) const;

  // The error for the server ending our dump for another replica with our
  // server_id, given the server's text: never a lost link.
  util::Error TakenOver(std::string_view server_text) const { return taken_over_(server_text); }

  // The connection's handle; owned by this.
  st_mysql* get() const { return link_.get(); }
  // The replication handle once the dump started; null before.
  st_mariadb_rpl* rpl() const { return rpl_.get(); }
  // The connection's socket.
  int socket() const;
  // The connection's thread id at the server.
  unsigned long server_thread() const;
  // A read waiting longer than this counts as a lost link.
  std::chrono::milliseconds read_timeout() const { return read_timeout_; }

 private:
  struct RplCloser {
    void operator()(st_mariadb_rpl* r) const;
  };

  ReplicaConnection(mysql::Link link, TakenOverFn taken_over, std::chrono::milliseconds read_timeout);

  mysql::Link link_;
  TakenOverFn taken_over_;
  std::chrono::milliseconds read_timeout_;
  std::unique_ptr<st_mariadb_rpl, RplCloser> rpl_;  // closed before the link
};

}  // namespace binlog
