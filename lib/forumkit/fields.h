// Helpers the adapters and exporters use on raw row values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lib/util/error.h"
#include "lib/util/value.h"

namespace forumkit {

// A signed integer of any width, with its sign. Any other value (unsigned
// integers, text, absent, ...) yields 0 and writes the line
// "convert int get default value" to standard output.
int64_t ConvertIntField(const util::Value& v);

// An unsigned integer of any width, zero-extended. Any other value (signed
// integers, text, absent, ...) yields 0, silently.
uint64_t ConvertUnsignedIntField(const util::Value& v);

struct SlicePosition {
  std::ptrdiff_t index;  // -1 when not found
  bool found;
};

// The position of the first element of `list` equal to `value`, scanning from
// the front; {-1, false} when there is none.
SlicePosition Uint64SliceContains(std::span<const uint64_t> list, uint64_t value);

// The calendar date of Unix time `unix_seconds` in the host's local time zone
// as "YYYY-MM-DD" (body key "regdate"); empty when the time cannot be shown.
std::string DateText(int64_t unix_seconds);

// The value at position `pos` of `row` when it holds a T (exact width and
// signedness); otherwise an error naming the position and what was there.
template <class T>
util::Result<const T*> RowValue(const util::Row& row, size_t pos) {
  if (pos >= row.size()) {
    return util::Fail("row has " + std::to_string(row.size()) + " columns, column " + std::to_string(pos) +
                      " is needed");
  }
  if (const T* v = std::get_if<T>(&row[pos])) return v;
  return util::Fail("column " + std::to_string(pos) + " holds " + std::string(util::KindName(row[pos])) +
                    ", expected " + std::string(util::KindName(util::Value(T{}))));
}

// The site service's document id of thread `tid`: "thread-<tid>".
std::string ThreadDocumentId(uint64_t tid);

// The number a document id stands for: a member's id (an integer not below
// 0) or the tid of a thread's ("thread-<tid>", decimal digits only); nullopt
// for anything else.
std::optional<uint64_t> DocumentNumber(const util::Value& id);

}  // namespace forumkit
