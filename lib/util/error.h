// Error values: every fallible operation returns util::Result<T> (a value or a
// util::Error); neither can be dropped without the compiler saying so.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace util {

// What kind of failure an error is, so that callers decide by kind (reconnect,
// skip the item, stop) rather than by message text.
enum class ErrorKind {
  kOther,      // anything not listed below
  kLinkLost,   // the connection broke or timed out: worth reconnecting and retrying
  kRefused,    // the peer understood the request and said no (privileges, bad SQL, HTTP status)
  kBadData,    // input that cannot be read (a corrupt event, an unexpected column kind)
  kNotFound,   // what was asked for does not exist
  kCancelled,  // a stop was requested while waiting
};

// "other", "link lost", "refused", "bad data", "not found", "cancelled".
std::string_view ErrorKindName(ErrorKind kind);

// An error with a kind and a human-readable text. Context is added in front as
// the error travels up ("read config: open /x: No such file or directory"); the
// kind travels with it unchanged.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // Returns this error with "<what>: " put in front of its text.
  Error Context(std::string_view what) const {
    std::string m;
    m.reserve(what.size() + 2 + message_.size());
    m.append(what).append(": ").append(message_);
    return Error(kind_, std::move(m));
  }

  // The same text with another kind.
  Error WithKind(ErrorKind kind) const { return Error(kind, message_); }

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::string message_;
};

// A value of type T or an Error. It is std::expected with a must-use mark:
// a call whose result is ignored does not compile (-Werror), so no failure
// can slip by unseen. Where ignoring is right, say so with `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
  Result() requires std::is_default_constructible_v<Base> : Base() {}
};

using Status = Result<void>;

// Shorthand for `return util::Fail("text");` in functions returning Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Text of errno `err` (strerror_r, thread-safe).
std::string ErrnoText(int err);

}  // namespace util
