// One client connection to the server, with its prepared statements.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mysql/link.h"
#include "lib/mysql/options.h"
#include "lib/mysql/statement.h"
#include "lib/util/error.h"
#include "lib/util/value.h"

struct st_mysql;
struct st_mysql_stmt;

namespace mysql {

// A connected MYSQL handle. Move-only; used by one thread at a time.
class Connection {
 public:
  // Connects with `options` through Link::Open (TCP; the error text says
  // whether the server was unreachable, the credentials were refused or the
  // database is unknown).
  static util::Result<Connection> Open(const Options& options);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Prepares `sql` (reusing a statement this connection prepared before),
  // binds `args` to its placeholders in order, runs it and hands the result
  // to `sink`. `started` becomes true once sink.Start has been called, so a
  // caller can tell whether retrying could deliver rows twice.
  util::Status Query(std::string_view sql, std::span<const util::Value* const> args, RowSink& sink,
                     bool& started);

  // The client or server error number of the last failed Query, 0 when the
  // failure did not come from the server or the client library. Errors that
  // come with a number carry its kind (ErrorKindOf).
  unsigned last_errno() const { return last_errno_; }

  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

 private:
  struct StmtCloser {
    void operator()(st_mysql_stmt* s) const;
  };
  using StmtPtr = std::unique_ptr<st_mysql_stmt, StmtCloser>;
  struct CachedStmt {
    std::string sql;
    StmtPtr stmt;
    uint64_t last_used = 0;
  };

  explicit Connection(Link link);

  // The prepared statement for `sql`, from the cache or newly prepared.
  util::Result<st_mysql_stmt*> Prepare(std::string_view sql);
  // Closes the cached statement `stmt` (after it failed).
  void Forget(st_mysql_stmt* stmt);
  util::Error StmtError(st_mysql_stmt* stmt, std::string_view what, std::string_view sql);

  Link link_;
  std::vector<CachedStmt> stmts_;
  uint64_t use_counter_ = 0;
  unsigned last_errno_ = 0;
  std::chrono::steady_clock::time_point opened_at_;
};

}  // namespace mysql
