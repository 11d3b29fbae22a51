/*
 * Reads table metadata from a server over a MySQL connection and decides which tables are wanted.
 * Query runs a statement and copies the whole result into optional strings, with SQL NULL as an
 * empty optional; LoadTableInfo and LoadCollations build on it and pass its errors on. TableFilter
 * stands apart from the connection: it compiles its patterns once and then matches table keys
 * against them.
 */
#include "lib/binlog/schema.h"

#include <mysql.h>
#include <re2/re2.h>

#include "lib/mysql/link.h"
#include "lib/util/charset.h"
#include "lib/util/number.h"

namespace binlog {
namespace {

// The last failure on `conn`: the server's or library's text, with the kind
// of its number.
util::Error QueryError(MYSQL* conn) {
  return util::Error(mysql::ErrorKindOf(mysql_errno(conn)), mysql_error(conn));
}

}  // namespace

util::Result<std::vector<TextRow>> Query(st_mysql* conn, std::string_view sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) return util::Fail(QueryError(conn));
  std::vector<TextRow> rows;
  MYSQL_RES* res = mysql_store_result(conn);
  if (!res) {
    // A null result is normal for a statement that returns no rows. A non-zero field count means
    // rows were expected and fetching them failed.
    if (mysql_field_count(conn) != 0) return util::Fail(QueryError(conn));
    return rows;
  }
  unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // The lengths are needed because a value may contain zero bytes. They belong to the row just
    // fetched, so they are read anew each time.
    unsigned long* lens = mysql_fetch_lengths(res);
    TextRow& out = rows.emplace_back(n);
    for (unsigned i = 0; i < n; ++i) {
      if (row[i]) out[i].emplace(row[i], lens[i]);
    }
  }
  mysql_free_result(res);
  return rows;
}

std::string Escape(st_mysql* conn, std::string_view s) {
  // The library requires this size: each byte may double, plus a terminating zero. For a'b that is
  // 7 bytes, of which the 4 of a\'b remain after the resize. The caller adds the surrounding
  // quotes.
  std::string out(s.size() * 2 + 1, '\0');
  unsigned long n = mysql_real_escape_string(conn, out.data(), s.data(), s.size());
  out.resize(n);
  return out;
}

// Splits at the first dot, so "shop.a.b" gives "shop" and "a.b". A key without a dot is a table
// name with an empty schema.
std::pair<std::string, std::string> SplitTableKey(std::string_view key) {
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos) return {std::string(), std::string(key)};
  return {std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))};
}

// No rows, no columns and a NULL all give an empty string, so use this only where they need not be
// told apart from one.
std::string FirstValue(const std::vector<TextRow>& rows) {
  return (!rows.empty() && !rows[0].empty() && rows[0][0]) ? *rows[0][0] : "";
}

util::Result<std::optional<TableInfo>> LoadTableInfo(st_mysql* conn, std::string_view schema,
                                                     std::string_view table) {
  const std::string where =
      "TABLE_SCHEMA = '" + Escape(conn, schema) + "' AND TABLE_NAME = '" + Escape(conn, table) + "'";
  // The table's collation comes with every row: one round trip.
  std::string sql =
      "SELECT COLUMN_NAME, COLUMN_TYPE, DATA_TYPE, CHARACTER_SET_NAME, (SELECT TABLE_COLLATION FROM "
      "information_schema.TABLES WHERE " + where + ") FROM information_schema.COLUMNS WHERE " + where +
      " ORDER BY ORDINAL_POSITION";
  auto rows = Query(conn, sql);
  if (!rows) return util::Fail(rows.error());
  // A table without visible columns gives an empty optional, not an error, so callers must test
  // for both.
  if (rows->empty()) return std::optional<TableInfo>();
  TableInfo info;
  info.schema.assign(schema);
  info.name.assign(table);
  info.columns.reserve(rows->size());
  info.unsigned_.reserve(rows->size());
  for (const TextRow& r : *rows) {
    // The vectors are filled in step, in column order, so index i refers to the same column in
    // each. NULLs become empty strings, as for the character set of a numeric column.
    info.columns.push_back(r[0].value_or(""));
    const std::string type = r[1].value_or("");
    info.unsigned_.push_back(type.find("unsigned") != std::string::npos);
    info.data_types.push_back(r[2].value_or(""));
    info.charsets.push_back(r[3].value_or(""));
  }
  // The collation is the same in each row, so the first is enough. If it is NULL or empty,
  // default_charset keeps its initial value.
  if (const auto& collation = (*rows)[0][4]; collation && !collation->empty()) {
    info.default_charset = util::CharsetOfCollation(*collation);
  }
  return std::optional<TableInfo>(std::move(info));
}

// Adds to `out` without clearing it and overwrites known ids. If an id fails to parse, the entries
// stored before it remain.
util::Status LoadCollations(st_mysql* conn, CollationMap& out) {
  auto rows = Query(conn, "SELECT ID, CHARACTER_SET_NAME FROM information_schema.COLLATIONS");
  if (!rows) return util::Fail(rows.error());
  for (const TextRow& r : *rows) {
    if (r.size() < 2 || !r[0] || !r[1]) continue;
    auto id = util::ParseNumber<uint32_t>(*r[0], "collation id");
    if (!id) return util::Fail(id.error().Context("read the server's collations"));
    out[*id] = *r[1];
  }
  return {};
}

util::Result<TableFilter> TableFilter::Create(const std::vector<std::string>& patterns) {
  TableFilter f;
  for (const std::string& p : patterns) {
    RE2::Options opts;
    // RE2 would otherwise log a bad pattern itself; here it is returned as an error, and the first
    // one ends the call.
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(p, opts);
    if (!re->ok()) {
      return util::Fail("invalid table pattern \"" + p + "\": " + re->error());
    }
    f.patterns_.push_back(std::move(re));
  }
  return f;
}

TableFilter::TableFilter() = default;
TableFilter::~TableFilter() = default;
TableFilter::TableFilter(TableFilter&&) noexcept = default;
TableFilter& TableFilter::operator=(TableFilter&&) noexcept = default;

// An empty filter passes every table. Otherwise one match anywhere in the key is enough: the
// pattern shop.orders also passes "myshop.orders_old" unless it is anchored with ^ and $.
bool TableFilter::Pass(std::string_view key) const {
  if (patterns_.empty()) return true;
  for (const auto& re : patterns_) {
    if (RE2::PartialMatch(key, *re)) return true;
  }
  return false;
}

}  // namespace binlog
