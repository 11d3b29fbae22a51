// What a record's change left in the row its completion reads back, so that
// the completion can tell a read that came before the change was visible
// (InnoDB shows a commit to other readers a moment after its binlog event
// went out) from one that shows it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "lib/util/value.h"

namespace forumkit {

// A column value reduced to what a row image and a query result of the same
// column agree on: an integer by its value (whatever width and signedness
// each side gives it), NULL, and text or bytes by a 64-bit hash of their
// bytes (UTF-8 for text; the caller converts a legacy character set first).
// Fixed size: a record carries it without allocating.
class Fingerprint {
 public:
  // The fingerprint of `v`; none for floating-point values, which the two
  // sides need not round alike.
  static std::optional<Fingerprint> Of(const util::Value& v);
  // Of text or bytes `bytes`.
  static Fingerprint Text(std::string_view bytes);
  // Of integer `v`.
  template <class T>
    requires std::is_integral_v<T>
  static Fingerprint Integer(T v) {
    Fingerprint f;
    f.kind_ = Kind::kInteger;
    if constexpr (std::is_signed_v<T>) {
      f.negative_ = v < 0;
    }
    f.bits_ = static_cast<uint64_t>(v);
    return f;
  }

  bool operator==(const Fingerprint&) const = default;

 private:
  enum class Kind : uint8_t { kNull, kInteger, kText };
  Kind kind_ = Kind::kNull;
  bool negative_ = false;  // integers: below 0 (bits_ is then its two's complement)
  uint64_t bits_ = 0;      // integers: the value; text: the hash
};

// The columns a record's change altered in the row its completion reads
// back, with the values the change left in them (the after image's). A read
// of that row that differs in one of them came too early: the change is not
// visible to readers yet. Set by Analysis, travels in the record
// (HandledResp::Check); empty for inserts (whose row is simply missing while
// it is not visible), deletions, and rows the completion does not read.
class ChangeCheck {
 public:
  // Columns past this many are left out (the rules read fewer).
  static constexpr size_t kMaxColumns = 4;

  // The adapter's own name for the table of the row checked (its role); -1
  // when empty.
  int table() const { return table_; }
  bool empty() const { return count_ == 0; }
  // Notes that the change left `value` in column `column` (the adapter's
  // own index) of a row of table `table`. REQUIRES: the same `table` for
  // every call on one check.
  void Add(int table, int column, const Fingerprint& value);
  // Whether `read`, column `column` of the row as read back, shows the
  // change: true for a column the change did not alter.
  bool Shows(int column, const Fingerprint& read) const;
  // The same for a value of the session's typing (see Fingerprint::Of); a
  // value without a fingerprint shows it.
  bool Shows(int column, const util::Value& read) const;
  // Empties the check (a record whose row cannot be older than its own).
  void Clear() { *this = ChangeCheck(); }

  bool operator==(const ChangeCheck&) const = default;

 private:
  struct Entry {
    int column = 0;
    Fingerprint value;
    bool operator==(const Entry&) const = default;
  };
  std::array<Entry, kMaxColumns> entries_{};
  uint8_t count_ = 0;
  int table_ = -1;
};

}  // namespace forumkit
