// Reading SQL statements from the binlog just far enough to name what they
// change: blanks and comments skipped, words upper-cased, names bare or in
// backquotes.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace binlog {

// Reads a statement's words and names one at a time, skipping blanks and
// comments (/* */, # and -- to the end of the line). `query` must outlive
// the reader.
class StatementReader {
 public:
  explicit StatementReader(std::string_view query) : q_(query) {}

  // The next bare word, upper-cased; "" at anything else.
  std::string Word();
  // Takes the next words while they are among `words`; returns the word it
  // stopped at (not taken).
  std::string SkipWords(std::initializer_list<std::string_view> words);
  // A name, bare or in backquotes (`` inside for one backquote); "" when
  // none comes next.
  std::string Name();
  // Takes `c` when it comes next.
  bool Take(char c);

 private:
  void Blank();

  std::string_view q_;
  size_t i_ = 0;
};

// The "schema.table" a statement-format INSERT, REPLACE, UPDATE or DELETE
// writes (the first table it names; `schema` is the statement's default
// schema), or "" for any other statement.
std::string StatementTarget(std::string_view query, std::string_view schema);

}  // namespace binlog
