// The pieces of one prepared statement: bound parameters, result column
// typing, and the row callback through which results are delivered.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/value.h"

namespace mysql {

// One value bound to a "?" placeholder: a single value, or a list that turns
// its "?" into a parenthesised, comma-separated list of placeholders, each
// bound ("tid in ?" becomes "tid in (?, ?, ?)"; an empty list gives "(NULL)").
class Param {
 public:
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Param> &&
             std::is_constructible_v<util::Value, T &&>)
  Param(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT: implicit by design
  Param(std::string_view s) : value_(std::string(s)) {}  // NOLINT

  // A list parameter holding `values`.
  static Param List(std::vector<util::Value> values) {
    Param p{util::Absent{}};
    p.list_ = std::move(values);
    p.is_list_ = true;
    return p;
  }
  // A list parameter holding a copy of each element of `values`.
  template <class T>
  static Param List(std::span<const T> values) {
    std::vector<util::Value> v;
    v.reserve(values.size());
    for (const T& x : values) v.emplace_back(x);
    return List(std::move(v));
  }

  bool is_list() const { return is_list_; }
  // REQUIRES: !is_list().
  const util::Value& value() const { return value_; }
  // REQUIRES: is_list().
  const std::vector<util::Value>& list() const { return list_; }

 private:
  util::Value value_;
  std::vector<util::Value> list_;
  bool is_list_ = false;
};

using Params = std::span<const Param>;

// Rewrites `sql` for `params`: each "?" outside quoted text takes the next
// parameter; a list parameter expands its "?" into "(?, ...)". Fills `out_sql`
// (left empty when no list is present and `sql` can be used as it stands) and
// `out_values` with the flat values in placeholder order. Fails when the
// number of placeholders differs from the number of parameters.
util::Status ExpandParams(std::string_view sql, Params params, std::string& out_sql,
                          std::vector<const util::Value*>& out_values);

// The util::Value alternative a result column yields.
enum class ValueType : uint8_t {
  kNull,  // the NULL type (SELECT NULL): always absent
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat,
  kDouble,
  kText,   // character columns; also DECIMAL, dates and times as text
  kBytes,  // binary strings (character set "binary")
};

// How result columns are typed.
enum class Typing {
  // The session's rule below.
  kSession,
  // As a row image of the binary log holds the same row, so that rules
  // written for row events read query results alike: every integer column
  // keeps its declared width and signedness (also one that may be NULL),
  // YEAR is int64, DECIMAL double, and BLOB and TEXT columns give bytes
  // (the text in the connection's character set); the rest as kSession.
  // (ENUM and SET still give their text: the log holds their numbers.)
  kStored,
};

// The typing rule: an integer column declared NOT NULL keeps its own width
// (TINYINT 8, SMALLINT/YEAR 16, MEDIUMINT/INT 32, BIGINT 64) and signedness;
// an integer column that may be NULL gives int64; FLOAT float, DOUBLE double;
// character columns text unless their character set is binary (63), which
// gives bytes; DECIMAL, dates, times and everything else textual as text.
// `type` is the protocol field type, `flags` the field flags. With
// Typing::kStored, as that says.
ValueType ColumnValueType(unsigned type, unsigned flags, unsigned charsetnr, Typing typing = Typing::kSession);

// True for the eight integer kinds.
inline bool IsIntegerType(ValueType t) { return t >= ValueType::kInt8 && t <= ValueType::kUint64; }

// One result column, valid for the duration of the query.
struct Column {
  std::string_view name;  // column name or alias
  ValueType type;
};

// One column of the current row, valid only until the next row.
struct Cell {
  ValueType type = ValueType::kNull;
  bool null = true;
  // For integers: the raw value, read as `u` when the column is UNSIGNED,
  // else as `i` (the same 64 bits).
  bool is_unsigned = false;
  union {
    int64_t i = 0;
    uint64_t u;
  };
  double d = 0;           // FLOAT (widened exactly) and DOUBLE
  std::string_view text;  // text and bytes kinds
};

// The cell as a dynamic value, typed by the column's ValueType.
util::Value ToValue(const Cell& cell);

// Receives the result of a query: its columns once, then each row.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // How the result's columns are to be typed.
  virtual Typing typing() const { return Typing::kSession; }
  // Called once before the first row (also for an empty result).
  virtual util::Status Start(std::span<const Column> columns) = 0;
  // Called for each row in order; returns false to skip the remaining rows.
  // An error ends the query with that error.
  virtual util::Result<bool> Row(std::span<const Cell> cells) = 0;
};

}  // namespace mysql
