// A loopback TCP port for tests: free for the next listener, or held busy.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testenv {

// A TCP socket bound on 127.0.0.1 to a port the system picked. Held open and
// listening when `keep_listening` (the port is then busy); otherwise closed
// at once, so the port is free for the next listener. Closes on destruction.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool keep_listening) {
    // Not inherited: a child process must not keep the port.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(fd_, 1) != 0) {
      ADD_FAILURE() << "loopback socket";
    }
    port_ = ntohs(a.sin_port);
    if (!keep_listening) Close();
  }
  ~LoopbackSocket() { Close(); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  uint16_t port() const { return port_; }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testenv
