// The forum database session: a pooled, thread-safe reader of one database.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/mysql/options.h"
#include "lib/mysql/pool.h"
#include "lib/mysql/statement.h"
#include "lib/util/error.h"
#include "lib/util/value.h"

namespace mysql {

// The first row of a raw query: (column name or alias, value) pairs in
// column order. Empty when the query found no row.
class RowMap {
 public:
  using Entry = std::pair<std::string, util::Value>;

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // The value of column `name` (exact spelling), or nullptr. Callers may
  // move the value out.
  const util::Value* Find(std::string_view name) const;
  util::Value* Find(std::string_view name);

  void Add(std::string name, util::Value value) {
    entries_.emplace_back(std::move(name), std::move(value));
  }

 private:
  std::vector<Entry> entries_;
};

// All rows of a raw query.
struct Rows {
  std::vector<std::string> columns;
  std::vector<util::Row> rows;
};

// A session on one database. Every statement is prepared and every value is
// bound, never written into the SQL text. Safe for use by many threads; the
// pool bounds how many connections they hold. Move-only.
class Session {
 public:
  // Opens the pool and connects once to check the server, the credentials
  // and the database; that connection stays in the pool for reuse.
  static util::Result<Session> Open(Options options);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Runs `sql` with `args` bound to its "?" placeholders (see Param for
  // lists) and hands the result to `sink`. A connection that died while
  // idle is replaced and the statement retried once on a new connection.
  util::Status Query(std::string_view sql, Params args, RowSink& sink) const;
  util::Status Query(std::string_view sql, std::initializer_list<Param> args,
                     RowSink& sink) const {
    return Query(sql, Params(args.begin(), args.size()), sink);
  }

  // The first row of `sql` as a map from column name to value (typed by
  // ColumnValueType); an empty map when there is no row.
  util::Result<RowMap> QueryMap(std::string_view sql, Params args) const;
  util::Result<RowMap> QueryMap(std::string_view sql, std::initializer_list<Param> args = {}) const {
    return QueryMap(sql, Params(args.begin(), args.size()));
  }

  // Every row of `sql`, typed like QueryMap.
  util::Result<Rows> QueryRows(std::string_view sql, Params args) const;
  util::Result<Rows> QueryRows(std::string_view sql, std::initializer_list<Param> args = {}) const {
    return QueryRows(sql, Params(args.begin(), args.size()));
  }

  // The database the connections use by default.
  const std::string& database() const;

  PoolStats Stats() const;

 private:
  explicit Session(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

}  // namespace mysql
