#include "node/status/systemd.h"

#include <systemd/sd-daemon.h>

namespace status {

Systemd::Systemd() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdog_period_ = std::chrono::microseconds(usec / 2);
}

// sd_notify reports failures only by its result; a manager that is gone has
// no use for a log line about it either.
void Systemd::Ready() {
  if (!ready_.exchange(true)) (void)sd_notify(0, "READY=1");
}

void Systemd::Ping() { (void)sd_notify(0, "WATCHDOG=1"); }

void Systemd::Stopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace status
