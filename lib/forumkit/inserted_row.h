// Reading the row an insert event stands for, which may not be visible yet.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <utility>

#include "lib/util/pause.h"

namespace forumkit {

// MyISAM (the forums' usual engine) lets readers run beside an insert
// ("concurrent insert") and shows them the new row only once the inserting
// statement unlocks the table, which is after the row's binlog event went out.
// An enrichment read that comes that early finds no row. This reader tries
// again after short pauses (about 0.14 s in all). A row that stays missing
// was deleted since (a backlog of spam that was created and removed, say);
// after such a miss the pauses are skipped for a while, so a backlog of them
// costs a retry at most every ten seconds. Thread-safe.
class InsertedRowReader {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::array<std::chrono::milliseconds, 4> kPauses{
      std::chrono::milliseconds(2), std::chrono::milliseconds(8), std::chrono::milliseconds(30),
      std::chrono::milliseconds(100)};
  static constexpr std::chrono::seconds kQuietAfterMiss{10};

  // Calls `read` (true when it found the row) once, or, when `inserted` (the
  // row is one an insert just wrote), until it finds the row or the pauses
  // are used up; whether it found it. A stop requested on `stop` ends the
  // pauses at once (the row counts as not found).
  template <class F>
  bool Read(bool inserted, F&& read, std::stop_token stop = {}) {
    return inserted ? Retry(read, stop) : read();
  }

  // Read(true, read).
  template <class F>
  bool Read(F&& read) {
    return Retry(read, std::stop_token{});
  }

 private:
  template <class F>
  bool Retry(F& read, const std::stop_token& stop) {
    if (read()) return true;
    const auto now = Clock::now().time_since_epoch().count();
    if (now < quiet_until_.load(std::memory_order_relaxed)) return false;
    for (auto pause : kPauses) {
      if (!util::PauseFor(pause, stop)) return false;
      if (read()) return true;
    }
    const auto quiet_until = Clock::now() + kQuietAfterMiss;
    quiet_until_.store(quiet_until.time_since_epoch().count(), std::memory_order_relaxed);
    return false;
  }

  std::atomic<Clock::rep> quiet_until_{0};
};

}  // namespace forumkit
