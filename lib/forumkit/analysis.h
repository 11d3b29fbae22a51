// The shape every adapter's Analysis shares: the watched table gives a role,
// the action picks how the event's rows become records, the columns a rule
// reads are found by name, and a per-layout rule turns each row (or
// before/after pair) into a record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/forumkit/change_check.h"
#include "lib/forumkit/handler.h"
#include "lib/forumkit/record.h"
#include "lib/util/error.h"
#include "lib/util/value.h"

namespace forumkit {

enum class Action { kInsert, kUpdate, kDelete };

// What an event of one action on one table gives.
enum class Rows {
  kNone,   // no record
  kEach,   // one record per row (per before/after pair; a last lone image is ignored)
  kBlank,  // one blank unmarked record; no row is read
};

// A column a table rule reads: its name, and its position in the forum
// software's own table, which row images without column names follow.
struct Column {
  std::string_view name;
  size_t reference;
};

// A watched table and what each action on it gives.
struct TableRule {
  std::string table;            // "<db>.<prefix><name>", compared byte for byte
  int role;                     // the adapter's own name for the table
  std::vector<Column> columns;  // what the rule reads; indexes into this list name them
  Rows insert = Rows::kEach;
  Rows update = Rows::kEach;
  Rows remove = Rows::kEach;
};

// The position of a column the table does not have.
inline constexpr size_t kNoColumn = SIZE_MAX;

// One row image seen through a rule's column list: column `i` is the i-th
// entry of TableRule::columns, wherever the table keeps it. Valid while the
// row and the EventRules it came from live.
class RowFields {
 public:
  // `positions` parallel to `columns`; `named` when they were found by name
  // (errors then name the column rather than its position). `charsets`
  // names the character set of each of the image's columns (as the binlog
  // client knows it; "" for columns without one); empty when unknown.
  RowFields(const util::Row& row, std::span<const Column> columns, std::span<const size_t> positions, bool named,
            std::span<const std::string> charsets = {})
      : row_(row), columns_(columns), positions_(positions), charsets_(charsets), named_(named) {}

  // The value of column `i`. Fails with kBadData when the table has no such
  // column, and with "row has N columns, column P is needed" when the image
  // is shorter than its position.
  util::Result<const util::Value*> Value(size_t i) const;
  // Column `i` when it holds a T (text: std::string, TEXT/BLOB: util::Bytes);
  // kBadData naming the column and what it holds otherwise.
  template <class T>
  util::Result<const T*> Get(size_t i) const {
    auto v = Value(i);
    if (!v) return util::Fail(v.error());
    if (const T* t = std::get_if<T>(*v)) return t;
    return util::Fail(KindError(i, **v, util::KindName(util::Value(T{}))));
  }
  // Column `i`, an integer of any width and signedness (or NULL), through
  // ConvertUnsignedIntField. kBadData when it holds anything else.
  util::Result<uint64_t> Unsigned(size_t i) const;
  // The same through ConvertIntField (an unsigned value reads as 0, with its
  // console line).
  util::Result<int64_t> Signed(size_t i) const;
  // Column `i` as the integer it holds, whatever its width and signedness
  // (NULL reads as 0).
  util::Result<int64_t> Integer(size_t i) const;
  // Column `i` as a completion reads it back (Fingerprint): text as UTF-8,
  // the bytes of a TEXT column converted from its character set. None when
  // that cannot be told: the column is missing, holds a floating-point
  // value, or is text of an unknown character set (the binlog client then
  // keeps its bytes as they are).
  std::optional<Fingerprint> AsRead(size_t i) const;

 private:
  util::Result<const util::Value*> IntegerValue(size_t i) const;
  util::Error KindError(size_t i, const util::Value& held, std::string_view expected) const;

  const util::Row& row_;
  std::span<const Column> columns_;
  std::span<const size_t> positions_;
  std::span<const std::string> charsets_;
  bool named_;
};

// Notes in `check` (of table `table`, the adapter's role) column `i` when
// `before` and `after` differ in it: what a completion read of the row must
// show once the change is visible. A column AsRead cannot tell is left out.
void NoteChange(ChangeCheck& check, int table, size_t i, const RowFields& before, const RowFields& after);

// The record of one row image; `after` is the after image of an update and
// null otherwise.
using RowRule =
    std::function<util::Result<HandledResp>(int role, Action action, const RowFields& row, const RowFields* after)>;

// The tables of one adapter and the walk from an event to its records.
class EventRules {
 public:
  explicit EventRules(std::vector<TableRule> tables);

  // The records of one event, one per row (per before/after pair), in row
  // order: empty for a table not listed or an action other than "insert",
  // "update" and "delete". `columns` are the names of the row images'
  // columns; when empty, the images follow the reference positions.
  // `charsets` are their character sets (see RowFields), empty when
  // unknown. Fails
  // when the event has no rows ("event without rows") or an update no
  // before/after pair, or with the first error of `rule` (with "pair N: " /
  // "row N: " in front when the event has more than one). Errors of kind
  // kBadData mean the table's columns no longer fit the rule.
  util::Result<std::vector<HandledResp>> Analyze(std::string_view table, std::string_view action,
                                                 std::span<const std::string> columns,
                                                 std::span<const std::string> charsets,
                                                 std::span<const util::Row> rows, const RowRule& rule);

  // Every listed table with the names of the columns its rule reads.
  std::vector<WatchedTable> Watched() const;

  // The table of `role`; empty when none has it.
  const std::string& Table(int role) const;
  // The role of `table`; none when it is not listed.
  std::optional<int> RoleOf(std::string_view table) const;

 private:
  // A rule with the positions of its columns for the last column names seen.
  struct Entry {
    TableRule rule;
    std::vector<std::string> names;  // the names `positions` were found for
    std::vector<size_t> positions;   // parallel to rule.columns; kNoColumn when absent
  };
  Entry* Find(std::string_view table);
  const Entry* Find(std::string_view table) const;
  // Finds the columns of `e`'s rule in `names` unless they were found for
  // the same names before.
  static void Resolve(Entry& e, std::span<const std::string> names);

  std::vector<Entry> tables_;
};

}  // namespace forumkit
