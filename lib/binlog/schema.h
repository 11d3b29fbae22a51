// What the binlog client asks the server over plain SQL on a mysql::Link:
// text queries, column names and signedness of a table; and the watch filter
// on "schema.table".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/util/error.h"

struct st_mysql;
namespace re2 {
class RE2;
}

namespace binlog {

// Column names and signedness of one table, as the server reports them or as
// the binlog's table map gives them.
struct TableInfo {
  std::string schema;
  std::string name;
  std::vector<std::string> columns;  // in column order
  std::vector<bool> unsigned_;       // parallel to columns
  std::vector<std::string> charsets = {};    // parallel to columns when known; "" for non-text
  std::vector<std::string> data_types = {};  // the server's DATA_TYPE ("int"), when looked up
  std::string default_charset = {};          // the table's default character set, when looked up
};

// Table key "schema.table" split at the first dot into (schema, table); a
// key without a dot is a table of no schema ("", key).
std::pair<std::string, std::string> SplitTableKey(std::string_view key);

// MySQL character set names by collation id.
using CollationMap = std::unordered_map<uint32_t, std::string>;

// One result row; NULL fields are nullopt.
using TextRow = std::vector<std::optional<std::string>>;

// Runs `sql` and returns its rows as text (none for statements without a
// result). A failure carries the kind of its error number
// (mysql::ErrorKindOf): kLinkLost when the link is gone.
util::Result<std::vector<TextRow>> Query(st_mysql* conn, std::string_view sql);

// `s` escaped for a string literal of `conn`'s server, quotes not included.
std::string Escape(st_mysql* conn, std::string_view s);

// The first field of the first row of `rows` ("SELECT @@global.x"); empty
// when there is none or it is NULL.
std::string FirstValue(const std::vector<TextRow>& rows);

// Column names, signedness, data types and character sets of
// `schema`.`table`, and its default character set, from information_schema,
// or nullopt when the table does not exist (dropped). Fails as Query does.
util::Result<std::optional<TableInfo>> LoadTableInfo(st_mysql* conn, std::string_view schema,
                                                     std::string_view table);

// Fills `out` with every collation id of the server and its character set
// (information_schema.COLLATIONS). Fails as Query does.
util::Status LoadCollations(st_mysql* conn, CollationMap& out);

// The watch filter: a key passes when any pattern matches anywhere in it
// (unless the pattern anchors itself); with no patterns every key passes.
class TableFilter {
 public:
  // Compiles `patterns`; the error names the first invalid one.
  static util::Result<TableFilter> Create(const std::vector<std::string>& patterns);
  TableFilter();
  ~TableFilter();
  TableFilter(TableFilter&&) noexcept;
  TableFilter& operator=(TableFilter&&) noexcept;

  bool Pass(std::string_view key) const;

 private:
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
};

}  // namespace binlog
