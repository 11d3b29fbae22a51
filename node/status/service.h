// The status service of replicate: metrics, health, the HTTP endpoint
// (/metrics, /healthz, the status page at /) and the service manager's
// notifications.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "lib/util/error.h"
#include "node/status/history.h"
#include "node/status/metrics.h"
#include "node/status/resync_board.h"
#include "node/status/state.h"
#include "node/status/systemd.h"

namespace status {

class HttpServer;

struct ServiceOptions {
  std::string site;  // the forum's site hostname, for the page title
  // The endpoint's address; an empty host: no endpoint. Port 0: any free port.
  std::string listen_host;
  uint16_t listen_port = 0;
  // What the binlog client asks of the primary (see StreamState).
  std::chrono::milliseconds heartbeat_period{10000};
};

// One per process. Its threads (the endpoint's, HttpServer, and a
// once-a-second ticker for the per-minute history and the watchdog) run only
// when there is an endpoint or the service manager wants watchdog pings.
class Service {
 public:
  // Starts the endpoint (when configured) and the ticker. Fails when the
  // endpoint cannot listen, naming the address.
  static util::Result<std::unique_ptr<Service>> Start(ServiceOptions o);
  // Stops and joins the endpoint and the ticker.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Metrics& metrics() { return metrics_; }
  StreamState& state() { return state_; }
  ResyncBoard& resync() { return resync_; }
  // The endpoint's port (0 when none).
  uint16_t port() const { return port_; }

  // Tells the service manager the stop has begun and stops the endpoint and
  // the ticker (no more watchdog pings). Idempotent.
  void Stopping();

 private:
  explicit Service(ServiceOptions o);
  void Tick();
  void StopThreads();

  const ServiceOptions options_;
  Metrics metrics_;
  StreamState state_;
  ResyncBoard resync_;
  History history_;
  Systemd systemd_;
  uint16_t port_ = 0;
  std::unique_ptr<HttpServer> endpoint_;  // the HTTP endpoint, when configured
  std::jthread ticker_;
};

}  // namespace status
