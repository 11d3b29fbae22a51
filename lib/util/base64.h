// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).
#pragma once

#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace util {

// Decodes `text`. CR and LF anywhere are skipped (line-wrapped files); any
// other character outside the alphabet, or bad padding, is an error that
// gives its offset.
Result<std::string> Base64Decode(std::string_view text);

// The padded encoding of `bytes`, as a new string or appended to `out`.
std::string Base64Encode(std::string_view bytes);
void AppendBase64(std::string& out, std::string_view bytes);

}  // namespace util
