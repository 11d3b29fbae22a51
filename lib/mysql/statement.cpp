/*
 * Covers the two ends of a prepared statement. On the way in, ExpandParams matches parameters to
 * placeholders and flattens lists. On the way out, ColumnValueType picks a kind for each result
 * column, and ToValue uses the kind stored in a cell to build an owned value. The functions keep
 * no state between calls.
 */
#include "lib/mysql/statement.h"

#include <mysql.h>

#include <string>

namespace mysql {

namespace {

// Calls `on_placeholder(pos)` for each "?" of `sql` that lies outside quoted
// text ('...', "...", `...`), so that a "?" inside a literal is never bound.
template <class F>
void ForEachPlaceholder(std::string_view sql, F&& on_placeholder) {
  // The quote character that opened the current literal, or 0 outside one. A doubled quote, as in
  // 'it''s', closes and reopens the literal, so the scan stays in step.
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      // Backslash escapes nothing inside backquotes, so there it is an ordinary character.
      if (c == '\\' && quote != '`') {
        ++i;  // the escaped character cannot end the literal
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '?') {
      on_placeholder(i);
    }
  }
}

}  // namespace

// Copies the text piecewise, breaking only at list placeholders; a single value's "?" travels
// along with the text around it. For "a=? and b in ?" with 5 and the list 7, 8, the list is met at
// position 13, giving "a=? and b in (?, ?)" and the values 5, 7, 8. The pointers in `out_values`
// refer to `params`, which must outlive them.
util::Status ExpandParams(std::string_view sql, Params params, std::string& out_sql,
                          std::vector<const util::Value*>& out_values) {
  out_sql.clear();
  out_values.clear();
  bool has_list = false;
  size_t flat = 0;
  for (const Param& p : params) {
    has_list = has_list || p.is_list();
    flat += p.is_list() ? p.list().size() : 1;
  }
  out_values.reserve(flat);
  size_t count = 0;
  size_t copied = 0;
  ForEachPlaceholder(sql, [&](size_t pos) {
    // Surplus placeholders are still counted, so the error below reports the true number.
    if (count < params.size()) {
      const Param& p = params[count];
      if (p.is_list()) {
        out_sql.append(sql.substr(copied, pos - copied));
        copied = pos + 1;
        if (p.list().empty()) {
          // "IN ()" is a syntax error in MySQL, while "IN (NULL)" is valid and matches no row.
          out_sql += "(NULL)";
        } else {
          out_sql += '(';
          for (size_t k = 0; k < p.list().size(); ++k) {
            out_sql += k == 0 ? "?" : ", ?";
            out_values.push_back(&p.list()[k]);
          }
          out_sql += ')';
        }
      } else {
        out_values.push_back(&p.value());
      }
    }
    ++count;
  });
  if (count != params.size()) {
    return util::Fail("statement has " + std::to_string(count) + " placeholders but " +
                      std::to_string(params.size()) + " values were given");
  }
  // Adds the text after the last list. Without a list nothing was copied, and `out_sql` must stay
  // empty to tell the caller to use `sql` itself.
  if (has_list) out_sql.append(sql.substr(copied));
  return {};
}

// With kStored, the first switch settles the types that differ from the session rule, and the rest
// go on to the shared switch. A nullable INT UNSIGNED, for example, gives kInt64 with kSession but
// kUint32 with kStored.
ValueType ColumnValueType(unsigned type, unsigned flags, unsigned charsetnr, Typing typing) {
  constexpr unsigned kBinaryCharset = 63;
  const bool stored = typing == Typing::kStored;
  // Treating each stored column as NOT NULL is what makes `integer` keep the declared width.
  const bool not_null = stored || (flags & NOT_NULL_FLAG) != 0;
  if (stored) {
    switch (static_cast<enum_field_types>(type)) {
      case MYSQL_TYPE_YEAR:
        return ValueType::kInt64;
      case MYSQL_TYPE_DECIMAL:
      case MYSQL_TYPE_NEWDECIMAL:
        return ValueType::kDouble;
      case MYSQL_TYPE_TINY_BLOB:
      case MYSQL_TYPE_MEDIUM_BLOB:
      case MYSQL_TYPE_LONG_BLOB:
      case MYSQL_TYPE_BLOB:
        return ValueType::kBytes;
      default:
        break;
    }
  }
  const bool is_unsigned = (flags & UNSIGNED_FLAG) != 0;
  auto integer = [&](ValueType s, ValueType u) {
    if (!not_null) return ValueType::kInt64;
    return is_unsigned ? u : s;
  };
  switch (static_cast<enum_field_types>(type)) {
    case MYSQL_TYPE_TINY:
      return integer(ValueType::kInt8, ValueType::kUint8);
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
      return integer(ValueType::kInt16, ValueType::kUint16);
    // MEDIUMINT has three bytes, and the next wider kind is 32 bits.
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
      return integer(ValueType::kInt32, ValueType::kUint32);
    case MYSQL_TYPE_LONGLONG:
      return integer(ValueType::kInt64, ValueType::kUint64);
    case MYSQL_TYPE_FLOAT:
      return ValueType::kFloat;
    case MYSQL_TYPE_DOUBLE:
      return ValueType::kDouble;
    case MYSQL_TYPE_NULL:
      return ValueType::kNull;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return ValueType::kBytes;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    // TEXT columns arrive with the BLOB types too; only the character set tells them apart.
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      // ENUM and SET arrive as STRING with the column's own character set.
      return charsetnr == kBinaryCharset ? ValueType::kBytes : ValueType::kText;
    default:
      // DECIMAL, dates, times, JSON: their text form.
      return ValueType::kText;
  }
}

util::Value ToValue(const Cell& cell) {
  // Tested first, because a NULL can occur in a column of any kind and the other fields then mean
  // nothing.
  if (cell.null) return util::Absent{};
  switch (cell.type) {
    case ValueType::kNull:
      return util::Absent{};
    case ValueType::kInt8:
      // The cast selects the alternative of util::Value, so the column's width survives in the
      // result.
      return static_cast<int8_t>(cell.i);
    case ValueType::kInt16:
      return static_cast<int16_t>(cell.i);
    case ValueType::kInt32:
      return static_cast<int32_t>(cell.i);
    case ValueType::kInt64:
      return cell.i;
    case ValueType::kUint8:
      return static_cast<uint8_t>(cell.u);
    case ValueType::kUint16:
      return static_cast<uint16_t>(cell.u);
    case ValueType::kUint32:
      return static_cast<uint32_t>(cell.u);
    case ValueType::kUint64:
      return cell.u;
    case ValueType::kFloat:
      // Loses nothing, as `d` holds a float that was widened exactly.
      return static_cast<float>(cell.d);
    case ValueType::kDouble:
      return cell.d;
    case ValueType::kText:
      // Copied because the cell's text is only valid until the next row.
      return std::string(cell.text);
    case ValueType::kBytes:
      return util::Bytes{std::string(cell.text)};
  }
  // Reached only if `type` holds a number outside the enum, as each enumerator returns above.
  return util::Absent{};
}

}  // namespace mysql
