// Progress lines for an operator watching a dump at a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "node/dump/dispatch.h"

namespace dump {

// What one progress line shows.
struct ProgressSnapshot {
  std::string_view name;
  uint64_t read = 0;
  uint64_t delivered = 0;
  uint64_t failed = 0;      // records in failed batches
  int64_t estimate = -1;    // estimated rows of the table; -1 unknown
  double seconds = 0;       // since the exporter started
  bool running = false;
  bool finished = false;
  bool stopped_early = false;
};

// One line without line feed, e.g. "discuzThread  read 1200  delivered 1000
// 500 rows/s  left ~0:05". The rate is of rows delivered; the time left is
// (estimate - delivered) at that rate, shown when both are known.
std::string FormatProgressLine(const ProgressSnapshot& s);

// The current state of `ex`.
ProgressSnapshot Snapshot(const Exporter& ex, std::chrono::steady_clock::time_point now);

// Redraws one line per exporter in place on `fd` (a terminal) every `period`
// from a thread of its own, and a last time when destroyed. The exporters
// must outlive it.
class Progress {
 public:
  Progress(int fd, std::vector<const Exporter*> exporters, std::chrono::milliseconds period);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  void Draw();

  const int fd_;
  const std::vector<const Exporter*> exporters_;
  bool drawn_ = false;
  std::jthread ticker_;  // last: stopped before the rest goes
};

}  // namespace dump
