// Reading SQL statements from the binlog just far enough to name what they
// change: blanks and comments skipped, words upper-cased, names bare or in
// backquotes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace binlog {

// One token of a statement.
struct SqlToken {
  enum Kind : uint8_t {
    kEnd,
    kWord,    // a bare word or number
    kName,    // `quoted` or "quoted": a name wherever one is expected
    kString,  // 'quoted'
    kPunct,   // one other character
  };
  Kind kind = kEnd;
  std::string_view raw;  // kWord, kPunct: as written
  std::string text;      // kName, kString: without quotes and escapes
};

// Splits a statement into tokens one at a time, skipping blanks and
// comments (/* */, # and -- to the end of the line). The text of executable
// comments (/*! ... */, /*!50100 ... */, /*M! ... */) is read as part of
// the statement, as the server runs it. Every call moves forward, so a
// whole statement costs time linear in its length. `query` must outlive
// the lexer.
class SqlLexer {
 public:
  // `backslash_escapes`: a backslash in a quoted string escapes the next
  // character (false under sql_mode NO_BACKSLASH_ESCAPES); never in
  // backquotes.
  explicit SqlLexer(std::string_view query, bool backslash_escapes = true)
      : q_(query), escapes_(backslash_escapes) {}

  // The next token, not taken.
  const SqlToken& Peek();
  // Takes the next token.
  SqlToken Next();

 private:
  void Blank();
  void Quoted(char quote, SqlToken& t);
  void Lex(SqlToken& t);

  std::string_view q_;
  bool escapes_;
  size_t i_ = 0;
  int exec_depth_ = 0;  // executable comments open
  SqlToken next_;
  bool have_ = false;
};

// Whether `t` is the bare word `upper` (compared without regard to case).
bool IsWord(const SqlToken& t, std::string_view upper);

// Reads a statement's words and names one at a time (see SqlLexer).
// `query` must outlive the reader.
class StatementReader {
 public:
  explicit StatementReader(std::string_view query) : lx_(query) {}

  // The next bare word, upper-cased; "" at anything else (not taken).
  std::string Word();
  // Takes the next words while they are among `words`; returns the word it
  // stopped at (not taken).
  std::string SkipWords(std::initializer_list<std::string_view> words);
  // A name, bare or quoted (`` inside backquotes for one backquote); ""
  // when none comes next.
  std::string Name();
  // Takes `c` when it comes next.
  bool Take(char c);

 private:
  SqlLexer lx_;
};

// The "schema.table" a statement-format INSERT, REPLACE, UPDATE or DELETE
// writes (the first table it names; `schema` is the statement's default
// schema), or "" for any other statement.
std::string StatementTarget(std::string_view query, std::string_view schema);

}  // namespace binlog
