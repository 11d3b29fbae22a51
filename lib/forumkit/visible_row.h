// Reading the row a record is completed from, which may not show the
// record's change to other readers yet.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <utility>

#include "lib/util/pause.h"

namespace forumkit {

// A completion read can come before other readers see the record's change:
//  - MyISAM (the forums' usual engine) lets readers run beside an insert
//    ("concurrent insert") and shows them the new row only once the
//    inserting statement unlocks the table, which is after the row's binlog
//    event went out: the row is missing.
//  - InnoDB shows a transaction's changes once it commits in the engine,
//    which is after its events are in the binary log (group commit writes
//    the log, then the engines commit): the row reads as it was before the
//    change (a ChangeCheck tells).
// This reader reads again after short pauses (about 0.14 s in all) while
// what it read does not show the change. What still does not show it then
// was changed again since (a row deleted, a later change's state, a change
// undone) and is accepted: its own record follows. After such a miss the
// pauses are skipped for a while, so a backlog of them (spam created and
// removed, or a catch-up after downtime, where a row changed twice reads as
// the later change left it) costs a retry at most every ten seconds.
// Thread-safe.
class VisibleRowReader {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::array<std::chrono::milliseconds, 4> kPauses{
      std::chrono::milliseconds(2), std::chrono::milliseconds(8), std::chrono::milliseconds(30),
      std::chrono::milliseconds(100)};
  static constexpr std::chrono::seconds kQuietAfterMiss{10};

  // Calls `read` once, or, when `wait` (the row may not show the change
  // yet), until it returns true (what it read shows the change; also when
  // the read failed, as there is nothing to wait for then) or the pauses
  // are used up; whether it returned true. A stop requested on `stop` ends
  // the pauses at once (the change counts as not shown).
  template <class F>
  bool Read(bool wait, F&& read, std::stop_token stop = {}) {
    return wait ? Retry(read, stop) : read();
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
