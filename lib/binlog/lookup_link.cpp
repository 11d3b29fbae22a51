/*
 * Runs plain SQL over one lazily opened connection and turns the text rows into positions, GTID
 * positions, table layouts and replica lists. A request takes the mutex, has Ensure open the
 * connection if there is none, then sends its queries, so the several queries behind a head point
 * are not interleaved with another thread's. The private helpers expect the mutex to be held
 * already. Where a request drops the connection over a lost link, the null link makes the next
 * Ensure connect again.
 */
#include "lib/binlog/lookup_link.h"

#include <mysql.h>
#include <mysqld_error.h>

#include <charconv>

#include "lib/binlog/client.h"
#include "lib/binlog/server_facts.h"
#include "lib/util/number.h"

namespace binlog {

// Asks with the newer spelling first and falls back to the older one only on a syntax error, so a
// refused privilege or a lost link is reported as it came.
util::Result<std::vector<ReplicaHost>> RegisteredReplicas(st_mysql* conn) {
  auto rows = Query(conn, "SHOW REPLICA HOSTS");
  if (!rows && mysql_errno(conn) == ER_PARSE_ERROR) rows = Query(conn, "SHOW SLAVE HOSTS");
  if (!rows) return util::Fail(rows.error().Context("registered replicas"));
  std::vector<ReplicaHost> out;
  for (const TextRow& row : *rows) {
    // Server_id, Host, Port first on every server.
    if (row.size() < 3 || !row[0]) continue;
    ReplicaHost r;
    // from_chars leaves its target alone when the text is no number or does not fit, so both start
    // at 0.
    uint32_t id = 0;
    unsigned port = 0;
    std::from_chars(row[0]->data(), row[0]->data() + row[0]->size(), id);
    if (row[2]) std::from_chars(row[2]->data(), row[2]->data() + row[2]->size(), port);
    r.server_id = id;
    r.host = row[1].value_or("");
    r.port = static_cast<uint16_t>(port);
    out.push_back(std::move(r));
  }
  return out;
}

// Two replicas under the same id, the second without a host, give "host a, port 3306; host
// unknown, port 3307".
std::string DescribeReplicas(const std::vector<ReplicaHost>& replicas, uint32_t server_id) {
  std::string out;
  for (const ReplicaHost& r : replicas) {
    if (r.server_id != server_id) continue;
    if (!out.empty()) out += "; ";
    out += "host " + (r.host.empty() ? std::string("unknown") : r.host) + ", port " + std::to_string(r.port);
  }
  return out;
}

LookupLink::LookupLink(mysql::LinkOptions options, std::function<void(int fd)> on_socket)
    : options_(std::move(options)), on_socket_(std::move(on_socket)) {}

// A failed open leaves link_ null, so the next request tries again. The callback runs with mu_
// held.
util::Status LookupLink::Ensure() {
  if (link_) return {};
  auto c = mysql::Link::Open(options_);
  if (!c) return util::Fail(c.error());
  link_ = std::move(*c);
  if (on_socket_) on_socket_(static_cast<int>(mysql_get_socket(link_.get())));
  return {};
}

// The callback hears -1 while the descriptor is still open; after the reset the system may give
// the same number to another socket.
void LookupLink::DropLocked() {
  if (on_socket_) on_socket_(-1);
  link_.reset();
}

void LookupLink::Drop() {
  util::MutexLock lock(&mu_);
  DropLocked();
}

util::Result<std::string> LookupLink::GlobalBinlogFormat() {
  util::MutexLock lock(&mu_);
  if (auto st = Ensure(); !st) return util::Fail(st.error());
  auto fmt = Query(link_.get(), "SELECT @@global.binlog_format");
  if (!fmt) return util::Fail(fmt.error().Context("read binlog_format"));
  return FirstValue(*fmt);
}

util::Result<bool> LookupLink::LowerCaseTableNames() {
  util::MutexLock lock(&mu_);
  if (auto st = Ensure(); !st) return util::Fail(st.error());
  auto v = Query(link_.get(), "SELECT @@global.lower_case_table_names");
  if (!v) return util::Fail(v.error().Context("read lower_case_table_names"));
  // Only 1 counts: with 2 the server keeps names as they were created and merely compares them in
  // lower case.
  return FirstValue(*v) == "1";
}

util::Result<TextRow> LookupLink::MasterStatus() {
  if (auto st = Ensure(); !st) return util::Fail(st.error().Context("master position"));
  st_mysql* m = link_.get();
  auto rows = Query(m, "SHOW MASTER STATUS");
  // Read the error code now, since the next query on this connection replaces it.
  bool denied = !rows && mysql_errno(m) == ER_SPECIFIC_ACCESS_DENIED_ERROR;
  if (!rows && !rows.error().Is(util::ErrorKind::kLinkLost)) {
    rows = Query(m, "SHOW BINARY LOG STATUS");  // MySQL 8.4 dropped the old spelling
    denied |= !rows && mysql_errno(m) == ER_SPECIFIC_ACCESS_DENIED_ERROR;
  }
  // Where the first spelling was refused for want of the privilege, the
  // second one's syntax error would only hide that.
  const std::string& user = options_.user;
  if (!rows && denied) {
    return util::Fail(util::ErrorKind::kRefused,
                      "master position: the account " + user +
                          " lacks the REPLICATION CLIENT privilege (BINLOG MONITOR on MariaDB 10.5+): "
                          "GRANT REPLICATION CLIENT ON *.* TO '" + user + "'");
  }
  if (!rows) {
    if (rows.error().Is(util::ErrorKind::kLinkLost)) DropLocked();
    return util::Fail(rows.error().Context("master position"));
  }
  // PositionOf dereferences the first two cells unchecked and relies on this test.
  if (rows->empty() || (*rows)[0].size() < 2 || !(*rows)[0][0] || !(*rows)[0][1]) {
    return util::Fail("master position: binary logging is off on the server");
  }
  return std::move((*rows)[0]);
}

namespace {

util::Result<BinlogPosition> PositionOf(const TextRow& row) {
  BinlogPosition pos;
  pos.file = *row[0];
  auto offset = util::ParseNumber<uint64_t>(*row[1], "master position");
  if (!offset) return util::Fail(offset.error());
  pos.offset = *offset;
  return pos;
}

}  // namespace

util::Result<BinlogPosition> LookupLink::MasterPosition() {
  util::MutexLock lock(&mu_);
  auto row = MasterStatus();
  if (!row) return util::Fail(row.error());
  return PositionOf(*row);
}

util::Result<StreamPoint> LookupLink::HeadPoint() {
  util::MutexLock lock(&mu_);
  if (auto st = Ensure(); !st) return util::Fail(st.error().Context("master position"));
  // Read before the position: on MariaDB this gtid_binlog_pos is the first of the two samples
  // compared below.
  auto vars = ReadServerVariables(link_.get());
  if (!vars) {
    if (vars.error().Is(util::ErrorKind::kLinkLost)) DropLocked();
    return util::Fail(vars.error().Context("read the server's identity"));
  }
  auto row = MasterStatus();
  if (!row) return util::Fail(row.error());
  auto pos = PositionOf(*row);
  if (!pos) return util::Fail(pos.error());
  StreamPoint point;
  point.server = std::make_shared<const ServerIdentity>(vars->identity);
  if (vars->identity.flavor == "mysql") {
    // Executed_Gtid_Set, the fifth column, goes with the position.
    if (vars->gtids.enabled && row->size() >= 5) {
      auto set = GtidPosition::Parse("mysql", row->at(4).value_or(""));
      if (!set) return util::Fail(set.error().Context("master position's Executed_Gtid_Set"));
      point.gtid = std::move(*set);
    }
  } else {
    auto after = Query(link_.get(), "SELECT @@global.gtid_binlog_pos");
    if (!after) return util::Fail(after.error().Context("read gtid_binlog_pos"));
    auto again = GtidPosition::Parse("mariadb", FirstValue(*after));
    if (!again) return util::Fail(again.error().Context("gtid_binlog_pos"));
    // If both samples read 0-1-10, the position between them belongs to 0-1-10. If the second
    // reads 0-1-11, that commit may lie on either side of the position, so neither sample can be
    // trusted to match it.
    if (*again == vars->gtids.binlog_pos) {
      point.gtid = vars->gtids.binlog_pos;
    } else {
      // A commit came in between: the binlog itself says.
      auto at = binlog::GtidPositionAt(link_.get(), "mariadb", *pos);
      if (!at) return util::Fail(at.error());
      point.gtid = std::move(*at);
    }
  }
  // Moved only now, because the GTID look-up above still reads it.
  point.pos = std::move(*pos);
  return point;
}

util::Result<GtidPosition> LookupLink::GtidPositionAt(std::string_view flavor, const BinlogPosition& pos) {
  util::MutexLock lock(&mu_);
  if (auto st = Ensure(); !st) return util::Fail(st.error());
  // The qualifier is needed: the unqualified name would find this member instead of the free
  // function.
  auto at = binlog::GtidPositionAt(link_.get(), flavor, pos);
  if (!at && at.error().Is(util::ErrorKind::kLinkLost)) DropLocked();
  return at;
}

util::Result<std::optional<TableInfo>> LookupLink::Columns(const std::string& schema, const std::string& table) {
  util::MutexLock lock(&mu_);
  // Like the replication connection, a look-up connection that cannot be
  // opened is retried by the reconnect loop, however the attempt failed.
  if (auto st = Ensure(); !st) return util::Fail(st.error().WithKind(util::ErrorKind::kLinkLost));
  auto info = LoadTableInfo(link_.get(), schema, table);
  // Other errors keep the connection, which can still serve the next request.
  if (!info && info.error().Is(util::ErrorKind::kLinkLost)) DropLocked();
  return info;
}

// Takes no lock here, as MasterPosition takes it itself.
util::Result<BinlogPosition> LookupLink::Head() { return MasterPosition(); }

util::Status LookupLink::Collations(CollationMap& out) {
  util::MutexLock lock(&mu_);
  if (auto st = Ensure(); !st) return util::Fail(st.error().WithKind(util::ErrorKind::kLinkLost));
  auto st = LoadCollations(link_.get(), out);
  if (!st && st.error().Is(util::ErrorKind::kLinkLost)) DropLocked();
  return st;
}

// Best effort: a failed connect or query reads the same as no replica found.
std::string LookupLink::ReplicasWith(uint32_t server_id) {
  util::MutexLock lock(&mu_);
  if (!Ensure()) return "";
  auto replicas = RegisteredReplicas(link_.get());
  return replicas ? DescribeReplicas(*replicas, server_id) : "";
}

// Waits for a request in progress, and may open the connection just for this statement.
void LookupLink::Kill(unsigned long server_thread) {
  util::MutexLock lock(&mu_);
  if (Ensure()) (void)Query(link_.get(), "KILL CONNECTION " + std::to_string(server_thread));
}

}  // namespace binlog
