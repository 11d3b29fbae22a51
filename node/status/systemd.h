// The service manager's notification protocol (sd_notify): readiness,
// watchdog pings and the stop. Without NOTIFY_SOCKET every call does nothing.
#pragma once

#include <atomic>
#include <chrono>

namespace status {

// Thread-safe.
class Systemd {
 public:
  // Reads WATCHDOG_USEC (and WATCHDOG_PID) through sd_watchdog_enabled.
  Systemd();

  // Whether the manager expects watchdog pings, and how often to send them:
  // half its time-out.
  bool watchdog() const { return watchdog_period_.count() > 0; }
  std::chrono::microseconds watchdog_period() const { return watchdog_period_; }

  // "READY=1", once however often called.
  void Ready();
  // "WATCHDOG=1".
  void Ping();
  // "STOPPING=1".
  void Stopping();

 private:
  std::chrono::microseconds watchdog_period_{0};
  std::atomic<bool> ready_{false};
};

}  // namespace status
