/*
 * Finds the table a write statement names, without parsing the rest of it. StatementTarget asks a
 * StatementReader for words and names, and the reader draws tokens from a SqlLexer that looks one
 * token ahead. For each token Lex first lets Blank skip to real text, then picks the kind by the
 * first character. Raw views point into the query, while quoted text is copied because its escapes
 * are removed.
 */
#include "lib/binlog/statement.h"

#include <algorithm>
#include <cctype>

#include "lib/util/ascii.h"

namespace binlog {
namespace {

// Bytes from 0x80 up count, so a UTF-8 name stays one word. The cast matters: isalnum is undefined
// for negative char values.
bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// The reference is to the lexer's own token, which the next Next() moves from, so read what is
// needed before taking it.
const SqlToken& SqlLexer::Peek() {
  if (!have_) {
    Lex(next_);
    have_ = true;
  }
  return next_;
}

SqlToken SqlLexer::Next() {
  Peek();
  have_ = false;
  return std::move(next_);
}

void SqlLexer::Blank() {
  const size_t n = q_.size();
  while (i_ < n) {
    const char c = q_[i_];
    if (IsBlank(c)) {
      ++i_;
    } else if (c == '/' && i_ + 1 < n && q_[i_ + 1] == '*') {
      const bool exec = i_ + 2 < n && (q_[i_ + 2] == '!' || (q_[i_ + 2] == 'M' && i_ + 3 < n && q_[i_ + 3] == '!'));
      if (exec) {
        i_ += q_[i_ + 2] == '!' ? 3 : 4;
        while (i_ < n && std::isdigit(static_cast<unsigned char>(q_[i_]))) ++i_;
        ++exec_depth_;
      } else {
        const size_t end = q_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? n : end + 2;
      }
    } else if (exec_depth_ > 0 && c == '*' && i_ + 1 < n && q_[i_ + 1] == '/') {
      i_ += 2;
      --exec_depth_;
    } else if (c == '#' || (c == '-' && i_ + 1 < n && q_[i_ + 1] == '-' && (i_ + 2 == n || IsBlank(q_[i_ + 2])))) {
      // "--" gets here only before a blank or at the end of the query, so "5--1" is no comment.
      const size_t end = q_.find('\n', i_);
      i_ = end == std::string_view::npos ? n : end + 1;
    } else {
      return;
    }
  }
}

// A quoted text from the opening `quote`: a doubled quote stands for one,
// and (outside backquotes, unless the mode says otherwise) a backslash
// escapes the next character.
void SqlLexer::Quoted(char quote, SqlToken& t) {
  const size_t n = q_.size();
  const bool escapes = escapes_ && quote != '`';
  // A text that is never closed runs to the end of the query, without an error.
  for (++i_; i_ < n; ++i_) {
    const char c = q_[i_];
    if (escapes && c == '\\' && i_ + 1 < n) {
      // Taken as it stands, so \' does not end the text.
      t.text.push_back(q_[++i_]);
      continue;
    }
    if (c == quote) {
      if (i_ + 1 < n && q_[i_ + 1] == quote) {
        // 'it''s' gives it's.
        t.text.push_back(quote);
        ++i_;
        continue;
      }
      ++i_;
      return;
    }
    t.text.push_back(c);
  }
}

void SqlLexer::Lex(SqlToken& t) {
  t = SqlToken{};
  Blank();
  // At the end the token stays kEnd, however often it is asked for.
  if (i_ >= q_.size()) return;
  const char c = q_[i_];
  if (IsWordChar(c)) {
    const size_t start = i_;
    while (i_ < q_.size() && IsWordChar(q_[i_])) ++i_;
    t.kind = SqlToken::kWord;
    t.raw = q_.substr(start, i_ - start);
  } else if (c == '`' || c == '"') {
    t.kind = SqlToken::kName;
    Quoted(c, t);
  } else if (c == '\'') {
    t.kind = SqlToken::kString;
    Quoted(c, t);
  } else {
    t.kind = SqlToken::kPunct;
    t.raw = q_.substr(i_++, 1);
  }
}

bool IsWord(const SqlToken& t, std::string_view upper) {
  return t.kind == SqlToken::kWord && util::EqualsIgnoreCase(t.raw, upper);
}

std::string StatementReader::Word() {
  if (lx_.Peek().kind != SqlToken::kWord) return {};
  return util::AsciiUpper(lx_.Next().raw);
}

std::string StatementReader::SkipWords(std::initializer_list<std::string_view> words) {
  // Only bare words match, so a table named `ignore` in backquotes is not skipped.
  while (std::any_of(words.begin(), words.end(), [&](std::string_view w) { return IsWord(lx_.Peek(), w); })) {
    lx_.Next();
  }
  const SqlToken& t = lx_.Peek();
  if (t.kind != SqlToken::kWord) return {};
  return util::AsciiUpper(t.raw);
}

std::string StatementReader::Name() {
  const SqlToken& t = lx_.Peek();
  if (t.kind == SqlToken::kWord) return std::string(lx_.Next().raw);
  if (t.kind == SqlToken::kName) return lx_.Next().text;
  return {};
}

bool StatementReader::Take(char c) {
  const SqlToken& t = lx_.Peek();
  // The kind is checked first, as raw is empty for kEnd and quoted tokens.
  if (t.kind != SqlToken::kPunct || t.raw[0] != c) return false;
  lx_.Next();
  return true;
}

std::string StatementTarget(std::string_view query, std::string_view schema) {
  StatementReader r(query);
  std::string verb = r.Word();
  if (verb == "INSERT" || verb == "REPLACE") {
    r.SkipWords({"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE", "INTO"});
  } else if (verb == "UPDATE") {
    r.SkipWords({"LOW_PRIORITY", "IGNORE"});
  } else if (verb == "DELETE") {
    // SkipWords leaves FROM in place, so it is taken here. In "DELETE t1 FROM t1 JOIN t2" it stops
    // at T1, which is then read as the name.
    if (r.SkipWords({"LOW_PRIORITY", "QUICK", "IGNORE"}) == "FROM") (void)r.Word();
  } else {
    return {};
  }
  std::string first = r.Name();
  if (first.empty()) return {};
  // With schema "db", "INSERT INTO t" gives "db.t", while "INSERT INTO a.t" gives "a.t".
  if (!r.Take('.')) return std::string(schema) + "." + first;
  std::string second = r.Name();
  return second.empty() ? std::string{} : first + "." + second;
}

}  // namespace binlog
