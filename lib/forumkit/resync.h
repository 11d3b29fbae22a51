// A layout's re-sync: the tables whose rows are its documents, walked in key
// order, and how a row read from the database becomes the record a live
// change of it gives, through the layout's own adapter rules (so that the
// documents are those of live changes, byte for byte).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/forumkit/handler.h"
#include "lib/forumkit/record.h"
#include "lib/util/error.h"
#include "lib/util/value.h"

namespace forumkit {

// A state column whose value keeps a row off the site.
struct HiddenWhen {
  enum class Test {
    kNegative,  // hidden while the value is below 0 (a member's status, a thread's display order)
    kNotOne,    // hidden unless the value is 1 (a thread's ifcheck)
  };
  std::string_view column;
  Test test = Test::kNegative;
  // A value that shows the row: the before image of the change into the
  // hidden state.
  int64_t shown = 0;

  bool Hides(int64_t value) const { return test == Test::kNegative ? value < 0 : value != 1; }
};

// One table a re-sync walks.
struct ResyncTable {
  std::string_view name;   // what -resync names: "members" or "threads"
  std::string_view table;  // without schema and prefix ("common_member")
  std::string_view key;    // its primary key, an unsigned integer column ("uid")
  std::optional<HiddenWhen> hidden;  // none: every row is shown
};

// The columns a re-sync reads of `t`, whose rows live at "<schema>.<table>"
// `qualified`: those the adapter's rules read of it (ColumnsRead), with the key
// first and the hidden state column among them.
std::vector<std::string> ResyncColumns(const ForumEventHandler& adapter, std::string_view qualified,
                                       const ResyncTable& t);

// The records of `rows` of table `t` (at `qualified`; `columns` names their
// values, e.g. ResyncColumns), as live changes give them: a shown row the
// records of its insert, a hidden row those of the change into its hidden
// state (the adapter's update rule, from a before image that shows it).
// Records the rules leave unmarked are left out; the others are marked
// Committed (their completion waits for no row). A row the rules cannot read
// is left out and told to `skipped` with the reason (when set); the others
// still give their records. The rows' values may be moved from. Not
// thread-safe with other calls of the same adapter's Analysis.
std::vector<HandledResp> ResyncRecords(ForumEventHandler& adapter, std::string_view qualified, const ResyncTable& t,
                                       std::span<const std::string> columns, std::span<util::Row> rows,
                                       const std::function<void(const util::Row&, const util::Error&)>& skipped = {});

// The record a deletion of the row of `key` gives, when the row is not
// there; none when the rules give none. Fails as Analysis does.
util::Result<std::optional<HandledResp>> GoneRecord(ForumEventHandler& adapter, std::string_view qualified,
                                                    const ResyncTable& t, uint64_t key);

// A value of the same kind as `like` (an integer of its width and
// signedness; int64 for anything else) holding `v`.
util::Value SameKind(const util::Value& like, int64_t v);

}  // namespace forumkit
