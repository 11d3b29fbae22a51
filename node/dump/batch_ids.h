// The ids of a batch as its log entry shows them: short enough for one log
// line, complete enough to send the batch again.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "lib/forumkit/record.h"

namespace dump {

// The longest list BatchIds writes; a longer one becomes "first..last".
inline constexpr size_t kMaxBatchIdsText = 512;

// The numbers of `records`' document ids (forumkit::DocumentNumber: member
// ids, thread tids), ascending and without repeats, as a comma-separated list
// with runs of three or more written "first-last": "12,13,15-40". When the
// list would be longer than kMaxBatchIdsText characters: "first..last", the
// smallest and largest; an exporter pages through its table in id order, so
// the batch is then every row it exported between the two. Ids of neither
// form are left out; "" when no id is a number.
std::string BatchIds(std::span<const forumkit::HandledResp> records);

}  // namespace dump
