// A change record kept on disk and read back exactly: for records the site
// service could not take yet, or that could not be completed yet.
#pragma once

#include <string>
#include <string_view>

#include "lib/forumkit/record.h"
#include "lib/util/error.h"

namespace forumkit {

// `record` as one line of JSON that keeps every field, the kind of every
// value (integer width and sign, text, bytes) and the Replicate mark, so
// that ParseStoredRecord gives it back equal; all but the change check
// (Check), which a record completed later has no need of: by then its
// change is long visible. Text that is not UTF-8 is
// kept with U+FFFD in place of the bad bytes, as the site would get it.
std::string StoredRecord(const HandledResp& record);

// The record StoredRecord wrote. Fails with kBadData, saying what is wrong,
// on anything else.
util::Result<HandledResp> ParseStoredRecord(std::string_view text);

}  // namespace forumkit
