// The last hour of the service, one sample a minute, for the status page.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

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
  mutable std::mutex mu_;
  std::array<MinuteSample, kMinutes> ring_{};
  size_t next_ = 0;   // where the next sample goes
  size_t count_ = 0;  // samples held
  bool started_ = false;
  int64_t minute_ = 0;  // the open minute
  double sent_base_ = 0, failed_base_ = 0;
};

}  // namespace status
