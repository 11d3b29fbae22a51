// Whole numbers read from text that came from outside (a server's answer, a
// file): all of it must be the number, and it must fit.
#pragma once

#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "lib/util/error.h"

namespace util {

// `text` as a T (decimal, no sign for unsigned types, nothing before or
// after). Fails with kBadData naming `what` and the text otherwise, e.g.
// "server_id: \"x1\" is not a whole number from 0 to 4294967295".
template <class T>
  requires std::is_integral_v<T>
Result<T> ParseNumber(std::string_view text, std::string_view what) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) {
    return Fail(ErrorKind::kBadData, std::string(what) + ": \"" + std::string(text) +
                                         "\" is not a whole number from " + std::to_string(std::numeric_limits<T>::min()) +
                                         " to " + std::to_string(std::numeric_limits<T>::max()));
  }
  return value;
}

}  // namespace util
