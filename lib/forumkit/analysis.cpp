#include "lib/forumkit/analysis.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "lib/forumkit/fields.h"
#include "lib/util/ascii.h"
#include "lib/util/charset.h"

namespace forumkit {
namespace {

std::optional<Action> ParseAction(std::string_view action) {
  // The match is exact, so "INSERT" is no known action and Analyze answers it with an empty
  // result, not an error.
  if (action == "insert") return Action::kInsert;
  if (action == "update") return Action::kUpdate;
  if (action == "delete") return Action::kDelete;
  return std::nullopt;
}

}  // namespace

util::Result<const util::Value*> RowFields::Value(size_t i) const {
  const size_t pos = positions_[i];
  // This test must come before the length check: kNoColumn is SIZE_MAX, so an absent column would
  // otherwise be reported as a short row and lose its kBadData kind.
  if (pos == kNoColumn) {
    return util::Fail(util::ErrorKind::kBadData, "the table has no column \"" + std::string(columns_[i].name) + "\"");
  }
  if (pos >= row_.size()) {
    return util::Fail("row has " + std::to_string(row_.size()) + " columns, column " + std::to_string(pos) +
                      " is needed");
  }
  return &row_[pos];
}

util::Error RowFields::KindError(size_t i, const util::Value& held, std::string_view expected) const {
  const std::string column =
      named_ ? "\"" + std::string(columns_[i].name) + "\"" : std::to_string(positions_[i]);
  return util::Error(util::ErrorKind::kBadData, "column " + column + " holds " + std::string(util::KindName(held)) +
                                                    ", expected " + std::string(expected));
}

util::Result<const util::Value*> RowFields::IntegerValue(size_t i) const {
  auto v = Value(i);
  if (!v) return v;
  // NULL passes: it reads as 0, as it always did.
  if (!util::IsInteger(**v) && !util::IsAbsent(**v)) return util::Fail(KindError(i, **v, "an integer"));
  return v;
}

util::Result<uint64_t> RowFields::Unsigned(size_t i) const {
  auto v = IntegerValue(i);
  if (!v) return util::Fail(v.error());
  return ConvertUnsignedIntField(**v);
}

util::Result<int64_t> RowFields::Signed(size_t i) const {
  auto v = IntegerValue(i);
  if (!v) return util::Fail(v.error());
  return ConvertIntField(**v);
}

util::Result<int64_t> RowFields::Integer(size_t i) const {
  auto v = IntegerValue(i);
  if (!v) return util::Fail(v.error());
  // Unlike Signed, this keeps unsigned values: an unsigned 7 reads as 7, not 0.
  return util::IsAbsent(**v) ? 0 : util::IntegerAsInt64(**v);
}

std::optional<Fingerprint> RowFields::AsRead(size_t i) const {
  auto v = Value(i);
  if (!v) return std::nullopt;
  const util::Value& value = **v;
  const bool text = std::holds_alternative<std::string>(value), bytes = std::holds_alternative<util::Bytes>(value);
  if (!text && !bytes) return Fingerprint::Of(value);
  // "?": a character set the binlog client could not tell.
  const size_t pos = positions_[i];
  const std::string_view charset = pos < charsets_.size() ? std::string_view(charsets_[pos]) : std::string_view();
  if (charset.empty() || charset == "?") return std::nullopt;
  // CHAR and VARCHAR text comes as UTF-8 once the character set is known.
  if (text) return Fingerprint::Of(value);
  // TEXT columns come as their bytes; the session's UTF-8 results pass
  // as they are, others are converted as the session converts its own.
  const std::string& data = std::get<util::Bytes>(value).data;
  const std::string name = util::CharsetOfCollation(charset);
  if (name == "binary" || name == "utf8mb4" || name == "utf8mb3") return Fingerprint::Text(data);
  return Fingerprint::Text(util::ToUtf8(name, std::string(data)));
}

void NoteChange(ChangeCheck& check, int table, size_t i, const RowFields& before, const RowFields& after) {
  auto o = before.Value(i);
  auto n = after.Value(i);
  if (!o || !n || **o == **n) return;
  if (const std::optional<Fingerprint> f = after.AsRead(i)) check.Add(table, static_cast<int>(i), *f);
}

EventRules::EventRules(std::vector<TableRule> tables) {
  tables_.reserve(tables.size());
  for (TableRule& t : tables) {
    Entry e{std::move(t), {}, {}};
    // Resolving against no names fills in the reference positions, so an entry has usable
    // positions from the start.
    Resolve(e, {});
    tables_.push_back(std::move(e));
  }
}

void EventRules::Resolve(Entry& e, std::span<const std::string> names) {
  if (!e.positions.empty() && std::ranges::equal(e.names, names)) return;
  e.names.assign(names.begin(), names.end());
  e.positions.clear();
  for (const Column& c : e.rule.columns) {
    if (names.empty()) {
      e.positions.push_back(c.reference);
      continue;
    }
    // MySQL compares column names without regard to case.
    auto it = std::ranges::find_if(names, [&](const std::string& n) { return util::EqualsIgnoreCase(n, c.name); });
    e.positions.push_back(it == names.end() ? kNoColumn : static_cast<size_t>(it - names.begin()));
  }
}

util::Result<std::vector<HandledResp>> EventRules::Analyze(std::string_view table, std::string_view action,
                                                           std::span<const std::string> columns,
                                                           std::span<const std::string> charsets,
                                                           std::span<const util::Row> rows, const RowRule& rule) {
  std::vector<HandledResp> out;
  Entry* e = Find(table);
  const auto act = ParseAction(action);
  if (e == nullptr || !act) return out;
  const TableRule& t = e->rule;
  const Rows mode = *act == Action::kInsert ? t.insert : *act == Action::kUpdate ? t.update : t.remove;
  if (mode == Rows::kNone) return out;
  if (mode == Rows::kBlank) {
    out.emplace_back();
    return out;
  }
  const bool update = *act == Action::kUpdate;
  if (rows.empty() || (update && rows.size() < 2)) {
    return util::Fail(update ? "update event without a before/after pair" : "event without rows");
  }
  Resolve(*e, columns);
  const size_t step = update ? 2 : 1;
  const size_t count = rows.size() / step;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const bool named = !e->names.empty();
    const RowFields row(rows[i * step], t.columns, e->positions, named, charsets);
    std::optional<RowFields> after;
    if (update) after.emplace(rows[i * step + 1], t.columns, e->positions, named, charsets);
    auto r = rule(t.role, *act, row, after ? &*after : nullptr);
    if (!r) {
      // A single-row event keeps the rule's own words.
      if (count == 1) return util::Fail(std::move(r.error()));
      return util::Fail(r.error().Context((update ? "pair " : "row ") + std::to_string(i)));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

EventRules::Entry* EventRules::Find(std::string_view table) {
  for (Entry& e : tables_) {
    if (e.rule.table == table) return &e;
  }
  return nullptr;
}

const EventRules::Entry* EventRules::Find(std::string_view table) const {
  // Casting const away is sound because the other overload only reads the entries.
  return const_cast<EventRules*>(this)->Find(table);
}

std::optional<int> EventRules::RoleOf(std::string_view table) const {
  const Entry* e = Find(table);
  if (e == nullptr) return std::nullopt;
  return e->rule.role;
}

const std::string& EventRules::Table(int role) const {
  // Static, so the reference returned for an unknown role stays valid after the call.
  static const std::string kNone;
  for (const Entry& e : tables_) {
    if (e.rule.role == role) return e.rule.table;
  }
  return kNone;
}

std::vector<WatchedTable> EventRules::Watched() const {
  std::vector<WatchedTable> out;
  for (const Entry& e : tables_) {
    WatchedTable& t = out.emplace_back();
    t.table = e.rule.table;
    for (const Column& c : e.rule.columns) t.columns.push_back(c.name);
  }
  return out;
}

}  // namespace forumkit
