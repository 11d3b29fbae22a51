// A small stack of idle handles (curl easy handles, compressors) shared by
// threads: the most recently used handle is taken first, so a warm one (with
// its kept-alive connection) is reused before a cold one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "lib/util/thread_annotations.h"

namespace site {

// Handle: a move-only owner (unique_ptr) whose destructor releases it.
// Thread-safe. Handles are destroyed outside the lock.
template <class Handle>
class IdlePool {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps at most `max_idle` handles, each for at most `max_age` since it was
  // put back.
  IdlePool(size_t max_idle, Clock::duration max_age) : max_idle_(max_idle), max_age_(max_age) {}

  // The most recently put-back handle that is not too old, or nullopt. Older
  // ones are dropped on the way.
  std::optional<Handle> Take() {
    std::vector<Entry> expired;
    std::optional<Handle> out;
    {
      util::MutexLock lock(&mu_);
      // Entries are in put-back order, so the expired ones lead.
      const auto now = Clock::now();
      auto fresh = std::find_if(idle_.begin(), idle_.end(),
                                [&](const Entry& e) { return now - e.since <= max_age_; });
      expired.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(fresh));
      idle_.erase(idle_.begin(), fresh);
      if (!idle_.empty()) {
        out.emplace(std::move(idle_.back().handle));
        idle_.pop_back();
      }
    }
    return out;
  }

  // Keeps `h` for reuse, or drops it when the pool is full.
  void Put(Handle h) {
    util::MutexLock lock(&mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(Entry{std::move(h), Clock::now()});
      return;
    }
    // `h` is destroyed after the lock is released (parameters outlive the body).
  }

  // How many handles wait for reuse now.
  size_t idle() const {
    util::MutexLock lock(&mu_);
    return idle_.size();
  }

 private:
  struct Entry {
    Handle handle;
    Clock::time_point since;
  };

  const size_t max_idle_;
  const Clock::duration max_age_;
  mutable util::Mutex mu_;
  std::vector<Entry> idle_ GUARDED_BY(mu_);
};

}  // namespace site
