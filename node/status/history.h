// The last hour of the service, one sample a minute, for the status page.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/util/thread_annotations.h"

namespace status {

// One minute of the service.
struct MinuteSample {
  int64_t minute = 0;  // Unix time of the minute's start
  double sent = 0;     // records sent in the minute
  double failed = 0;   // records given up in the minute
  double lag = 0;      // seconds behind the source at the minute's end
};

// A ring of the last kMinutes samples. Thread-safe.
class History {
 public:
  static constexpr size_t kMinutes = 60;

  // Takes the running totals at Unix time `now`. The first call only sets
  // the baseline; a later one in a new minute closes the previous minute with
  // the totals' growth since the last sample and `lag`. Minutes without a
  // call (the machine slept) are left out.
  void Tick(int64_t now, double sent_total, double failed_total, double lag);

  // The samples, oldest first (at most kMinutes).
  std::vector<MinuteSample> Samples() const;

 private:
  mutable util::Mutex mu_;
  std::array<MinuteSample, kMinutes> ring_ GUARDED_BY(mu_) = {};
  size_t next_ GUARDED_BY(mu_) = 0;   // where the next sample goes
  size_t count_ GUARDED_BY(mu_) = 0;  // samples held
  bool started_ GUARDED_BY(mu_) = false;
  int64_t minute_ GUARDED_BY(mu_) = 0;  // the open minute
  double sent_base_ GUARDED_BY(mu_) = 0;
  double failed_base_ GUARDED_BY(mu_) = 0;
};

}  // namespace status
