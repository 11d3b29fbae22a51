// JSON writing of dynamic values: the one place where values become JSON text.
//
// Text is written with the escapes the site service expects: ", \ and the
// control characters as usual (\b \f \n \r \t, others \u00XX), < > & as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and \u2029, and each byte
// that does not start a valid UTF-8 sequence as \ufffd. No whitespace.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/util/json_string.h"
#include "lib/util/value.h"

namespace forumkit {

// Text is quoted by util::AppendJsonString with the site's escapes.
using util::AppendJsonString;
using util::JsonStringSize;

// Appends `v` to `out` as JSON: integers of every width as plain decimal
// numbers, float/double in the shortest form that reads back to the same
// value (exponent form below 1e-6 and from 1e21 on), text and byte strings as
// JSON strings of their UTF-8 text, absent as null. NaN and infinities have
// no JSON form: returns "json: unsupported value: NaN" (or +Inf, -Inf) and
// leaves `out` as it was.
util::Status AppendJsonValue(std::string& out, const util::Value& v);

}  // namespace forumkit
