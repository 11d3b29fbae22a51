#include "lib/forumkit/change_check.h"

#include <functional>
#include <type_traits>
#include <variant>

namespace forumkit {

std::optional<Fingerprint> Fingerprint::Of(const util::Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<Fingerprint> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, util::Absent>) {
          return Fingerprint();
        } else if constexpr (std::is_integral_v<T>) {
          return Integer(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Text(x);
        } else if constexpr (std::is_same_v<T, util::Bytes>) {
          return Text(x.data);
        } else {
          return std::nullopt;
        }
      },
      v);
}

Fingerprint Fingerprint::Text(std::string_view bytes) {
  Fingerprint f;
  f.kind_ = Kind::kText;
  // Both sides are hashed in this process: any hash of the bytes will do.
  f.bits_ = std::hash<std::string_view>{}(bytes);
  return f;
}

void ChangeCheck::Add(int table, int column, const Fingerprint& value) {
  if (count_ == kMaxColumns) return;
  table_ = table;
  entries_[count_++] = Entry{column, value};
}

bool ChangeCheck::Shows(int column, const Fingerprint& read) const {
  for (size_t i = 0; i < count_; ++i) {
    if (entries_[i].column == column) return entries_[i].value == read;
  }
  return true;
}

bool ChangeCheck::Shows(int column, const util::Value& read) const {
  if (empty()) return true;
  const std::optional<Fingerprint> f = Fingerprint::Of(read);
  return !f || Shows(column, *f);
}

}  // namespace forumkit
