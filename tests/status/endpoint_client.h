// What the process-level tests of the status endpoint share: a loopback port
// (free, or held busy) and plain GETs against the endpoint.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <httplib.h>

#include "tests/support/loopback_socket.h"

namespace endpoint_test {

using testenv::LoopbackSocket;

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
};

// GET `path` from the endpoint on 127.0.0.1:`port`, 5 s at most.
inline Reply Get(uint16_t port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(5);
  auto r = c.Get(path.c_str());
  if (!r) return {};
  return {r->status, r->body};
}

// The [monitor] table serving on 127.0.0.1:`port`.
inline std::string MonitorToml(uint16_t port) {
  return "[monitor]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n";
}

}  // namespace endpoint_test
