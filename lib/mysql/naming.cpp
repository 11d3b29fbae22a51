/*
 * Builds table and column names from declared C++ names and quotes SQL identifiers, treating
 * letters as ASCII only.
 */
#include "lib/mysql/naming.h"

namespace mysql {

std::string SnakeCase(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      // Each capital is split on its own, so "UserID" becomes "user_i_d"; a leading capital gets
      // no underscore.
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::string TableName(std::string_view prefix, std::string_view record) {
  std::string out(prefix);
  out += SnakeCase(record);
  return out;
}

std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

}  // namespace mysql
