// Lock annotations that clang's -Wthread-safety checks at compile time, and
// the lock types that carry them (libstdc++'s std::mutex carries none).
//
// A member shared between threads names its lock:
//   util::Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void Grow() REQUIRES(mu_);   // a helper called with the lock held
// and code takes the lock through util::MutexLock. Other compilers see the
// macros as nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#if defined(__clang__)
#define FORUMSYNC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FORUMSYNC_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (capabilities) of the given kind.
#define CAPABILITY(x) FORUMSYNC_THREAD_ANNOTATION(capability(x))
// On a class: an RAII object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY FORUMSYNC_THREAD_ANNOTATION(scoped_lockable)
// On a member: read or written only with lock x held.
#define GUARDED_BY(x) FORUMSYNC_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read or written only with x held.
#define PT_GUARDED_BY(x) FORUMSYNC_THREAD_ANNOTATION(pt_guarded_by(x))
// On a lock: taken after (before) the locks named, when both are held.
#define ACQUIRED_AFTER(...) FORUMSYNC_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) FORUMSYNC_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// On a function: the caller holds (does not hold) the locks named.
#define REQUIRES(...) FORUMSYNC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) FORUMSYNC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes (gives up) the locks named, or `this` when none is.
#define ACQUIRE(...) FORUMSYNC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FORUMSYNC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it returns only when lock x is held by the caller.
#define ASSERT_CAPABILITY(x) FORUMSYNC_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns (a reference to) lock x.
#define RETURN_CAPABILITY(x) FORUMSYNC_THREAD_ANNOTATION(lock_returned(x))
// On a function: not checked. Say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS FORUMSYNC_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace util {

class CondVar;

// A std::mutex the analysis knows as a lock. Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until this thread holds the lock. REQUIRES: not held by this thread.
  void Lock() ACQUIRE() { mu_.lock(); }
  // Gives the lock up. REQUIRES: held by this thread.
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the lock is held where it cannot see that itself;
  // checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `*mu` from construction to destruction. `mu` must outlive it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable waited on with a util::Mutex held. Waits may end
// without a signal, so callers wait in a loop on their condition:
//   while (queue_.empty()) cv_.Wait(mu_);
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Gives up `mu` until woken, then takes it again. REQUIRES: `mu` held, and
  // every waiter on this variable waits with the same `mu`.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    (void)lock.release();
  }

  // As Wait, and also woken when a stop is requested on `stop`; false once a
  // stop was requested (before or during the wait).
  bool Wait(Mutex& mu, const std::stop_token& stop) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    // The stop-aware wait needs a predicate: false before the wait, true
    // after the first wake-up, so that it waits once, as Wait above does.
    bool waited = false;
    (void)cv_.wait(lock, stop, [&waited] { return std::exchange(waited, true); });
    (void)lock.release();
    return !stop.stop_requested();
  }

  // As Wait with `stop`, and also woken once `d` has passed; false once a
  // stop was requested (before or during the wait).
  bool WaitFor(Mutex& mu, const std::stop_token& stop, std::chrono::steady_clock::duration d) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool waited = false;
    (void)cv_.wait_for(lock, stop, d, [&waited] { return std::exchange(waited, true); });
    (void)lock.release();
    return !stop.stop_requested();
  }

  // Wakes one waiter (if any).
  void Signal() { cv_.notify_one(); }
  // Wakes every waiter.
  void SignalAll() { cv_.notify_all(); }

 private:
  // The _any variant for its stop-token waits; it also takes the plain ones.
  std::condition_variable_any cv_;
};

}  // namespace util
