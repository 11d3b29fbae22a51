// Error values: every fallible operation returns std::expected<T, util::Error>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// An error with a human-readable text. Context is added in front as the error
// travels up ("read config: open /x: No such file or directory").
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // Returns this error with "<what>: " put in front of its text.
  Error Context(std::string_view what) const {
    std::string m;
    m.reserve(what.size() + 2 + message_.size());
    m.append(what).append(": ").append(message_);
    return Error(std::move(m));
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for `return util::Fail("text");` in functions returning Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Text of errno `err` (strerror_r, thread-safe).
std::string ErrnoText(int err);

}  // namespace util
