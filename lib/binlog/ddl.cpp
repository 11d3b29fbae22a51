/*
 * Turns the text of a DDL statement into steps and applies those steps to a map of known table
 * layouts, so that row events after the statement are decoded with the right columns. ParseDdl
 * runs a one-use Parser over the query and yields parsed steps, a refusal with a reason and the
 * tables named, or an untouched result for statements of no interest. ApplyDdl walks the steps in
 * order through a Changes object, which updates the map at once, so that later steps see earlier
 * ones, and reports the net difference. Whatever cannot be followed exactly makes the layout
 * unknown; a guess could shift columns.
 */
#include "lib/binlog/ddl.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "lib/binlog/statement.h"
#include "lib/util/ascii.h"
#include "lib/util/charset.h"
#include "lib/util/error.h"

namespace binlog {
namespace {

// ---- Tokens ---------------------------------------------------------------

using Token = SqlToken;
using Lexer = SqlLexer;

bool IsAnyWord(const Token& t, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return IsWord(t, w); });
}
// A braced list does not convert to a std::span before C++26, hence this overload. The span points
// into the list's temporary array, which lives until the call returns, so nothing may keep it.
bool IsAnyWord(const Token& t, std::initializer_list<std::string_view> words) {
  return IsAnyWord(t, std::span<const std::string_view>(words.begin(), words.size()));
}

bool IsPunct(const Token& t, char c) { return t.kind == Token::kPunct && t.raw[0] == c; }

// The character set a collation belongs to; "" for the UCA 14 collations of
// MariaDB 11, which serve several sets.
std::string CharsetOfCollationName(std::string_view collation) {
  std::string cs = util::CharsetOfCollation(collation);
  // Callers read an empty set as nothing said: a column keeps the set it has or falls back to the
  // table's default, a table option leaves the default alone, and CONVERT TO is declined.
  return cs.starts_with("uca") ? std::string() : cs;
}

// Words that start an index or constraint where a column could stand.
constexpr std::string_view kKeyWords[] = {
    "PRIMARY", "KEY", "INDEX", "UNIQUE", "FULLTEXT", "SPATIAL", "CONSTRAINT", "FOREIGN", "CHECK"};

// First words of ALTER TABLE clauses that change no column: table options,
// algorithms and locks, key switches, partitions and tablespaces.
constexpr std::string_view kNoColumnClauses[] = {
    "ENGINE", "AUTO_INCREMENT", "AVG_ROW_LENGTH", "CHECKSUM", "TABLE_CHECKSUM", "COMMENT", "COMPRESSION",
    "CONNECTION", "DATA", "INDEX", "DELAY_KEY_WRITE", "ENCRYPTED", "ENCRYPTION", "ENCRYPTION_KEY_ID",
    "IETF_QUOTES", "INSERT_METHOD", "KEY_BLOCK_SIZE", "MAX_ROWS", "MIN_ROWS", "PACK_KEYS", "PAGE_CHECKSUM",
    "PAGE_COMPRESSED", "PAGE_COMPRESSION_LEVEL", "PASSWORD", "ROW_FORMAT", "SEQUENCE", "STATS_AUTO_RECALC",
    "STATS_PERSISTENT", "STATS_SAMPLE_PAGES", "STORAGE", "TABLESPACE", "TRANSACTIONAL", "UNION", "ALGORITHM",
    "LOCK", "FORCE", "ORDER", "ENABLE", "DISABLE", "DISCARD", "IMPORT", "COALESCE", "REORGANIZE", "EXCHANGE",
    "ANALYZE", "CHECK", "OPTIMIZE", "REBUILD", "REPAIR", "TRUNCATE", "REMOVE", "PARTITION", "PARTITIONS",
    "UPGRADE", "WITH", "WITHOUT", "NOWAIT", "WAIT", "AUTOEXTEND_SIZE", "SECONDARY_ENGINE_ATTRIBUTE",
    "ENGINE_ATTRIBUTE", "SECONDARY_ENGINE"};

// Words that, met inside a clause read as changing no column, show that it
// was misread: a clause that changes columns follows without a comma.
constexpr std::string_view kColumnVerbs[] = {"ADD", "DROP", "MODIFY", "CHANGE", "RENAME",
                                                                  "CONVERT", "ALTER", "VERSIONING"};

// information_schema's DATA_TYPE for a type word, after aliases.
std::string DataTypeOf(std::string type) {
  // Matching is exact, so the type must be lower case by now. JSON maps to longtext, which is what
  // MariaDB makes of it. SERIAL maps to bigint here, and ColumnDefinition adds the unsigned flag.
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"integer", "int"},   {"int1", "tinyint"},  {"int2", "smallint"}, {"int3", "mediumint"},
      {"middleint", "mediumint"}, {"int4", "int"}, {"int8", "bigint"},  {"bool", "tinyint"},
      {"boolean", "tinyint"}, {"dec", "decimal"}, {"numeric", "decimal"}, {"fixed", "decimal"},
      {"real", "double"},   {"float4", "float"},  {"float8", "double"}, {"serial", "bigint"},
      {"json", "longtext"}, {"varcharacter", "varchar"}, {"nvarchar", "varchar"}, {"nchar", "char"},
      {"character", "char"},
  };
  for (const auto& [alias, real] : kAliases) {
    if (type == alias) return std::string(real);
  }
  return type;
}

// Expects a name after DataTypeOf: "nvarchar" or "json" would be missed here, while "varchar" and
// "longtext" are found. ENUM and SET count because their labels have a character set, though their
// row values are numbers.
bool IsTextType(std::string_view t) {
  return t == "char" || t == "varchar" || t == "tinytext" || t == "text" || t == "mediumtext" || t == "longtext" ||
         t == "enum" || t == "set";
}

// ---- Statements -----------------------------------------------------------

class Parser {
 public:
  Parser(std::string_view query, std::string_view schema, bool escapes, bool lower)
      : lx_(query, escapes), schema_(lower ? util::AsciiLower(schema) : std::string(schema)), lower_(lower) {}

  // A statement that cannot change a followed layout returns out_ directly, without Finish marking
  // it parsed or declined. Once a form is recognised, the result goes through Finish, so that a
  // failure half way becomes a refusal and not silence.
  Ddl Run() {
    Token verb = Next();
    if (verb.kind != Token::kWord) return out_;
    if (IsWord(verb, "ALTER")) {
      while (Word("ONLINE") || Word("OFFLINE") || Word("IGNORE")) {
      }
      if (!Word("TABLE")) return out_;
      return Finish(Alter());
    }
    if (IsWord(verb, "CREATE")) {
      bool replace = false;
      if (Word("OR")) {
        if (!Word("REPLACE")) return out_;
        replace = true;
      }
      // Temporary tables shadow a table for one session only and reach the
      // binlog without their rows.
      if (Word("TEMPORARY")) return out_;
      // CREATE INDEX, CREATE VIEW and the like end here: they alter no column of a table.
      if (!Word("TABLE")) return out_;
      return Finish(Create(replace));
    }
    if (IsWord(verb, "DROP")) {
      if (Word("TEMPORARY")) return out_;
      if (Word("TABLE") || Word("TABLES")) return Finish(Drop());
      if (Word("DATABASE") || Word("SCHEMA")) return Finish(DropSchema());
      return out_;
    }
    if (IsWord(verb, "RENAME")) {
      if (Word("TABLE") || Word("TABLES")) return Finish(Rename());
      return out_;
    }
    return out_;
  }

 private:
  // The reference is into the lexer. Be done with it before calling Next, or copy the token first,
  // as the loops below do by taking the token from Next.
  const Token& Peek() { return lx_.Peek(); }
  Token Next() { return lx_.Next(); }
  bool AtEnd() {
    const Token& t = Peek();
    return t.kind == Token::kEnd || IsPunct(t, ';');
  }
  // Takes the word only on a match, so alternatives can be chained with ||. A chain with && is
  // different: when its second word is missing, the first is already gone, and the caller has to
  // fail or accept that.
  bool Word(std::string_view w) {
    if (!IsWord(Peek(), w)) return false;
    Next();
    return true;
  }
  bool Punct(char c) {
    if (!IsPunct(Peek(), c)) return false;
    Next();
    return true;
  }
  // Returns false so that parse methods can write "return Fail(...)" or "condition || Fail(...)".
  // The first reason is kept, because later ones are usually consequences of it.
  bool Fail(std::string why) {
    if (reason_.empty()) reason_ = std::move(why);
    return false;
  }
  // "the end" or the token, for reasons.
  std::string Describe(const Token& t) const {
    switch (t.kind) {
      case Token::kEnd: return "the end";
      case Token::kWord:
      case Token::kPunct: return "\"" + std::string(t.raw) + "\"";
      case Token::kName: return "`" + t.text + "`";
      case Token::kString: return "a string";
    }
    return "?";
  }

  // Ends the parse, moving the results out, so a Parser serves one Run. On failure the steps
  // gathered so far are dropped and the tables named up to that point are reported; that list is
  // empty when the failure came before a table name.
  Ddl Finish(bool parsed) {
    if (parsed) {
      out_.kind = Ddl::kParsed;
      return std::move(out_);
    }
    Ddl d;
    d.kind = Ddl::kDeclined;
    d.tables = std::move(named_);
    d.reason = reason_.empty() ? "unexpected " + Describe(Peek()) : reason_;
    return d;
  }

  // Accepts a bare word or a quoted name, with no check for reserved words; callers that must tell
  // a keyword from a name look at Peek before calling this.
  std::optional<std::string> Ident() {
    const Token& t = Peek();
    if (t.kind == Token::kWord) return std::string(Next().raw);
    if (t.kind == Token::kName) return Next().text;
    return std::nullopt;
  }

  // [schema.]table, as "schema.table"; noted among the names the statement
  // touches.
  std::optional<std::string> Table() {
    auto first = Ident();
    if (!first || first->empty()) {
      Fail("no table name at " + Describe(Peek()));
      return std::nullopt;
    }
    std::string key;
    if (Punct('.')) {
      auto second = Ident();
      if (!second || second->empty()) {
        Fail("no table name after \"" + *first + ".\"");
        return std::nullopt;
      }
      key = *first + "." + *second;
    } else {
      key = schema_ + "." + *first;
    }
    // Names are folded as a whole, schema included, so that they equal the keys of the layout map.
    // The key is noted in named_ before the rest of the statement is read, so a later failure
    // still reports this table.
    if (lower_) key = util::AsciiLower(key);
    named_.push_back(key);
    return key;
  }

  // False means either that there is no IF or that IF was followed by something else. Callers tell
  // the two apart by whether reason_ is empty, so that test has to follow the call.
  bool IfExists() {
    if (!Word("IF")) return false;
    return Word("EXISTS") || Fail("IF without EXISTS");
  }
  bool IfNotExists() {
    if (!Word("IF")) return false;
    return (Word("NOT") && Word("EXISTS")) || Fail("IF without NOT EXISTS");
  }
  // WAIT n | NOWAIT after a table name.
  void SkipWait() {
    if (Word("NOWAIT")) return;
    if (Word("WAIT") && Peek().kind == Token::kWord) Next();
  }

  // A character set name after CHARACTER SET, CHARSET or COLLATE (which
  // gives the set of the collation); "" for DEFAULT.
  std::optional<std::string> CharsetName(bool collation) {
    // The equals sign is optional: "CHARSET=utf8mb4" and "CHARSET utf8mb4" read the same.
    Punct('=');
    const Token& t = Peek();
    if (t.kind != Token::kWord && t.kind != Token::kName && t.kind != Token::kString) {
      Fail("no character set at " + Describe(t));
      return std::nullopt;
    }
    Token tok = Next();
    const std::string name = util::AsciiLower(tok.kind == Token::kWord ? std::string(tok.raw) : tok.text);
    if (name == "default") return std::string();
    return collation ? CharsetOfCollationName(name) : util::CharsetOfCollation(name);
  }

  // Reads a character set clause whose first word `first` was taken:
  // CHARACTER SET x, CHARSET x, CHAR SET x, COLLATE x. `matched` is false
  // when `first` starts none (a CHAR not followed by SET takes nothing
  // more); nullopt on failure (reason set).
  std::optional<std::string> CharsetClause(const Token& first, bool& matched) {
    matched = true;
    if (IsWord(first, "CHARSET")) return CharsetName(false);
    if ((IsWord(first, "CHARACTER") || IsWord(first, "CHAR")) && Word("SET")) return CharsetName(false);
    if (IsWord(first, "COLLATE")) return CharsetName(true);
    matched = false;
    return std::nullopt;
  }

  // The type and attributes of a column, up to a comma or closing
  // parenthesis outside parentheses (not taken). `place` (null in CREATE)
  // takes FIRST / AFTER.
  bool ColumnDefinition(ColumnSpec& c, ColumnPlace* place) {
    Token t = Next();
    if (t.kind != Token::kWord) return Fail("no type for column " + c.name + " at " + Describe(t));
    std::string type = util::AsciiLower(t.raw);
    // The type word follows NATIONAL and then goes through the same steps as a plain one: NATIONAL
    // CHARACTER VARYING(10) gives "character" here, becomes "varchar" at VARYING below, and keeps
    // the utf8mb3 set here.
    if (type == "national") {
      Token n = Next();
      if (n.kind != Token::kWord) return Fail("NATIONAL without a type");
      type = util::AsciiLower(n.raw);
      c.charset = "utf8mb3";
    }
    if (type == "nchar" || type == "nvarchar") c.charset = "utf8mb3";
    if (type == "char" || type == "character" || type == "nchar") {
      if (Word("VARYING")) type = "varchar";
      else if (Word("BYTE")) type = "binary";
    }
    if (type == "long") {
      if (Word("VARBINARY")) type = "mediumblob";
      else if (Word("VARCHAR") || Word("VARCHARACTER")) type = "mediumtext";
      else type = "mediumtext";
    }
    if (type == "double") Word("PRECISION");
    if (type == "serial") c.is_unsigned = true;
    if (type == "json") c.charset = "utf8mb4";
    // The order matters: aliases are resolved first, since IsTextType knows the final names only.
    // NVARCHAR becomes varchar and then counts as text.
    c.data_type = DataTypeOf(type);
    c.text = IsTextType(c.data_type);
    int depth = 0;
    while (true) {
      const Token& p = Peek();
      // Only a comma or parenthesis at depth 0 ends the column. In "DECIMAL(10,2) UNSIGNED, ADD b
      // INT" the comma between 10 and 2 is met at depth 1 and passed over, UNSIGNED is read at
      // depth 0, and the next comma stops the loop. As a closing parenthesis at depth 0 is not
      // taken, depth cannot become negative.
      if (p.kind == Token::kEnd || (depth == 0 && (IsPunct(p, ',') || IsPunct(p, ')') || IsPunct(p, ';')))) break;
      Token x = Next();
      if (IsPunct(x, '(')) ++depth;
      if (IsPunct(x, ')')) --depth;
      // Words inside parentheses and quoted strings are no attributes: an ENUM label or a COMMENT
      // 'unsigned' must not change the column.
      if (depth > 0 || x.kind != Token::kWord) continue;
      if (IsWord(x, "UNSIGNED") || IsWord(x, "ZEROFILL")) {
        c.is_unsigned = true;
      } else if (IsWord(x, "ASCII")) {
        c.charset = "latin1";
      } else if (IsWord(x, "UNICODE")) {
        c.charset = "ucs2";
      } else if (IsWord(x, "VERSIONING")) {
        return Fail("system-versioned column " + c.name);
      } else if (place != nullptr && IsWord(x, "FIRST")) {
        place->kind = ColumnPlace::kFirst;
      } else if (place != nullptr && IsWord(x, "AFTER")) {
        auto after = Ident();
        if (!after) return Fail("AFTER without a column");
        place->kind = ColumnPlace::kAfter;
        place->after = std::move(*after);
      } else {
        bool matched = false;
        const bool collate = IsWord(x, "COLLATE");
        auto cs = CharsetClause(x, matched);
        if (matched && !cs) return false;
        // COLLATE after CHARACTER SET names a collation of that set.
        if (matched && !(collate && !c.charset.empty()) && !cs->empty()) c.charset = *cs;
      }
    }
    return true;
  }

  // Takes tokens up to a comma outside parentheses (not taken) or the end.
  // `watch`: table options among them may set the default character set
  // (into `charset`), and words that change columns make it fail.
  bool SkipClause(bool watch, std::string* charset) {
    int depth = 0;
    while (true) {
      const Token& p = Peek();
      if (p.kind == Token::kEnd || IsPunct(p, ';') || (depth == 0 && IsPunct(p, ','))) return true;
      Token x = Next();
      if (IsPunct(x, '(')) ++depth;
      if (IsPunct(x, ')') && depth > 0) --depth;
      if (!watch || depth > 0 || x.kind != Token::kWord) continue;
      // Table options may follow one another without commas, so a column clause could hide behind
      // them. Failing here makes the layout unknown; skipping on would leave a layout that misses
      // a column change.
      if (IsAnyWord(x, kColumnVerbs)) return Fail("unexpected " + Describe(x) + " in table options");
      if (IsWord(x, "SELECT")) return Fail("SELECT in table options");
      bool matched = false;
      auto cs = CharsetClause(x, matched);
      if (matched && !cs) return false;
      if (matched && charset != nullptr && !cs->empty()) *charset = *cs;
    }
  }

  // ALTER TABLE, after the words TABLE.
  bool Alter() {
    // No IF at all is fine; a false result with a reason set is a malformed IF.
    if (!IfExists() && !reason_.empty()) return false;
    auto table = Table();
    if (!table) return false;
    DdlStep step;
    step.kind = DdlStep::kAlter;
    step.table = *table;
    SkipWait();
    while (!AtEnd()) {
      // AlterClause leaves the comma after a clause for this line to take.
      if (Punct(',')) continue;
      if (!AlterClause(step)) return false;
    }
    out_.steps.push_back(std::move(step));
    return true;
  }

  // One clause of an ALTER TABLE, up to the next comma (not taken).
  bool AlterClause(DdlStep& step) {
    Token t = Next();
    if (t.kind != Token::kWord) return Fail("unexpected " + Describe(t));
    AlterOp op;
    if (IsWord(t, "ADD")) {
      const bool column = Word("COLUMN");
      // Without the word COLUMN, KEY or INDEX here starts an index definition, which changes no
      // column. After ADD COLUMN the same word is read as a column name.
      if (!column && IsAnyWord(Peek(), kKeyWords)) return SkipClause(false, nullptr);
      if (!column && (IsWord(Peek(), "PARTITION") || IsWord(Peek(), "PERIOD"))) return SkipClause(false, nullptr);
      if (!column && IsWord(Peek(), "SYSTEM")) return Fail("ADD SYSTEM VERSIONING");
      // The flag serves both directions: for an added column it means IF NOT EXISTS, for the other
      // operations IF EXISTS. ApplyOp reads it accordingly.
      op.if_exists = IfNotExists();
      if (!reason_.empty()) return false;
      // ADD (a INT, b INT) becomes one operation per column, sharing the IF NOT EXISTS flag. No
      // place is read in this form, so the columns go to the end in their order. The outer op is
      // not used, which is why the loop returns directly.
      if (Punct('(')) {
        while (true) {
          if (IsAnyWord(Peek(), kKeyWords)) return Fail("an index in ADD (...)");
          AlterOp each;
          each.kind = AlterOp::kAddColumn;
          each.if_exists = op.if_exists;
          auto name = Ident();
          if (!name) return Fail("no column name at " + Describe(Peek()));
          each.column.name = std::move(*name);
          if (!ColumnDefinition(each.column, nullptr)) return false;
          step.ops.push_back(std::move(each));
          if (Punct(',')) continue;
          if (Punct(')')) return true;
          return Fail("unexpected " + Describe(Peek()) + " in ADD (...)");
        }
      }
      op.kind = AlterOp::kAddColumn;
      auto name = Ident();
      if (!name) return Fail("no column name after ADD");
      op.column.name = std::move(*name);
      if (!ColumnDefinition(op.column, &op.place)) return false;
    } else if (IsWord(t, "DROP")) {
      const bool column = Word("COLUMN");
      if (!column && (IsAnyWord(Peek(), kKeyWords) || IsWord(Peek(), "PARTITION") || IsWord(Peek(), "PERIOD"))) {
        return SkipClause(false, nullptr);
      }
      if (!column && IsWord(Peek(), "SYSTEM")) return Fail("DROP SYSTEM VERSIONING");
      op.kind = AlterOp::kDropColumn;
      op.if_exists = IfExists();
      if (!reason_.empty()) return false;
      auto name = Ident();
      if (!name) return Fail("no column name after DROP");
      op.name = std::move(*name);
      if (!Word("RESTRICT")) Word("CASCADE");
    } else if (IsWord(t, "MODIFY") || IsWord(t, "CHANGE")) {
      const bool change = IsWord(t, "CHANGE");
      Word("COLUMN");
      op.kind = change ? AlterOp::kChangeColumn : AlterOp::kModifyColumn;
      op.if_exists = IfExists();
      if (!reason_.empty()) return false;
      auto name = Ident();
      if (!name) return Fail("no column name after " + std::string(t.raw));
      // op.name is the column as it stands, op.column.name the one it gets. CHANGE a b INT gives
      // "a" and "b"; MODIFY a INT gives "a" for both. The name is copied here because it is moved
      // from further down.
      op.name = *name;
      if (change) {
        auto next = Ident();
        if (!next) return Fail("no new column name after CHANGE " + *name);
        name = std::move(next);
      }
      op.column.name = std::move(*name);
      if (!ColumnDefinition(op.column, &op.place)) return false;
    } else if (IsWord(t, "RENAME")) {
      if (Word("COLUMN")) {
        op.kind = AlterOp::kRenameColumn;
        auto from = Ident();
        if (!from || !Word("TO")) return Fail("RENAME COLUMN without old TO new");
        auto to = Ident();
        if (!to) return Fail("RENAME COLUMN without a new name");
        op.name = std::move(*from);
        op.new_name = std::move(*to);
      } else if (IsWord(Peek(), "INDEX") || IsWord(Peek(), "KEY")) {
        return SkipClause(false, nullptr);
      } else {
        if (!Word("TO")) Word("AS");
        // Table qualifies the new name with the current schema when it has none and adds it to
        // named_, so that a failure in a later clause makes both the old and the new table
        // unknown.
        auto to = Table();
        if (!to) return false;
        op.kind = AlterOp::kRenameTable;
        op.new_name = std::move(*to);
      }
    } else if (IsWord(t, "ALTER")) {
      // Column defaults and visibility, index visibility: no layout change.
      return SkipClause(false, nullptr);
    } else if (IsWord(t, "CONVERT")) {
      if (!Word("TO")) return Fail("CONVERT without TO");
      Token cs_word = Next();
      bool matched = false;
      auto cs = CharsetClause(cs_word, matched);
      // The test of matched comes before that of cs, because cs is empty in both cases and only a
      // matched clause has set its own reason.
      if (!matched) return Fail("CONVERT TO without CHARACTER SET");
      if (!cs) return false;
      if (cs->empty()) return Fail("CONVERT TO CHARACTER SET DEFAULT");
      // The collation is read just to get past it; the set named by CHARACTER SET stands.
      if (Word("COLLATE")) {
        auto coll = CharsetName(true);
        if (!coll) return false;
      }
      op.kind = AlterOp::kConvert;
      op.charset = std::move(*cs);
    } else if (IsWord(t, "DEFAULT") || IsWord(t, "CHARACTER") || IsWord(t, "CHARSET") || IsWord(t, "COLLATE")) {
      Token first = IsWord(t, "DEFAULT") ? Next() : std::move(t);
      bool matched = false;
      auto cs = CharsetClause(first, matched);
      if (!matched) return Fail("DEFAULT without a character set");
      if (!cs) return false;
      std::string charset = std::move(*cs);
      // Options may follow in the same clause, and a later character set among them replaces this
      // one. "DEFAULT CHARSET=latin1 ENGINE=InnoDB" leaves latin1 in place.
      if (!SkipClause(true, &charset)) return false;
      if (charset.empty()) return true;  // the database's default: nothing to follow
      op.kind = AlterOp::kDefaultCharset;
      op.charset = std::move(charset);
    } else if (IsAnyWord(t, kNoColumnClauses)) {
      if (IsWord(t, "WITH") && IsWord(Peek(), "SYSTEM")) return Fail("WITH SYSTEM VERSIONING");
      std::string charset;
      // Catches a default set buried among other options: in "ENGINE=InnoDB ROW_FORMAT=DYNAMIC
      // DEFAULT CHARSET=utf8mb4" the clause starts at ENGINE, yet utf8mb4 ends up in charset and
      // becomes an operation.
      if (!SkipClause(true, &charset)) return false;
      if (charset.empty()) return true;
      op.kind = AlterOp::kDefaultCharset;
      op.charset = std::move(charset);
    } else {
      // An unknown clause declines the whole statement, since it might change columns. A new
      // clause word that changes none belongs in kNoColumnClauses.
      return Fail("unknown ALTER TABLE clause " + Describe(t));
    }
    step.ops.push_back(std::move(op));
    return true;
  }

  // CREATE TABLE, after the word TABLE.
  bool Create(bool replace) {
    DdlStep step;
    step.replace = replace;
    step.if_not_exists = IfNotExists();
    if (!reason_.empty()) return false;
    auto table = Table();
    if (!table) return false;
    step.table = *table;
    if (Word("LIKE")) return CreateLike(step, false);
    if (!Punct('(')) return Fail("CREATE TABLE without a column list");
    if (Word("LIKE")) return CreateLike(step, true);
    step.kind = DdlStep::kCreate;
    while (true) {
      const Token& p = Peek();
      if (IsAnyWord(p, kKeyWords)) {
        if (!SkipItem()) return false;
      } else {
        auto name = Ident();
        if (!name) return Fail("no column name at " + Describe(Peek()));
        // A column may be called period, so the name alone does not decide; only a following FOR
        // makes it PERIOD FOR SYSTEM_TIME, which is skipped as no column.
        if (util::EqualsIgnoreCase(*name, "PERIOD") && Word("FOR")) {
          if (!SkipItem()) return false;
        } else {
          ColumnSpec c;
          c.name = std::move(*name);
          if (!ColumnDefinition(c, nullptr)) return false;
          step.columns.push_back(std::move(c));
        }
      }
      if (Punct(',')) continue;
      if (Punct(')')) break;
      return Fail("unexpected " + Describe(Peek()) + " in the column list");
    }
    if (step.columns.empty()) return Fail("CREATE TABLE without columns");
    // Table options, partitions; a SELECT would add its columns.
    int depth = 0;
    while (!AtEnd()) {
      Token x = Next();
      if (IsPunct(x, '(')) ++depth;
      if (IsPunct(x, ')') && depth > 0) --depth;
      if (x.kind != Token::kWord) continue;
      // SELECT is looked for inside parentheses too, because "CREATE TABLE t (a INT) (SELECT ...)"
      // is allowed. The words below are tested at depth 0 only, so that partition definitions in
      // parentheses do not trip them.
      if (IsWord(x, "SELECT")) return Fail("CREATE TABLE ... SELECT");
      if (depth > 0) continue;
      if (IsAnyWord(x, {"AS", "IGNORE", "REPLACE"})) return Fail("CREATE TABLE ... SELECT");
      if (IsWord(x, "VERSIONING")) return Fail("WITH SYSTEM VERSIONING");
      bool matched = false;
      auto cs = CharsetClause(x, matched);
      if (matched && !cs) return false;
      if (matched && !cs->empty()) step.default_charset = *cs;
    }
    out_.steps.push_back(std::move(step));
    return true;
  }

  bool CreateLike(DdlStep& step, bool in_parens) {
    auto from = Table();
    if (!from) return false;
    if (in_parens && !Punct(')')) return Fail("CREATE TABLE (LIKE ...) without \")\"");
    if (!AtEnd()) return Fail("unexpected " + Describe(Peek()) + " after CREATE TABLE ... LIKE");
    step.kind = DdlStep::kCreateLike;
    step.other = std::move(*from);
    out_.steps.push_back(std::move(step));
    return true;
  }

  // An index or constraint in a column list, up to a comma or the list's
  // closing parenthesis (not taken).
  bool SkipItem() {
    int depth = 0;
    while (true) {
      const Token& p = Peek();
      // Running out of text is a failure here, as the column list still needs its closing
      // parenthesis; SkipClause treats the end as the normal close of a clause.
      if (p.kind == Token::kEnd) return Fail("unfinished column list");
      if (depth == 0 && (IsPunct(p, ',') || IsPunct(p, ')'))) return true;
      Token x = Next();
      if (IsPunct(x, '(')) ++depth;
      if (IsPunct(x, ')')) --depth;
    }
  }

  // DROP TABLE, after the word TABLE.
  bool Drop() {
    IfExists();
    if (!reason_.empty()) return false;
    // Each name becomes a step of its own, so the statement is applied table by table.
    do {
      auto table = Table();
      if (!table) return false;
      DdlStep step;
      step.kind = DdlStep::kDrop;
      step.table = std::move(*table);
      out_.steps.push_back(std::move(step));
    } while (Punct(','));
    SkipWait();
    if (!Word("RESTRICT")) Word("CASCADE");
    return AtEnd() || Fail("unexpected " + Describe(Peek()) + " after DROP TABLE");
  }

  bool DropSchema() {
    IfExists();
    if (!reason_.empty()) return false;
    auto name = Ident();
    if (!name || name->empty()) return Fail("DROP DATABASE without a name");
    DdlStep step;
    step.kind = DdlStep::kDropSchema;
    // The schema name does not pass through Table, so it is folded here, and it is not in named_
    // either: a refusal of this statement names no table, and ApplyDdl then gives up every layout
    // it may.
    step.table = lower_ ? util::AsciiLower(*name) : std::move(*name);
    out_.steps.push_back(std::move(step));
    return AtEnd() || Fail("unexpected " + Describe(Peek()) + " after DROP DATABASE");
  }

  // RENAME TABLE, after the word TABLE: pairs applied in order.
  bool Rename() {
    IfExists();
    if (!reason_.empty()) return false;
    do {
      auto from = Table();
      if (!from) return false;
      SkipWait();
      if (!Word("TO")) return Fail("RENAME TABLE " + *from + " without TO");
      auto to = Table();
      if (!to) return false;
      DdlStep step;
      step.kind = DdlStep::kRename;
      step.table = std::move(*from);
      step.other = std::move(*to);
      out_.steps.push_back(std::move(step));
    } while (Punct(','));
    return AtEnd() || Fail("unexpected " + Describe(Peek()) + " after RENAME TABLE");
  }

  Lexer lx_;
  std::string schema_;
  bool lower_;
  Ddl out_;
  // Table keys in the order met, rename targets and LIKE sources included; handed out when the
  // statement is declined.
  std::vector<std::string> named_;
  // Why parsing failed. Empty also means "no failure so far", which the callers of IfExists and
  // IfNotExists rely on.
  std::string reason_;
};

// ---- Layouts --------------------------------------------------------------

// The index of column `name` (compared as the server does: without case),
// or npos.
size_t FindColumn(const TableInfo& t, std::string_view name) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (util::EqualsIgnoreCase(t.columns[i], name)) return i;
  }
  return std::string::npos;
}

// The four lists run in parallel by column index, so they must have equal length on entry;
// Normalise sees to that before operations are applied.
void EraseColumn(TableInfo& t, size_t i) {
  t.columns.erase(t.columns.begin() + static_cast<std::ptrdiff_t>(i));
  t.unsigned_.erase(t.unsigned_.begin() + static_cast<std::ptrdiff_t>(i));
  t.charsets.erase(t.charsets.begin() + static_cast<std::ptrdiff_t>(i));
  t.data_types.erase(t.data_types.begin() + static_cast<std::ptrdiff_t>(i));
}

// `at` may be at most the number of columns, where it appends.
void InsertColumn(TableInfo& t, size_t at, const ColumnSpec& c) {
  const auto pos = static_cast<std::ptrdiff_t>(at);
  t.columns.insert(t.columns.begin() + pos, c.name);
  t.unsigned_.insert(t.unsigned_.begin() + pos, c.is_unsigned);
  std::string charset;
  // A text column takes its own set, else the table's default, else the marker for an unknown set.
  // Columns of other types get an empty string.
  if (c.text) charset = !c.charset.empty() ? c.charset : !t.default_charset.empty() ? t.default_charset
                                                                                       : std::string(kCharsetUnknown);
  t.charsets.insert(t.charsets.begin() + pos, std::move(charset));
  t.data_types.insert(t.data_types.begin() + pos, c.data_type);
}

// Where a column placed by `place` goes, once the column itself is out of
// `t`; `keep` is its old index (MODIFY, CHANGE) or the end (ADD).
util::Result<size_t> PlaceOf(const TableInfo& t, const ColumnPlace& place, size_t keep) {
  switch (place.kind) {
    case ColumnPlace::kFirst: return size_t{0};
    case ColumnPlace::kAfter: {
      // The moved column is already out of the table, so the index fits the shortened list. With
      // a, b, c and MODIFY a ... AFTER c, the list is b, c, c is at 1, and the result 2 appends.
      // AFTER the column itself fails, as it is not found.
      const size_t after = FindColumn(t, place.after);
      if (after == std::string::npos) return util::Fail("no column " + place.after + " to put a column after");
      return after + 1;
    }
    case ColumnPlace::kDefault: break;
  }
  return std::min(keep, t.columns.size());
}

// Every column list of `t` as long as its names.
void Normalise(TableInfo& t) {
  const size_t n = t.columns.size();
  t.unsigned_.resize(n, false);
  t.charsets.resize(n);
  t.data_types.resize(n);
}

// Changes the table in place and may leave it half changed on failure: a MODIFY with a bad AFTER
// has already removed its column. Callers must work on a copy and discard it when this fails.
util::Status ApplyOp(TableInfo& t, const AlterOp& op) {
  switch (op.kind) {
    case AlterOp::kAddColumn: {
      if (FindColumn(t, op.column.name) != std::string::npos) {
        if (op.if_exists) return {};
        return util::Fail("column " + op.column.name + " is there already");
      }
      auto at = PlaceOf(t, op.place, t.columns.size());
      if (!at) return util::Fail(at.error());
      InsertColumn(t, *at, op.column);
      return {};
    }
    case AlterOp::kDropColumn: {
      const size_t i = FindColumn(t, op.name);
      if (i == std::string::npos) {
        if (op.if_exists) return {};
        return util::Fail("no column " + op.name + " to drop");
      }
      EraseColumn(t, i);
      return {};
    }
    case AlterOp::kModifyColumn:
    case AlterOp::kChangeColumn: {
      const size_t i = FindColumn(t, op.name);
      if (i == std::string::npos) {
        if (op.if_exists) return {};
        return util::Fail("no column " + op.name + " to change");
      }
      const size_t clash = FindColumn(t, op.column.name);
      // Finding the column itself is no clash, so a change of letter case alone, such as CHANGE a
      // A INT, passes.
      if (clash != std::string::npos && clash != i) return util::Fail("column " + op.column.name + " is there already");
      EraseColumn(t, i);
      auto at = PlaceOf(t, op.place, i);
      if (!at) return util::Fail(at.error());
      InsertColumn(t, *at, op.column);
      return {};
    }
    case AlterOp::kRenameColumn: {
      const size_t i = FindColumn(t, op.name);
      if (i == std::string::npos) return util::Fail("no column " + op.name + " to rename");
      const size_t clash = FindColumn(t, op.new_name);
      if (clash != std::string::npos && clash != i) return util::Fail("column " + op.new_name + " is there already");
      t.columns[i] = op.new_name;
      return {};
    }
    case AlterOp::kConvert:
      // CONVERT rewrites the set of existing text columns as well as the default; a plain default
      // character set, below, affects just the columns added afterwards. Operations run in
      // statement order, so a column added after this one gets the new default.
      for (size_t i = 0; i < t.columns.size(); ++i) {
        if (IsTextType(t.data_types[i])) t.charsets[i] = op.charset;
      }
      t.default_charset = op.charset;
      return {};
    case AlterOp::kDefaultCharset:
      t.default_charset = op.charset;
      return {};
    case AlterOp::kRenameTable:
      return {};  // by the caller, after the column clauses
  }
  return {};
}

bool SameLayout(const KnownLayout& a, const KnownLayout& b) {
  return a.present == b.present && a.info.schema == b.info.schema && a.info.name == b.info.name &&
         a.info.columns == b.info.columns && a.info.unsigned_ == b.info.unsigned_ &&
         a.info.charsets == b.info.charsets && a.info.data_types == b.info.data_types &&
         a.info.default_charset == b.info.default_charset;
}

// `layout` (present) as table `key`.
LayoutPtr Renamed(const LayoutPtr& layout, std::string_view key) {
  // Copies before renaming, since the layout is shared and other holders must keep seeing the old
  // name. The layout must not be null.
  auto next = std::make_shared<KnownLayout>(*layout);
  std::tie(next->info.schema, next->info.name) = SplitTableKey(key);
  return next;
}

// A table known not to exist, as opposed to a null pointer, which says that nothing is known about
// it.
LayoutPtr Absent() {
  auto l = std::make_shared<KnownLayout>();
  l->present = false;
  return l;
}

// The layouts a statement changes, collected as it goes.
class Changes {
 public:
  // Both references are kept, so the map and the function must outlive this object.
  Changes(LayoutMap& layouts, const std::function<bool(std::string_view)>& follow)
      : layouts_(layouts), follow_(follow) {}

  // The known layout of `key`; null when unknown.
  LayoutPtr Find(const std::string& key) const {
    auto it = layouts_.find(key);
    return it == layouts_.end() ? nullptr : it->second;
  }
  bool Followed(const std::string& key) const { return layouts_.contains(key) || follow_(key); }

  // `key` has `layout` now (null: unknown; a known absence of a table that
  // is not followed is the same as not knowing it).
  void Set(const std::string& key, LayoutPtr layout, std::string why = {}) {
    // Without this, dropped or renamed tables outside the followed set would leave absence records
    // in the map. A present layout is stored even for such a table, which lets a temporary name in
    // a chain of renames carry it.
    if (layout && !layout->present && !follow_(key)) {
      layout = nullptr;
      why = "gone from a table not followed";
    }
    auto it = layouts_.find(key);
    LayoutPtr before = it == layouts_.end() ? nullptr : it->second;
    if (Same(before, layout)) return;
    // One entry per table: the first change records the layout before the statement, later ones
    // just replace the outcome. Take compares the two ends.
    auto c = std::find_if(out_.begin(), out_.end(), [&](const Entry& x) { return x.change.table == key; });
    if (c == out_.end()) {
      out_.push_back({{key, layout, std::move(why)}, std::move(before)});
    } else {
      c->change.layout = layout;
      c->change.why = std::move(why);
    }
    if (layout) {
      layouts_[key] = std::move(layout);
    } else {
      layouts_.erase(key);
    }
  }
  void Unknown(const std::string& key, std::string why) {
    if (Followed(key)) Set(key, nullptr, std::move(why));
  }

  // The tables whose layout differs from the one before the statement.
  std::vector<LayoutChange> Take() {
    std::vector<LayoutChange> out;
    for (Entry& e : out_) {
      // A table that ends as it began is left out, for instance a temporary name used in a swap,
      // which was unknown before and is unknown again.
      if (!Same(e.before, e.change.layout)) out.push_back(std::move(e.change));
    }
    return out;
  }

 private:
  struct Entry {
    LayoutChange change;
    LayoutPtr before;
  };
  static bool Same(const LayoutPtr& a, const LayoutPtr& b) {
    return (!a && !b) || (a && b && SameLayout(*a, *b));
  }

  LayoutMap& layouts_;
  const std::function<bool(std::string_view)>& follow_;
  std::vector<Entry> out_;
};

void ApplyAlter(const DdlStep& step, Changes& ch) {
  // A rename may stand anywhere among the clauses but takes effect once the columns are done,
  // under the new name.
  const AlterOp* rename = nullptr;
  for (const AlterOp& op : step.ops) {
    if (op.kind == AlterOp::kRenameTable) rename = &op;
  }
  const LayoutPtr known = ch.Find(step.table);
  // Gives up on both names: the table may now be under either of them with columns that cannot be
  // told.
  auto lose = [&](const std::string& why) {
    ch.Unknown(step.table, why);
    if (rename != nullptr) ch.Unknown(rename->new_name, why);
  };
  if (!known) return lose("its layout before the statement is not known");
  if (!known->present) return lose("the table was not known to exist");
  // The stored layout is shared, so the operations run on a copy, which is dropped if one of them
  // fails.
  auto next = std::make_shared<KnownLayout>(*known);
  Normalise(next->info);
  for (const AlterOp& op : step.ops) {
    if (auto st = ApplyOp(next->info, op); !st) return lose(st.error().message());
  }
  if (rename == nullptr || rename->new_name == step.table) {
    ch.Set(step.table, std::move(next));
    return;
  }
  ch.Set(step.table, Absent());
  ch.Set(rename->new_name, Renamed(next, rename->new_name));
}

// A new table `step.table` with `layout` (null: the layout copied is not
// known), unless IF NOT EXISTS meets a table that may be there.
void ApplyCreate(const DdlStep& step, LayoutPtr layout, Changes& ch) {
  const LayoutPtr existing = ch.Find(step.table);
  // Not knowing the table is treated like its being there: the statement may have done nothing,
  // and the columns it lists may not be the real ones. Only a known absence lets IF NOT EXISTS
  // create the layout.
  if (step.if_not_exists && !step.replace && (!existing || existing->present)) return;
  if (!ch.Followed(step.table)) return;
  if (!layout) return ch.Unknown(step.table, "the table it copies has no known layout");
  ch.Set(step.table, Renamed(layout, step.table));
}

}  // namespace

Ddl ParseDdl(std::string_view query, std::string_view schema, bool backslash_escapes, bool lower_case_names) {
  return Parser(query, schema, backslash_escapes, lower_case_names).Run();
}

// Turns the result of a look-up into a layout: no value means the table is known to be absent, and
// the lists of a present one are padded to the number of its columns.
LayoutPtr LayoutOf(std::optional<TableInfo> info) {
  if (!info) return Absent();
  auto l = std::make_shared<KnownLayout>();
  l->info = std::move(*info);
  Normalise(l->info);
  return l;
}

std::vector<LayoutChange> ApplyDdl(const Ddl& ddl, LayoutMap& layouts,
                                   const std::function<bool(std::string_view table)>& follow) {
  Changes ch(layouts, follow);
  if (ddl.kind == Ddl::kNone) return {};
  if (ddl.kind == Ddl::kDeclined) {
    const std::string why = "statement not understood: " + ddl.reason;
    // No table was identified, so each known layout might be the one changed. The keys are
    // collected first because Unknown erases from the map being walked, and sorted so that the
    // changes come out in a fixed order.
    if (ddl.tables.empty()) {
      std::vector<std::string> all;
      for (const auto& [key, layout] : layouts) all.push_back(key);
      std::sort(all.begin(), all.end());
      for (const std::string& key : all) ch.Unknown(key, why);
    }
    for (const std::string& key : ddl.tables) ch.Unknown(key, why);
    return ch.Take();
  }
  for (const DdlStep& step : ddl.steps) {
    switch (step.kind) {
      case DdlStep::kAlter:
        ApplyAlter(step, ch);
        break;
      case DdlStep::kCreate: {
        // Named as the table by ApplyCreate.
        auto l = std::make_shared<KnownLayout>();
        // Set before the columns go in, because InsertColumn reads it for text columns without a
        // set of their own. In the statement the table options come after the columns, so the
        // parser could not fill it in.
        l->info.default_charset = step.default_charset;
        for (const ColumnSpec& c : step.columns) {
          if (FindColumn(l->info, c.name) != std::string::npos) {
            ch.Unknown(step.table, "column " + c.name + " twice");
            // The break leaves just the column loop; the null pointer then keeps ApplyCreate from
            // storing the partial layout.
            l = nullptr;
            break;
          }
          InsertColumn(l->info, l->info.columns.size(), c);
        }
        if (l) ApplyCreate(step, std::move(l), ch);
        break;
      }
      case DdlStep::kCreateLike: {
        const LayoutPtr from = ch.Find(step.other);
        // A source known to be absent counts as unknown too, so the new table becomes unknown and
        // does not inherit an empty column list.
        ApplyCreate(step, from && from->present ? from : nullptr, ch);
        break;
      }
      case DdlStep::kDrop:
        if (ch.Followed(step.table)) ch.Set(step.table, Absent());
        break;
      case DdlStep::kRename: {
        const LayoutPtr from = ch.Find(step.table);
        if (!from) {
          ch.Unknown(step.other, "renamed from a table whose layout is not known");
          break;
        }
        if (!from->present) {
          ch.Unknown(step.table, "renamed, but was not known to exist");
          ch.Unknown(step.other, "renamed from a table not known to exist");
          break;
        }
        // Steps see each other's results, so a swap works. With RENAME TABLE a TO tmp, b TO a, tmp
        // TO b, the old layout of a waits under tmp, a receives that of b, and b gets the one from
        // tmp.
        ch.Set(step.table, Absent());
        ch.Set(step.other, Renamed(from, step.other));
        break;
      }
      case DdlStep::kDropSchema: {
        // The dot keeps schema "forum" from matching the tables of "forum2". Keys are gathered
        // before the changes, as Set can erase from the map.
        const std::string prefix = step.table + ".";
        std::vector<std::string> gone;
        for (const auto& [key, layout] : layouts) {
          if (key.starts_with(prefix) && layout->present) gone.push_back(key);
        }
        std::sort(gone.begin(), gone.end());
        for (const std::string& key : gone) ch.Set(key, Absent());
        break;
      }
    }
  }
  return ch.Take();
}

}  // namespace binlog
