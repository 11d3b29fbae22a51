// JSON strings: the one place where text becomes a quoted JSON string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Which escapes a JSON string gets.
enum class JsonEscapes {
  // What the site service expects: ", \ and the control characters as usual
  // (\b \f \n \r \t, others \u00XX), < > & as \u003c \u003e \u0026, U+2028
  // and U+2029 as \u2028 and \u2029, and each byte that does not start a
  // valid UTF-8 sequence as \ufffd.
  kSite,
  // Only what JSON requires: ", \ and the control characters; every other
  // byte as it is (the text form MySQL gives a JSON document).
  kMinimal,
};

// Appends `s` to `out` as a JSON string (quotes included). Never fails.
void AppendJsonString(std::string& out, std::string_view s, JsonEscapes escapes = JsonEscapes::kSite);

// The length of AppendJsonString's output for `s` with the site's escapes,
// quotes included; one pass over `s`, for sizing a buffer exactly before
// writing a long text.
size_t JsonStringSize(std::string_view s);

}  // namespace util
