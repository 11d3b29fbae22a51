/*
 * Checks the proxy end to end over real loopback sockets. Each test starts a greeting server on
 * its own thread, puts a proxy in front of it and dials the proxy's port. The greeting's length
 * shows how much got through, its letter shows which server answered, and the way the read ends
 * tells a reset from silence.
 */
#include "tests/faults/fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace faults {
namespace {

// A loopback server that sends its first client 100,000 bytes of `greeting`
// and echoes the rest.
class EchoServer {
 public:
  explicit EchoServer(char greeting = 'g') {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still zero here, so the kernel picks a free one, which getsockname then reads
    // back.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this, greeting_char = greeting] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string greeting(100'000, greeting_char);
      (void)send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      char buf[4096];
      for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) (void)send(c, buf, n, MSG_NOSIGNAL);
      close(c);
    });
  }
  ~EchoServer() {
    // Wakes a thread still blocked in accept; otherwise the join in thread_'s destructor would
    // wait forever if no client came.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::jthread thread_;
};

int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A silent link makes read fail with EAGAIN after 5 s, which Drain reports as no reset, so a
  // test fails instead of hanging.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the link ends; the bytes and whether it ended by a reset.
std::pair<size_t, bool> Drain(int fd, size_t limit) {
  char buf[8192];
  size_t total = 0;
  // The limit is checked between reads, so the total may pass it; reaching it returns false
  // without looking for a reset.
  while (total < limit) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) return {total, errno == ECONNRESET};
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return {total, false};
}

TEST(FaultProxyTest, ForwardsCutsAndStalls) {
  EchoServer echo;
  auto proxy = FaultProxy::Start(echo.port());
  ASSERT_TRUE(proxy) << proxy.error().message();
  (*proxy)->CutAfter(1000);
  int fd = Dial((*proxy)->port());
  auto [bytes, reset] = Drain(fd, 100'000);
  EXPECT_EQ(bytes, 1000u);
  EXPECT_TRUE(reset);
  close(fd);
}

TEST(FaultProxyTest, StallHoldsDataUntilReleased) {
  EchoServer echo;
  auto proxy = FaultProxy::Start(echo.port());
  ASSERT_TRUE(proxy) << proxy.error().message();
  (*proxy)->Stall(true);
  int fd = Dial((*proxy)->port());
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0);  // nothing arrives while stalled
  (*proxy)->Stall(false);
  // The server keeps the link open after its greeting, so the limit ends this read, leaving the
  // reset for the next Drain.
  EXPECT_EQ(Drain(fd, 100'000).first, 100'000u);
  (*proxy)->ResetAll();
  EXPECT_EQ(Drain(fd, 1), std::make_pair(size_t{0}, true));
  close(fd);
}

// A floating address moved to another server: the link to the first is
// reset, the next one reaches the second.
TEST(FaultProxyTest, RepointMovesTheAddress) {
  EchoServer first('a'), second('b');
  auto proxy = FaultProxy::Start(first.port());
  ASSERT_TRUE(proxy) << proxy.error().message();
  int fd = Dial((*proxy)->port());
  char c = 0;
  ASSERT_EQ(read(fd, &c, 1), 1);
  EXPECT_EQ(c, 'a');
  (*proxy)->Repoint(second.port());
  // The limit is above the 100,000 bytes sent, so only the link's end or the time-out can stop the
  // read.
  EXPECT_TRUE(Drain(fd, 200'000).second);  // reset
  close(fd);
  fd = Dial((*proxy)->port());
  ASSERT_EQ(read(fd, &c, 1), 1);
  EXPECT_EQ(c, 'b');
  close(fd);
}

}  // namespace
}  // namespace faults
