// The binlog client: a replica of a MySQL or MariaDB primary that follows the
// row-format binary log over Connector/C's replication API, decodes row
// events itself and hands them to an event handler, reconnecting as needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/binlog/handler.h"
#include "lib/binlog/position.h"
#include "lib/binlog/schema.h"
#include "lib/binlog/schema_history.h"
#include "lib/util/error.h"
#include "lib/util/logger.h"
#include "lib/util/value.h"

struct st_mysql;

namespace binlog {

// Both connections of the client (replication and look-ups) open through
// mysql::Link::Open: over TCP, also for "localhost".
struct BinlogSettings {
  std::string addr;  // "host:port"
  std::string user;
  std::string password;
  std::string charset;            // connection character set; empty: library default
  std::string flavor = "mysql";   // "mysql" or "mariadb"; both serve either server
  uint32_t server_id = 0;         // replica id; must differ from the primary's and others'
  std::vector<std::string> include_table_regex;  // RE2 on "schema.table"; empty: all
  // Whether the handler deals with "schema.table" at all; applied beside the
  // patterns before any look-up or decoding. Null: every table.
  std::function<bool(std::string_view key)> handles;
  // The "schema.table"s whose layouts PrepareLayoutsAtHead and
  // PrepareLayoutsAt read before the stream starts (the forum layout's
  // tables); others are looked up when their first row comes.
  std::vector<std::string> tables;
  // Keeps the layouts across runs (see SchemaHistory); null: each run reads
  // them from the server. Must outlive the client.
  SchemaHistory* schema_history = nullptr;
  bool semi_sync = true;          // acknowledge when the primary asks (only then announced)
  util::Logger* log = nullptr;    // connection loss and recovery, layout and format trouble; may be null
  StreamObserver* observer = nullptr;  // attach, detach, event times, heartbeats; may be null; outlives RunFrom
  std::chrono::seconds read_timeout{30};            // a silent link counts as lost after this
  std::chrono::milliseconds heartbeat_period{10000};  // asked of the primary; < read_timeout
  std::chrono::seconds connect_timeout{10};
  std::chrono::milliseconds reconnect_delay{1000};
  // Read the dump with the library's mariadb_rpl_fetch alone, on the
  // decoding thread, as builds for Connector/C versions our own reads were
  // not tested with do (slower; the tests run the client this way too).
  bool library_fetch = false;
};

class BinlogClient {
 public:
  // Connects, checks that the global binlog_format is ROW and compiles the
  // table patterns. Fails on a bad "host:port", an unreachable server, another
  // binlog format, or an invalid pattern (naming it).
  static util::Result<std::unique_ptr<BinlogClient>> Create(BinlogSettings settings);
  ~BinlogClient();
  BinlogClient(const BinlogClient&) = delete;
  BinlogClient& operator=(const BinlogClient&) = delete;

  // Installs the handler; `h` must outlive RunFrom. Call before RunFrom.
  void SetEventHandler(BinlogEventHandler* h);

  // The primary's current binlog file and offset (SHOW MASTER STATUS, or
  // SHOW BINARY LOG STATUS where the former is gone). Fails naming the
  // missing privilege (REPLICATION CLIENT, BINLOG MONITOR on MariaDB 10.5+)
  // when the account may not ask, and saying so when binary logging is off.
  util::Result<BinlogPosition> MasterPosition();

  // The master position with the GTID position there and the server's
  // identity (see LookupLink::HeadPoint): where a stream starting now
  // starts.
  util::Result<StreamPoint> Head();

  // The GTID position at `pos` of the server (see LookupLink::GtidPositionAt),
  // whose kind is `flavor`.
  util::Result<GtidPosition> GtidPositionAt(std::string_view flavor, const BinlogPosition& pos);

  // Reads the layout of each of BinlogSettings::tables at the server's
  // current position and returns that position, with its GTID position and
  // the server (as Head): RunFrom from there decodes
  // their rows with these layouts, also rows written before an ALTER the
  // stream has not reached yet, and follows the statements that change
  // them. The position is read again after the layouts, and both once more
  // when the binlog grew meanwhile (up to a few times), so that they belong
  // together. Fails as MasterPosition does ("read the master position:
  // ..."), or as a column look-up did ("read the table layouts: ...").
  util::Result<StreamPoint> PrepareLayoutsAtHead();

  // The same for a start at `from` behind the server (a checkpoint): the
  // layouts the schema history has as of `from`; the server's current
  // ones for tables it lacks (or without a history), which are right
  // unless the table changed since `from`. Fails as a look-up did.
  util::Status PrepareLayoutsAt(const BinlogPosition& from);

  // Streams from `pos` (empty file: the current master position) until
  // Close() (success) or an unrecoverable failure: a corrupt event
  // (kBadData), a handler error, a table whose columns cannot be read, a
  // refusal by the primary (kRefused), among them another replica
  // connecting with our server_id, which ends our dump: that error names our
  // server_id and, where the server shows it, the other replica's host and
  // port, and is never retried (a reconnect would push the other replica
  // off in turn). A lost connection (an error of kind
  // kLinkLost, or a connect that fails) is re-established every
  // reconnect_delay without limit, resuming after the last event the
  // handler received. With `row_events_done` > 0, `pos` is the start of a
  // transaction group whose first that many row events the handler had
  // before (see EventStream::Start): they are not handed over again.
  //
  // On every connect the server's identity is read. On the stream's own
  // server it resumes by position. Another server behind the address (a
  // failover) is followed by GTID from where the stream stands, once
  // CheckGtidResume finds that it holds every transaction up to there and
  // still has every one after (one warning log line names both servers and
  // the GTID position; the observer hears OnServer); otherwise RunFrom fails
  // (kRefused) with the refusal's text, as it does for the server's own
  // refusal of the GTID position, and for another server while no GTID
  // position is known. `pos` alone belongs to the first server met.
  util::Status RunFrom(BinlogPosition pos, uint64_t row_events_done = 0);
  // The same from `point`: its position and GTID position belong to
  // `point.server` (null: the first server met); inside a transaction
  // (`point.row_events`) its done row events are passed over, by position
  // or, on another server, by the transaction's GTID.
  util::Status RunFromPoint(StreamPoint point);

  // Ends a running or future RunFrom promptly and has the server end the
  // dump connection's thread (waiting a second at most for that); callable
  // from any thread.
  void Close();

 private:
  struct Impl;
  explicit BinlogClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A replica registered at the server (a row of SHOW REPLICA HOSTS).
struct ReplicaHost {
  uint32_t server_id = 0;
  std::string host;  // as the replica reported itself
  uint16_t port = 0;
};

// The replicas registered at the server of `conn` (SHOW REPLICA HOSTS, SHOW
// SLAVE HOSTS on servers without that spelling). Fails as the statement did
// (an account without the privilege to see them gets kRefused).
util::Result<std::vector<ReplicaHost>> RegisteredReplicas(st_mysql* conn);

// "host H, port P" for each of `replicas` with `server_id`, joined by "; ";
// empty when there is none.
std::string DescribeReplicas(const std::vector<ReplicaHost>& replicas, uint32_t server_id);

// Splits "host:port"; the port must be 1..65535.
util::Status ParseHostPort(std::string_view addr, std::string& host, uint16_t& port);

}  // namespace binlog
