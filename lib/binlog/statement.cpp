/*
 * Walks the text of one SQL statement with a cursor, i_, that only SkipWords ever moves back.
 * Word, Name and Take each pass over blanks and comments through Blank before they look at the
 * text. StatementTarget drives them in grammar order: verb, modifiers, then one or two names
 * joined by a dot.
 */
#include "lib/binlog/statement.h"

#include <algorithm>
#include <cctype>

namespace binlog {
namespace {

// Bytes from 0x80 up count as word characters, so a bare name in UTF-8 is not cut in the middle.
bool IsWord(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string StatementReader::Word() {
  Blank();
  size_t start = i_;
  while (i_ < q_.size() && IsWord(q_[i_])) ++i_;
  std::string w(q_.substr(start, i_ - start));
  for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return w;
}

// A word not listed is read and then given back by restoring i_. At a backquote Word returns "",
// which ends the loop, so a table quoted as `ignore` is not taken for a modifier.
std::string StatementReader::SkipWords(std::initializer_list<std::string_view> words) {
  while (true) {
    size_t at = i_;
    std::string w = Word();
    if (std::find(words.begin(), words.end(), w) == words.end()) {
      i_ = at;
      return w;
    }
  }
}

std::string StatementReader::Name() {
  Blank();
  if (i_ < q_.size() && q_[i_] == '`') {
    std::string out;
    // A doubled backquote stands for one: `a``b` gives a`b. Without a closing quote the name runs
    // to the end of the text.
    for (++i_; i_ < q_.size(); ++i_) {
      if (q_[i_] == '`') {
        if (i_ + 1 < q_.size() && q_[i_ + 1] == '`') {
          out.push_back('`');
          ++i_;
          continue;
        }
        ++i_;
        break;
      }
      out.push_back(q_[i_]);
    }
    return out;
  }
  size_t start = i_;
  while (i_ < q_.size() && IsWord(q_[i_])) ++i_;
  return std::string(q_.substr(start, i_ - start));
}

bool StatementReader::Take(char c) {
  Blank();
  if (i_ < q_.size() && q_[i_] == c) {
    ++i_;
    return true;
  }
  return false;
}

void StatementReader::Blank() {
  while (i_ < q_.size()) {
    if (std::isspace(static_cast<unsigned char>(q_[i_]))) {
      ++i_;
    } else if (q_.substr(i_, 2) == "/*") {
      size_t end = q_.find("*/", i_ + 2);
      i_ = end == std::string_view::npos ? q_.size() : end + 2;
    } else if (q_[i_] == '#' || q_.substr(i_, 3) == "-- ") {
      size_t end = q_.find('\n', i_);
      i_ = end == std::string_view::npos ? q_.size() : end + 1;
    } else {
      return;
    }
  }
}

std::string StatementTarget(std::string_view query, std::string_view schema) {
  StatementReader r(query);
  std::string verb = r.Word();
  if (verb == "INSERT" || verb == "REPLACE") {
    r.SkipWords({"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE", "INTO"});
  } else if (verb == "UPDATE") {
    r.SkipWords({"LOW_PRIORITY", "IGNORE"});
  } else if (verb == "DELETE") {
    // SkipWords leaves FROM untaken, so Word is called to step over it before the name is read.
    if (r.SkipWords({"LOW_PRIORITY", "QUICK", "IGNORE"}) == "FROM") (void)r.Word();
  } else {
    return {};
  }
  std::string first = r.Name();
  if (first.empty()) return {};
  // With schema "db", "INSERT INTO t" gives "db.t", while "UPDATE a.b" gives "a.b" and ignores the
  // default schema.
  if (!r.Take('.')) return std::string(schema) + "." + first;
  std::string second = r.Name();
  return second.empty() ? std::string{} : first + "." + second;
}

}  // namespace binlog
