// Clients that try to blind an HTTP endpoint on loopback, and a timed GET
// to see whether it still answers: for the status endpoint's tests and its
// benchmark (bench/status_flood).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace testenv {

// Raises this process's soft limit of open descriptors towards `wanted`
// (never above the hard limit). Returns the limit now in force.
size_t RaiseDescriptorLimit(size_t wanted);

// Connections held open against 127.0.0.1:`port` until destroyed: `idle`
// ones that never send a byte, and `slow` ones that send a GET request one
// byte every `slow_period` and never finish it, reconnecting when the server
// closes them.
class HttpFlood {
 public:
  HttpFlood(uint16_t port, size_t idle, size_t slow, std::chrono::milliseconds slow_period);
  // Stops the slow clients and closes every connection.
  ~HttpFlood();
  HttpFlood(const HttpFlood&) = delete;
  HttpFlood& operator=(const HttpFlood&) = delete;

  // Idle connections that connected (the rest failed to).
  size_t connected() const { return idle_.size(); }
  // Idle connections the server has closed since (end of stream or reset):
  // looks at each without blocking.
  size_t ClosedByServer() const;
  // Times the server closed a slow client so far.
  size_t SlowClientsCut() const { return slow_cut_.load(); }

 private:
  void Slow(std::stop_token stop, uint16_t port, size_t count, std::chrono::milliseconds period);

  std::vector<int> idle_;
  std::atomic<size_t> slow_cut_{0};
  std::jthread slow_;
};

struct TimedReply {
  int status = 0;  // 0: no whole reply before the deadline
  std::string body;
  std::chrono::microseconds took{0};  // from connecting to the reply's last byte
};

// GET `path` from 127.0.0.1:`port` over a new connection (HTTP/1.1,
// Connection: close), reading the whole reply (it must carry a
// Content-Length), `limit` at most.
TimedReply TimedGet(uint16_t port, const std::string& path, std::chrono::milliseconds limit);

}  // namespace testenv
