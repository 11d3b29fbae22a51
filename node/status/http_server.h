// The status endpoint's HTTP server: HTTP/1.1 GET and HEAD of a few fixed
// paths, on one thread over non-blocking sockets, so that no client (idle
// keep-alive connections by the thousand, a request trickled a byte a second,
// a reader that never reads) can hold up the answer to another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/util/error.h"

namespace status {

struct HttpReply {
  int status = 200;  // 200 or 503 from the handlers
  std::string content_type;
  std::string body;
};

// One path and what answers it. Handlers run on the server's thread, one at
// a time, and must not block.
struct HttpRoute {
  std::string path;  // matched exactly, without the query
  std::function<HttpReply()> handler;
};

// What a connection may take. A connection is closed when it passes a limit.
struct HttpLimits {
  // Waiting for a request's first byte: after the connection is accepted
  // and after each reply (keep-alive).
  std::chrono::milliseconds idle{5000};
  // From a request's first byte to its end.
  std::chrono::milliseconds request{5000};
  // To write one reply.
  std::chrono::milliseconds write{5000};
  // Connections open at once. Accepting one more closes the connection that
  // has waited longest for a request of its own (idle or still arriving),
  // so a flood of connections never locks out a new client.
  size_t max_connections = 64;
  // A request's line, headers and any body; a larger one gets 431 (or 413)
  // and is closed.
  size_t max_request_bytes = 8192;
};

class HttpServer {
 public:
  // Listens on `host`:`port` (ListenSocket; port 0: one the system picks)
  // and serves `routes` from a thread of its own. Fails when it cannot
  // listen. Unknown paths get 404, methods other than GET and HEAD 405.
  static util::Result<std::unique_ptr<HttpServer>> Start(const std::string& host, uint16_t port,
                                                         std::vector<HttpRoute> routes, HttpLimits limits = {});
  // Stop.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port it listens on.
  uint16_t port() const { return port_; }

  // Closes every connection and the listening socket, then joins the thread.
  // Idempotent.
  void Stop();

 private:
  class Loop;
  HttpServer() = default;

  uint16_t port_ = 0;
  std::unique_ptr<Loop> loop_;
  std::jthread thread_;  // last: joined before the loop goes
};

// Whether the server could listen on `host`:`port`: binds and listens as it
// would, then lets go. Fails with "cannot listen on HOST:PORT: <reason>";
// an address another process listens on is refused (EADDRINUSE), never
// shared: the server sets SO_REUSEADDR but not SO_REUSEPORT.
util::Status CanListen(const std::string& host, uint16_t port);

}  // namespace status
