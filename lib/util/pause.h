// Interruptible sleeping for retry loops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace util {

// Waits `d` unless a stop is requested first; false when a stop was
// requested (before or during the wait).
inline bool PauseFor(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true: wait_for's result cannot tell a stop from
  // the time running out, so the token is asked.
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace util
