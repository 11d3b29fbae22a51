// The statements that change table layouts (ALTER TABLE, CREATE TABLE,
// DROP TABLE, RENAME TABLE, DROP DATABASE), read from the binlog's query
// events, and what they do to the layouts the stream knows. Statements are
// wire input: any text is read in one pass, in time linear in its length,
// without recursion; whatever is not understood is declined, never guessed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/binlog/schema.h"

namespace binlog {

// The character set of a text column whose set a statement leaves to a
// default the stream does not know (the database's); see KnownLayout.
inline constexpr std::string_view kCharsetUnknown = "?";

// A column as a statement defines it.
struct ColumnSpec {
  std::string name;
  std::string data_type;  // as information_schema's DATA_TYPE writes it: "int", "varchar", "longtext"
  bool is_unsigned = false;
  bool text = false;      // a type with a character set: CHAR, VARCHAR, the TEXT types, ENUM, SET
  std::string charset;    // given by CHARACTER SET, COLLATE or NATIONAL; "" when not given
};

// Where ADD, MODIFY or CHANGE puts a column.
struct ColumnPlace {
  enum Kind : uint8_t { kDefault, kFirst, kAfter };  // kDefault: ADD at the end, MODIFY/CHANGE in place
  Kind kind = kDefault;
  std::string after;  // kAfter: the column it follows
};

// One clause of an ALTER TABLE that matters to the layout.
struct AlterOp {
  enum Kind : uint8_t {
    kAddColumn,
    kDropColumn,
    kModifyColumn,
    kChangeColumn,   // `name` becomes column.name
    kRenameColumn,   // `name` becomes `new_name`
    kConvert,        // every text column and the default to `charset`
    kDefaultCharset, // the default for columns defined later
    kRenameTable,    // the table becomes `new_name` ("schema.table")
  };
  Kind kind = kAddColumn;
  bool if_exists = false;  // IF [NOT] EXISTS: a clause that does not apply is no error
  std::string name;
  std::string new_name;
  ColumnSpec column;
  ColumnPlace place;
  std::string charset;
};

// One table-level step of a statement, in statement order.
struct DdlStep {
  enum Kind : uint8_t { kAlter, kCreate, kCreateLike, kDrop, kRename, kDropSchema };
  Kind kind = kAlter;
  std::string table;            // "schema.table"; kDropSchema: the schema
  std::string other;            // kRename: the new name; kCreateLike: the table copied
  bool if_not_exists = false;   // kCreate, kCreateLike: an existing table stays as it is
  bool replace = false;         // CREATE OR REPLACE
  std::vector<ColumnSpec> columns;  // kCreate
  std::string default_charset;      // kCreate: the table's default ("" when not given)
  std::vector<AlterOp> ops;         // kAlter
};

// What a statement is, as far as layouts go.
struct Ddl {
  enum Kind : uint8_t {
    kNone,      // changes no table layout (DML, BEGIN, CREATE INDEX, temporary tables, ...)
    kParsed,    // `steps` say what changes
    kDeclined,  // changes layouts in a way not read here
  };
  Kind kind = kNone;
  std::vector<DdlStep> steps;
  // kDeclined: the "schema.table"s the statement names, as far as they
  // could be read; empty when none could, and it may touch any.
  std::vector<std::string> tables;
  std::string reason;  // kDeclined: what was not understood
};

// Reads `query`; unqualified table names are in `schema` (the statement's
// default database). `backslash_escapes` is false where the statement ran
// with sql_mode NO_BACKSLASH_ESCAPES (a backslash in a string is then a
// plain character). With `lower_case_names` (a server with
// lower_case_table_names=1, which keeps names in lower case whatever a
// statement wrote) database and table names come out in lower case. Never
// fails: what it cannot read is kDeclined.
Ddl ParseDdl(std::string_view query, std::string_view schema, bool backslash_escapes = true,
             bool lower_case_names = false);

// A table's layout as the stream knows it from a binlog position on:
// present with its columns, or known not to exist. (Not knowing a table's
// layout is the absence of a KnownLayout.)
struct KnownLayout {
  bool present = true;
  // Present: the columns in order with their signedness, DATA_TYPE and
  // character set (kCharsetUnknown for text whose set is the database's
  // default), and the table's default character set ("" when not known).
  TableInfo info;
};
using LayoutPtr = std::shared_ptr<const KnownLayout>;

// The layout of `info` (nullopt: the table does not exist), as the server
// reported it.
LayoutPtr LayoutOf(std::optional<TableInfo> info);

// Known layouts by "schema.table".
using LayoutMap = std::unordered_map<std::string, LayoutPtr>;

// A table whose layout a statement changed: its new layout (null: no longer
// known, `why` says why).
struct LayoutChange {
  std::string table;
  LayoutPtr layout;
  std::string why;
};

// Applies `ddl` to `layouts` and returns the tables whose layout changed or
// became unknown, each once, in statement order. Tables without a known
// layout are followed only where `follow(table)` is true (a new table's
// CREATE, a RENAME onto such a name); a known layout is followed wherever
// it goes (a table renamed away and back keeps its layout). A clause that
// cannot apply to the known layout (a column that is not there, or already
// is) makes that table's layout unknown: the statement ran on the server, so
// the known layout was wrong. A declined statement makes every table it
// names unknown, or, when it names none that could be read, every table in
// `layouts`.
std::vector<LayoutChange> ApplyDdl(const Ddl& ddl, LayoutMap& layouts,
                                   const std::function<bool(std::string_view table)>& follow);

}  // namespace binlog
