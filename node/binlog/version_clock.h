// The external version each record carries: the site keeps a document's
// record only when its version is above the one it has.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace pipeline {

// Milliseconds of the wall clock, as versions are.
inline int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Hands out versions: the wall clock's milliseconds, but always above the
// last one handed out, so that no two row events share a version and none
// goes back when the clock does. Thread-safe.
class VersionClock {
 public:
  using Now = int64_t (*)();
  explicit VersionClock(Now now = WallMillis) : now_(now) {}
  VersionClock(const VersionClock&) = delete;
  VersionClock& operator=(const VersionClock&) = delete;

  // max(now, last + 1), and that becomes the last.
  int64_t Next() {
    int64_t last = last_.load(std::memory_order_relaxed);
    int64_t next;
    do {
      next = std::max(now_(), last + 1);
    } while (!last_.compare_exchange_weak(last, next, std::memory_order_relaxed));
    return next;
  }
  // Every version from now on is above `version` (what an earlier run may
  // have sent).
  void ContinueAbove(int64_t version) {
    int64_t last = last_.load(std::memory_order_relaxed);
    while (last < version && !last_.compare_exchange_weak(last, version, std::memory_order_relaxed)) {
    }
  }
  // The last version handed out, or the floor ContinueAbove set (0: none).
  int64_t last() const { return last_.load(std::memory_order_relaxed); }

 private:
  const Now now_;
  std::atomic<int64_t> last_{0};
};

}  // namespace pipeline
