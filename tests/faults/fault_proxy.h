// A TCP proxy on loopback that breaks the links it carries on request:
// stalls them silently, resets them, or cuts them after a number of bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/util/error.h"

namespace faults {

class FaultProxy {
 public:
  // Listens on 127.0.0.1 (a free port) and forwards every connection to
  // 127.0.0.1:`upstream_port`.
  static util::Result<std::unique_ptr<FaultProxy>> Start(uint16_t upstream_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  uint16_t port() const { return port_; }

  // While stalled, nothing is forwarded either way and new connections are
  // accepted but left silent: a link whose packets are dropped. Unstalling
  // lets held data through.
  void Stall(bool on);
  // Closes every current connection with a TCP reset on both sides.
  void ResetAll();
  // While refusing, every current and new connection is reset at once: a
  // service that is down.
  void Refuse(bool on);
  // Closes every connection once `bytes` more bytes have gone from the
  // server towards the client (counted over all connections); one-shot.
  void CutAfter(uint64_t bytes);
  // New connections go to 127.0.0.1:`upstream_port` from now on (a floating
  // address moved to another server); the current ones are reset.
  void Repoint(uint16_t upstream_port);
  // Connections accepted so far.
  uint64_t accepted() const { return accepted_; }

 private:
  struct Link;
  FaultProxy(int listen_fd, uint16_t port, uint16_t upstream_port);
  void AcceptLoop(std::stop_token stop);
  void Pump(const std::shared_ptr<Link>& link, bool downstream);
  // Blocks while stalled; false once the proxy stops.
  bool WaitUnstalled();
  void CloseLinks(bool reset);

  int listen_fd_;
  uint16_t port_;
  std::atomic<uint16_t> upstream_port_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  std::atomic<bool> refusing_{false};
  bool stopping_ = false;
  std::vector<std::shared_ptr<Link>> links_;
  std::atomic<int64_t> cut_budget_{-1};  // < 0: no cut armed
  std::atomic<uint64_t> accepted_{0};
  std::vector<std::jthread> pumps_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace faults
