// The shape every adapter's Analysis shares: the watched table gives a role,
// the action picks how the event's rows become records, the rows are checked,
// and a per-layout rule turns each row (or before/after pair) into a record.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/forumkit/record.h"
#include "lib/util/error.h"
#include "lib/util/value.h"

namespace forumkit {

enum class Action { kInsert, kUpdate, kDelete };

// What an event of one action on one table gives.
enum class Rows {
  kNone,   // no record
  kFirst,  // one record, from the first row (first before/after pair)
  kEach,   // one record per row (per before/after pair; a last lone image is ignored)
  kBlank,  // one blank unmarked record; no row is read
};

// A watched table and what each action on it gives.
struct TableRule {
  std::string table;  // "<db>.<prefix><name>", compared byte for byte
  int role;           // the adapter's own name for the table
  Rows insert = Rows::kFirst;
  Rows update = Rows::kFirst;
  Rows remove = Rows::kFirst;
};

// The record of one row image; `after` is the after image of an update and
// null otherwise.
using RowRule =
    std::function<util::Result<HandledResp>(int role, Action action, const util::Row& row, const util::Row* after)>;

// The tables of one adapter and the walk from an event to its records.
class EventRules {
 public:
  explicit EventRules(std::vector<TableRule> tables) : tables_(std::move(tables)) {}

  // The records of one event, in row order: empty for a table not listed or
  // an action other than "insert", "update" and "delete". Fails when the
  // event has no rows ("event without rows") or an update no before/after
  // pair, or with the first error of `rule` (with "pair N"/"row N" in front
  // when every row counts).
  util::Result<std::vector<HandledResp>> Analyze(std::string_view table, std::string_view action,
                                                 std::span<const util::Row> rows, const RowRule& rule) const;

  // The table of `role`; empty when none has it.
  const std::string& Table(int role) const;
  // The role of `table`; none when it is not listed.
  std::optional<int> RoleOf(std::string_view table) const;

 private:
  const TableRule* Find(std::string_view table) const;

  std::vector<TableRule> tables_;
};

}  // namespace forumkit
