// What may be posted to the site service when: a cap on notifications per
// second that live records get first and background work (the resync) only
// where they leave room, and pauses the service asks for (Retry-After).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>

#include "lib/util/thread_annotations.h"

namespace site {

// Who sends: live records (the stream, the spool's drainer) or background
// work that only takes what they leave.
enum class Priority { kLive, kBackground };

// A token bucket: `per_second` tokens a second, at most max(per_second, 2)
// kept. Live senders take a token whenever there is one; background senders
// only while no live sender waits and, with more than one token kept, never
// the last one. Pure bookkeeping over times it is given; not thread-safe.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double per_second, Clock::time_point now);

  // Takes a token at `now` for `p` (`live_waiting`: live senders wait for
  // one); none, or how long until one may be there.
  std::optional<Clock::duration> Take(Priority p, bool live_waiting, Clock::time_point now);

  double tokens() const { return tokens_; }

 private:
  void Refill(Clock::time_point now);

  const double rate_;
  const double capacity_;
  double tokens_;
  Clock::time_point last_;
};

// The time a Retry-After value asks to wait, at `now`: whole seconds
// ("120"), or an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"; one passed is
// 0). None for anything else. At most `cap`.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now,
                                                    std::chrono::seconds cap = std::chrono::seconds(3600));

// The gate every notification of one site client passes. Thread-safe.
class SendGate {
 public:
  // `per_second` 0: no cap (Acquire waits only for a pause).
  explicit SendGate(double per_second = 0);

  // Waits until a notification of `p` may be posted: after any pause asked
  // for, and with a cap for a token. False when `stop` ended a wait (a stop
  // requested before, with nothing to wait for, is the caller's to see).
  bool Acquire(Priority p, const std::stop_token& stop) EXCLUDES(mu_);

  // Nothing is posted for `d` from now (a longer pause already asked for
  // stays).
  void PauseFor(std::chrono::steady_clock::duration d) EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  util::CondVar changed_;  // a pause was asked for
  std::optional<TokenBucket> bucket_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point paused_until_ GUARDED_BY(mu_){};
  size_t live_waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace site
