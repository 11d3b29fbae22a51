#include "lib/mysql/connection.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lib/util/charset.h"

namespace mysql {

namespace {

// Prepared statements kept per connection: enough for the handful of
// look-ups an adapter repeats per row event.
constexpr size_t kStatementCacheSize = 32;
// Smallest result buffer: also holds the text of any date or time value,
// whose max_length is its binary length rather than its text length.
constexpr unsigned long kMinColumnBuffer = 64;
constexpr size_t kSqlInErrors = 300;

std::string Describe(std::string_view sql) {
  if (sql.size() <= kSqlInErrors) return std::string(sql);
  return std::string(sql.substr(0, kSqlInErrors)) + "...";
}

// Binds one parameter value. The buffer points into `v`, which outlives the
// execution; the library does not write parameter buffers.
void BindParam(MYSQL_BIND& b, const util::Value& v) {
  std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        void* p = const_cast<T*>(&x);
        if constexpr (std::is_same_v<T, util::Absent>) {
          b.buffer_type = MYSQL_TYPE_NULL;
        } else if constexpr (std::is_same_v<T, std::string>) {
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(x.data());
          b.buffer_length = x.size();
        } else if constexpr (std::is_same_v<T, util::Bytes>) {
          b.buffer_type = MYSQL_TYPE_BLOB;
          b.buffer = const_cast<char*>(x.data.data());
          b.buffer_length = x.data.size();
        } else if constexpr (std::is_same_v<T, float>) {
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = p;
        } else if constexpr (std::is_same_v<T, double>) {
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = p;
        } else {
          static_assert(std::is_integral_v<T>);
          b.buffer_type = sizeof(T) == 1   ? MYSQL_TYPE_TINY
                          : sizeof(T) == 2 ? MYSQL_TYPE_SHORT
                          : sizeof(T) == 4 ? MYSQL_TYPE_LONG
                                           : MYSQL_TYPE_LONGLONG;
          b.buffer = p;
          b.is_unsigned = std::is_unsigned_v<T>;
        }
      },
      v);
}

// The converter of a text result column whose character set is not UTF-8;
// none for UTF-8 sets, for bytes (the binary set) and for sets iconv lacks.
std::optional<util::CharsetConverter> TextConverter(const MYSQL_FIELD& f) {
  constexpr unsigned kBinaryCharset = 63;
  if (f.charsetnr == kBinaryCharset) return std::nullopt;
  const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(f.charsetnr);
  if (cs == nullptr || cs->csname == nullptr) return std::nullopt;
  auto conv = util::CharsetConverter::Open(cs->csname);
  if (!conv || conv->is_utf8()) return std::nullopt;
  return std::move(*conv);
}

// Fetch buffers of one result column.
struct OutColumn {
  std::unique_ptr<char[]> buf;
  unsigned long cap = 0;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  int64_t ival = 0;
  float fval = 0;
  double dval = 0;
  bool textual = false;

  void Grow(MYSQL_BIND& b, unsigned long need) {
    cap = std::max(need, kMinColumnBuffer);
    buf = std::make_unique_for_overwrite<char[]>(cap);
    b.buffer = buf.get();
    b.buffer_length = cap;
  }
};

struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// Frees the stored rows of `stmt`. The library frees them only while its
// row cursor is inside the result; once every row was fetched it keeps them
// until the statement runs again or is closed, which for a cached statement
// that read a long text can be a long time. Rewinding the cursor first makes
// the free take effect. Only while rows are stored: a rewound cursor over
// nothing would leave the statement looking mid-fetch, and its next run
// would wait to drain rows that never come.
void FreeStoredRows(MYSQL_STMT* stmt) {
  if (mysql_stmt_num_rows(stmt) > 0) mysql_stmt_data_seek(stmt, 0);
  mysql_stmt_free_result(stmt);
}

// Frees the stored rows of a statement on every way out, so that the cached
// statement can run again.
struct FreeStmtResult {
  MYSQL_STMT* stmt;
  ~FreeStmtResult() { FreeStoredRows(stmt); }
};

}  // namespace

void Connection::StmtCloser::operator()(st_mysql_stmt* s) const { mysql_stmt_close(s); }

Connection::Connection(Link link)
    : link_(std::move(link)), opened_at_(std::chrono::steady_clock::now()) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() {
  // Statements belong to the handle: close them first.
  stmts_.clear();
}

util::Result<Connection> Connection::Open(const Options& o) {
  auto opened = Link::Open(o);
  if (!opened) return util::Fail(opened.error());
  return Connection(std::move(*opened));
}

util::Error Connection::StmtError(st_mysql_stmt* stmt, std::string_view what,
                                  std::string_view sql) {
  last_errno_ = mysql_stmt_errno(stmt);
  std::string text(what);
  text.append(" \"").append(Describe(sql)).append("\": ").append(mysql_stmt_error(stmt));
  text.append(" (").append(std::to_string(last_errno_)).append(")");
  return util::Error(ErrorKindOf(last_errno_), std::move(text));
}

util::Result<st_mysql_stmt*> Connection::Prepare(std::string_view sql) {
  ++use_counter_;
  for (CachedStmt& c : stmts_) {
    if (c.sql == sql) {
      c.last_used = use_counter_;
      return c.stmt.get();
    }
  }
  StmtPtr stmt(mysql_stmt_init(link_.get()));
  if (!stmt) {
    last_errno_ = mysql_errno(link_.get());
    return util::Fail(LinkError(link_.get(), "mysql_stmt_init"));
  }
  my_bool on = 1;
  mysql_stmt_attr_set(stmt.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &on);
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    return util::Fail(StmtError(stmt.get(), "prepare", sql));
  }
  if (stmts_.size() >= kStatementCacheSize) {
    auto oldest = std::min_element(stmts_.begin(), stmts_.end(),
                                   [](const CachedStmt& a, const CachedStmt& b) {
                                     return a.last_used < b.last_used;
                                   });
    stmts_.erase(oldest);
  }
  stmts_.push_back(CachedStmt{std::string(sql), std::move(stmt), use_counter_});
  return stmts_.back().stmt.get();
}

void Connection::Forget(st_mysql_stmt* stmt) {
  std::erase_if(stmts_, [stmt](const CachedStmt& c) { return c.stmt.get() == stmt; });
}

util::Status Connection::Query(std::string_view sql, std::span<const util::Value* const> args,
                               RowSink& sink, bool& started) {
  last_errno_ = 0;
  started = false;
  auto prepared = Prepare(sql);
  if (!prepared) return util::Fail(prepared.error());
  MYSQL_STMT* stmt = *prepared;

  // Any failure from here on may leave the statement in a state we do not
  // track: close it rather than reuse it.
  auto fail = [&](std::string_view what) {
    util::Error e = StmtError(stmt, what, sql);
    Forget(stmt);
    return util::Fail(std::move(e));
  };

  const unsigned long param_count = mysql_stmt_param_count(stmt);
  if (param_count != args.size()) {
    return util::Fail("statement \"" + Describe(sql) + "\" has " + std::to_string(param_count) +
                      " placeholders but " + std::to_string(args.size()) +
                      " values were given");
  }
  std::vector<MYSQL_BIND> in(args.size());
  for (size_t i = 0; i < args.size(); ++i) BindParam(in[i], *args[i]);
  if (!in.empty() && mysql_stmt_bind_param(stmt, in.data()) != 0) return fail("bind");
  if (mysql_stmt_execute(stmt) != 0) return fail("execute");
  if (mysql_stmt_field_count(stmt) == 0) {  // no result set
    (void)ReleasePacketBuffer(link_.get());  // after a long parameter; false: small already
    started = true;
    return sink.Start({});
  }
  // Storing the whole result first keeps a lost connection from surfacing
  // after rows were delivered, and sizes the buffers (max_length).
  if (mysql_stmt_store_result(stmt) != 0) return fail("read result of");
  FreeStmtResult free_result{stmt};
  // The rows are in the statement's own memory now; a packet buffer that a
  // long value grew need not stay that size.
  (void)ReleasePacketBuffer(link_.get());  // false: small already
  // A single row is copied into the fetch buffers by its fetch; its stored
  // copy is freed before the row is handed on, so that a long value is not
  // held three times (stored, fetched, and the caller's copy) at once.
  const bool single_row = mysql_stmt_num_rows(stmt) == 1;
  std::unique_ptr<MYSQL_RES, ResultFreer> meta(mysql_stmt_result_metadata(stmt));
  if (!meta) return fail("read columns of");

  const unsigned n = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  std::vector<Column> columns(n);
  std::vector<OutColumn> out(n);
  std::vector<MYSQL_BIND> binds(n);
  std::vector<Cell> cells(n);
  // Text comes in the result's character set (the connection's); callers
  // get UTF-8. UTF-8 results are passed on without a copy.
  std::vector<std::optional<util::CharsetConverter>> converters(n);
  std::vector<std::string> converted(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    const ValueType type = ColumnValueType(f.type, f.flags, f.charsetnr, sink.typing());
    columns[i] = Column{std::string_view(f.name, f.name_length), type};
    cells[i].type = type;
    MYSQL_BIND& b = binds[i];
    OutColumn& o = out[i];
    b.length = &o.length;
    b.is_null = &o.is_null;
    b.error = &o.error;
    if (IsIntegerType(type)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &o.ival;
      // Read with the column's own signedness; nullable unsigned columns
      // still become int64 in ToValue.
      b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
      cells[i].is_unsigned = b.is_unsigned;
    } else if (type == ValueType::kFloat) {
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &o.fval;
    } else if (type == ValueType::kDouble) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &o.dval;
    } else {
      b.buffer_type = MYSQL_TYPE_STRING;
      o.textual = true;
      o.Grow(b, f.max_length + 1);
      if (type == ValueType::kText) converters[i] = TextConverter(f);
    }
  }
  if (n > 0 && mysql_stmt_bind_result(stmt, binds.data()) != 0) return fail("bind result of");
  started = true;
  if (auto st = sink.Start(columns); !st) return st;

  for (;;) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return fail("fetch");
    if (rc == MYSQL_DATA_TRUNCATED) {
      // A value longer than its buffer: grow the buffer, read the value
      // again, and keep the bigger buffer for the following rows.
      bool rebind = false;
      for (unsigned i = 0; i < n; ++i) {
        OutColumn& o = out[i];
        if (!o.textual || o.is_null || o.length <= o.cap) continue;
        o.Grow(binds[i], o.length + 1);
        if (mysql_stmt_fetch_column(stmt, &binds[i], i, 0) != 0) return fail("fetch");
        rebind = true;
      }
      if (rebind && mysql_stmt_bind_result(stmt, binds.data()) != 0) return fail("bind result of");
    }
    for (unsigned i = 0; i < n; ++i) {
      const OutColumn& o = out[i];
      Cell& c = cells[i];
      c.null = o.is_null != 0 || c.type == ValueType::kNull;
      if (c.null) continue;
      if (binds[i].buffer_type == MYSQL_TYPE_LONGLONG) {
        c.i = o.ival;
      } else if (binds[i].buffer_type == MYSQL_TYPE_FLOAT) {
        c.d = o.fval;
      } else if (binds[i].buffer_type == MYSQL_TYPE_DOUBLE) {
        c.d = o.dval;
      } else {
        c.text = std::string_view(o.buf.get(), o.length);
        if (converters[i]) {
          converted[i].clear();
          converters[i]->Append(converted[i], c.text);
          c.text = converted[i];
        }
      }
    }
    if (single_row) FreeStoredRows(stmt);
    auto more = sink.Row(cells);
    if (!more) return util::Fail(more.error());
    if (!*more || single_row) break;
  }
  return {};
}

}  // namespace mysql
