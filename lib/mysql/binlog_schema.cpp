/*
 * Opens MySQL connections, runs text queries and reads column lists, and decides which tables are
 * watched. Connect gives an owned handle that Query and LoadTableInfo borrow. After a failure the
 * caller passes mysql_errno to IsConnectionError to choose between reconnecting and giving up, so
 * no other call on that handle may come in between. TableFilter is separate and matches
 * "schema.table" keys against compiled patterns.
 */
#include "lib/mysql/binlog_schema.h"

#include <errmsg.h>
#include <mysql.h>
#include <re2/re2.h>

namespace mysql {
namespace {

std::string Escape(MYSQL* conn, std::string_view s) {
  // Worst case is every byte escaped, plus the terminator: for "a'b" the buffer has 7 bytes and 4
  // are kept.
  std::string out(s.size() * 2 + 1, '\0');
  unsigned long n = mysql_real_escape_string(conn, out.data(), s.data(), s.size());
  out.resize(n);
  return out;
}

}  // namespace

void MysqlCloser::operator()(st_mysql* m) const { mysql_close(m); }

util::Result<MysqlConn> Connect(const ConnectOptions& opts) {
  // Owned from the start, so each early return frees the handle. The options have to be set before
  // mysql_real_connect to take effect.
  MysqlConn conn(mysql_init(nullptr));
  if (!conn) return util::Fail("mysql_init: out of memory");
  unsigned connect_timeout = static_cast<unsigned>(opts.connect_timeout.count());
  mysql_options(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  // Zero leaves the library's own time-outs in place. The write time-out follows the read
  // time-out.
  if (opts.read_timeout.count() > 0) {
    unsigned read_timeout = static_cast<unsigned>(opts.read_timeout.count());
    mysql_options(conn.get(), MYSQL_OPT_READ_TIMEOUT, &read_timeout);
    mysql_options(conn.get(), MYSQL_OPT_WRITE_TIMEOUT, &read_timeout);
  }
  if (!opts.charset.empty()) mysql_options(conn.get(), MYSQL_SET_CHARSET_NAME, opts.charset.c_str());
  // A row event may span several 16 MiB protocol packets; the library's own
  // limit on a reassembled packet must not be the smaller one.
  unsigned long max_packet = 1ul << 30;
  mysql_options(conn.get(), MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
  if (!mysql_real_connect(conn.get(), opts.host.c_str(), opts.user.c_str(), opts.password.c_str(),
                          nullptr, opts.port, nullptr, 0)) {
    return util::Fail("connect to " + opts.host + ":" + std::to_string(opts.port) + ": " +
                      mysql_error(conn.get()));
  }
  return conn;
}

// True when the connection can't be used further and must be reopened. An errno of 0 gives false.
bool IsConnectionError(unsigned err) {
  switch (err) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_UNKNOWN_HOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1927:  // ER_CONNECTION_KILLED
      return true;
    default:
      return false;
  }
}

// Reads the whole result into memory, so the connection is free for the next query on return. SQL
// NULL becomes an empty optional, distinct from an empty string.
util::Result<std::vector<TextRow>> Query(st_mysql* conn, std::string_view sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
    return util::Fail(std::string(mysql_error(conn)));
  }
  std::vector<TextRow> rows;
  MYSQL_RES* res = mysql_store_result(conn);
  if (!res) {
    // No result set is normal for statements such as SET. If columns were expected, fetching the
    // result failed.
    if (mysql_field_count(conn) != 0) return util::Fail(std::string(mysql_error(conn)));
    return rows;
  }
  unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lens = mysql_fetch_lengths(res);
    TextRow& out = rows.emplace_back(n);
    for (unsigned i = 0; i < n; ++i) {
      // The length is passed because a value may contain zero bytes.
      if (row[i]) out[i].emplace(row[i], lens[i]);
    }
  }
  mysql_free_result(res);
  return rows;
}

util::Result<std::optional<TableInfo>> LoadTableInfo(st_mysql* conn, std::string_view schema,
                                                     std::string_view table) {
  std::string sql =
      "SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
      Escape(conn, schema) + "' AND TABLE_NAME = '" + Escape(conn, table) +
      "' ORDER BY ORDINAL_POSITION";
  auto rows = Query(conn, sql);
  if (!rows) return util::Fail(rows.error());
  // No columns means no such table, which is an answer and not an error.
  if (rows->empty()) return std::optional<TableInfo>();
  TableInfo info;
  info.schema.assign(schema);
  info.name.assign(table);
  info.columns.reserve(rows->size());
  info.unsigned_.reserve(rows->size());
  for (const TextRow& r : *rows) {
    info.columns.push_back(r[0].value_or(""));
    const std::string type = r[1].value_or("");
    // For example "int(10) unsigned" gives true. The flags share their index with columns, in
    // table order.
    info.unsigned_.push_back(type.find("unsigned") != std::string::npos);
  }
  return std::optional<TableInfo>(std::move(info));
}

util::Result<TableFilter> TableFilter::Create(const std::vector<std::string>& patterns) {
  TableFilter f;
  for (const std::string& p : patterns) {
    RE2::Options opts;
    opts.set_log_errors(false);
    // Compiled once here, so one bad pattern fails the whole filter at start-up and Pass has no
    // error to report.
    auto re = std::make_unique<RE2>(p, opts);
    if (!re->ok()) {
      return util::Fail("invalid table pattern \"" + p + "\": " + re->error());
    }
    f.patterns_.push_back(std::move(re));
  }
  return f;
}

TableFilter::TableFilter() = default;
// Defined where RE2 is a complete type, which destroying the patterns needs.
TableFilter::~TableFilter() = default;
TableFilter::TableFilter(TableFilter&&) noexcept = default;
TableFilter& TableFilter::operator=(TableFilter&&) noexcept = default;

bool TableFilter::Pass(std::string_view key) const {
  if (patterns_.empty()) return true;
  for (const auto& re : patterns_) {
    // The match is unanchored: "pre_user" also passes "forum.pre_username" unless the pattern has
    // its own anchors. One match is enough.
    if (RE2::PartialMatch(key, *re)) return true;
  }
  return false;
}

}  // namespace mysql
