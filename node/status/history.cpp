/*
 * Turns running totals into per-minute differences and keeps them in a ring that overwrites its
 * oldest sample once full.
 */
#include "node/status/history.h"

namespace status {

void History::Tick(int64_t now, double sent_total, double failed_total, double lag) {
  const int64_t minute = now - now % 60;
  util::MutexLock lock(&mu_);
  if (!started_) {
    started_ = true;
    minute_ = minute;
    sent_base_ = sent_total;
    failed_base_ = failed_total;
    return;
  }
  // Also ignores a clock set back.
  if (minute <= minute_) return;
  ring_[next_] = {minute_, sent_total - sent_base_, failed_total - failed_base_, lag};
  next_ = (next_ + 1) % kMinutes;
  if (count_ < kMinutes) ++count_;
  minute_ = minute;
  sent_base_ = sent_total;
  failed_base_ = failed_total;
}

std::vector<MinuteSample> History::Samples() const {
  util::MutexLock lock(&mu_);
  std::vector<MinuteSample> out;
  out.reserve(count_);
  // Adding kMinutes keeps the unsigned sum from wrapping; with 3 held and next_ 3, reading starts
  // at slot 0.
  for (size_t i = 0; i < count_; ++i) out.push_back(ring_[(next_ + kMinutes - count_ + i) % kMinutes]);
  return out;
}

}  // namespace status
