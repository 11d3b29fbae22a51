// Helpers the adapters and exporters use on raw row values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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

// The site service's document id of thread `tid`: "thread-<tid>".
std::string ThreadDocumentId(uint64_t tid);

}  // namespace forumkit
