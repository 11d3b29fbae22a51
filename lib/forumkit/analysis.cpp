#include "lib/forumkit/analysis.h"

#include <optional>
#include <utility>

namespace forumkit {
namespace {

std::optional<Action> ParseAction(std::string_view action) {
  if (action == "insert") return Action::kInsert;
  if (action == "update") return Action::kUpdate;
  if (action == "delete") return Action::kDelete;
  return std::nullopt;
}

}  // namespace

util::Result<std::vector<HandledResp>> EventRules::Analyze(std::string_view table, std::string_view action,
                                                           std::span<const util::Row> rows,
                                                           const RowRule& rule) const {
  std::vector<HandledResp> out;
  const TableRule* t = Find(table);
  const auto act = ParseAction(action);
  if (t == nullptr || !act) return out;
  const Rows mode = *act == Action::kInsert ? t->insert : *act == Action::kUpdate ? t->update : t->remove;
  if (mode == Rows::kNone) return out;
  if (mode == Rows::kBlank) {
    out.emplace_back();
    return out;
  }
  const bool update = *act == Action::kUpdate;
  if (rows.empty() || (update && rows.size() < 2)) {
    return util::Fail(update ? "update event without a before/after pair" : "event without rows");
  }
  const size_t step = update ? 2 : 1;
  const size_t count = mode == Rows::kFirst ? 1 : rows.size() / step;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const util::Row& row = rows[i * step];
    auto r = rule(t->role, *act, row, update ? &rows[i * step + 1] : nullptr);
    if (!r) {
      if (mode == Rows::kFirst) return util::Fail(std::move(r.error()));
      return util::Fail(r.error().Context((update ? "pair " : "row ") + std::to_string(i)));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

const TableRule* EventRules::Find(std::string_view table) const {
  for (const TableRule& t : tables_) {
    if (t.table == table) return &t;
  }
  return nullptr;
}

std::optional<int> EventRules::RoleOf(std::string_view table) const {
  const TableRule* t = Find(table);
  if (t == nullptr) return std::nullopt;
  return t->role;
}

const std::string& EventRules::Table(int role) const {
  static const std::string kNone;
  for (const TableRule& t : tables_) {
    if (t.role == role) return t.table;
  }
  return kNone;
}

}  // namespace forumkit
