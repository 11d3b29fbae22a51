// What the binlog client asks the server over plain SQL: connections of its
// own (Connector/C), column names and signedness of a table, and the watch
// filter on "schema.table".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

struct st_mysql;
namespace re2 {
class RE2;
}

namespace mysql {

// Column names and signedness of one table, as the server reports them.
struct TableInfo {
  std::string schema;
  std::string name;
  std::vector<std::string> columns;  // in column order
  std::vector<bool> unsigned_;       // parallel to columns
};

struct MysqlCloser {
  void operator()(st_mysql* m) const;
};
// One Connector/C connection, closed on destruction.
using MysqlConn = std::unique_ptr<st_mysql, MysqlCloser>;

struct ConnectOptions {
  std::string host;
  uint16_t port = 3306;
  std::string user;
  std::string password;
  std::string charset;  // empty: the library default
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds read_timeout{30};  // 0: none
};

// Opens a connection. The error text includes the server's message.
util::Result<MysqlConn> Connect(const ConnectOptions& opts);

// True when Connector/C error `err` means the connection is gone (as opposed
// to a statement the server refused).
bool IsConnectionError(unsigned err);

// One result row; NULL fields are nullopt.
using TextRow = std::vector<std::optional<std::string>>;

// Runs `sql` and returns its rows as text (none for statements without a
// result). On failure, mysql_errno(conn) tells the kind of error.
util::Result<std::vector<TextRow>> Query(st_mysql* conn, std::string_view sql);

// Column names and signedness of `schema`.`table` from information_schema,
// or nullopt when the table does not exist (dropped).
util::Result<std::optional<TableInfo>> LoadTableInfo(st_mysql* conn, std::string_view schema,
                                                     std::string_view table);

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

}  // namespace mysql
