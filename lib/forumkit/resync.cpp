#include "lib/forumkit/resync.h"

#include <algorithm>
#include <functional>

#include "lib/util/ascii.h"

namespace forumkit {

namespace {

size_t IndexOf(std::span<const std::string> columns, std::string_view name) {
  // MySQL compares column names without regard to case.
  auto it = std::ranges::find_if(columns, [&](const std::string& c) { return util::EqualsIgnoreCase(c, name); });
  return it == columns.end() ? columns.size() : static_cast<size_t>(it - columns.begin());
}

// The marked records of one event (or of each row alone when the event as a
// whole cannot be read, so that one bad row costs only itself).
void Collect(ForumEventHandler& adapter, std::string_view qualified, std::string_view action,
             std::span<const std::string> columns, std::span<const util::Row> rows, size_t step,
             const std::function<void(const util::Row&, const util::Error&)>& skipped,
             std::vector<HandledResp>& out) {
  if (rows.empty()) return;
  auto records = adapter.Analysis(qualified, action, columns, {}, rows);
  if (records) {
    for (HandledResp& r : *records) {
      if (!r.Replicate) continue;
      // The row was read as committed: no completion can read one older,
      // and one it does not find was deleted since.
      r.Check.Clear();
      r.Committed = true;
      out.push_back(std::move(r));
    }
    return;
  }
  if (rows.size() == step) {
    // The after image is the row as read.
    if (skipped) skipped(rows[step - 1], records.error());
    return;
  }
  for (size_t i = 0; i + step <= rows.size(); i += step) {
    Collect(adapter, qualified, action, columns, rows.subspan(i, step), step, skipped, out);
  }
}

}  // namespace

util::Value SameKind(const util::Value& like, int64_t v) {
  return std::visit(
      [v](const auto& x) -> util::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<T>) {
          return static_cast<T>(v);
        } else {
          return v;
        }
      },
      like);
}

std::vector<std::string> ResyncColumns(const ForumEventHandler& adapter, std::string_view qualified,
                                       const ResyncTable& t) {
  std::vector<std::string> out{std::string(t.key)};
  auto add = [&](std::string_view name) {
    if (IndexOf(out, name) == out.size()) out.emplace_back(name);
  };
  for (std::string_view c : adapter.ColumnsRead(qualified)) add(c);
  if (t.hidden) add(t.hidden->column);
  return out;
}

std::vector<HandledResp> ResyncRecords(ForumEventHandler& adapter, std::string_view qualified, const ResyncTable& t,
                                       std::span<const std::string> columns, std::span<util::Row> rows,
                                       const std::function<void(const util::Row&, const util::Error&)>& skipped) {
  std::vector<HandledResp> out;
  out.reserve(rows.size());
  const size_t state = t.hidden ? IndexOf(columns, t.hidden->column) : columns.size();
  if (state == columns.size()) {
    Collect(adapter, qualified, "insert", columns, rows, 1, skipped, out);
    return out;
  }
  // Shown rows as one insert event, hidden ones as one update event of
  // (shown, as read) pairs: the rules' own multi-row handling.
  std::vector<util::Row> shown;
  std::vector<util::Row> pairs;
  shown.reserve(rows.size());
  for (util::Row& row : rows) {
    const util::Value* v = state < row.size() ? &row[state] : nullptr;
    const bool hidden = v && util::IsInteger(*v) && t.hidden->Hides(util::IntegerAsInt64(*v));
    if (!hidden) {
      shown.push_back(std::move(row));
      continue;
    }
    util::Row before = row;
    before[state] = SameKind(*v, t.hidden->shown);
    pairs.push_back(std::move(before));
    pairs.push_back(std::move(row));
  }
  Collect(adapter, qualified, "insert", columns, shown, 1, skipped, out);
  Collect(adapter, qualified, "update", columns, pairs, 2, skipped, out);
  return out;
}

util::Result<std::optional<HandledResp>> GoneRecord(ForumEventHandler& adapter, std::string_view qualified,
                                                    const ResyncTable& t, uint64_t key) {
  const std::vector<std::string> columns{std::string(t.key)};
  const std::vector<util::Row> rows{util::Row{util::Value(key)}};
  auto records = adapter.Analysis(qualified, "delete", columns, {}, rows);
  if (!records) return util::Fail(records.error());
  for (HandledResp& r : *records) {
    if (r.Replicate) return std::optional<HandledResp>(std::move(r));
  }
  return std::optional<HandledResp>();
}

}  // namespace forumkit
