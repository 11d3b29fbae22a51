// Interruptible sleeping for retry loops and tickers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace util {

// Waits until `deadline` unless a stop is requested first; false when a stop
// was requested (before or during the wait).
inline bool PauseUntil(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  // The mutex guards nothing: condition_variable_any waits with a lock held,
  // and the only state, the stop token, synchronises itself. It is local, so
  // no other thread ever takes it.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true: wait_until's result cannot tell a stop from
  // the time running out, so the token is asked.
  (void)cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

// Waits `d` unless a stop is requested first; false when a stop was
// requested (before or during the wait).
inline bool PauseFor(std::chrono::steady_clock::duration d, const std::stop_token& stop) {
  return PauseUntil(std::chrono::steady_clock::now() + d, stop);
}

}  // namespace util
