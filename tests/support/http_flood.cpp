#include "tests/support/http_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "lib/util/pause.h"

namespace testenv {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A connected non-blocking socket, or -1 when the connection failed or did
// not complete before `deadline`.
int Connect(uint16_t port, Clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int err = 0;
    socklen_t len = sizeof err;
    if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      return fd;
    }
  }
  ::close(fd);
  return -1;
}

}  // namespace

size_t RaiseDescriptorLimit(size_t wanted) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < wanted) {
    r.rlim_cur = std::min<rlim_t>(wanted, r.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &r);
    (void)::getrlimit(RLIMIT_NOFILE, &r);
  }
  return static_cast<size_t>(r.rlim_cur);
}

HttpFlood::HttpFlood(uint16_t port, size_t idle, size_t slow, std::chrono::milliseconds slow_period) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  idle_.reserve(idle);
  for (size_t i = 0; i < idle; ++i) {
    const int fd = Connect(port, deadline);
    if (fd >= 0) idle_.push_back(fd);
  }
  if (slow > 0) {
    slow_ = std::jthread([this, port, slow, slow_period](std::stop_token stop) { Slow(stop, port, slow, slow_period); });
  }
}

HttpFlood::~HttpFlood() {
  if (slow_.joinable()) {
    slow_.request_stop();
    slow_.join();
  }
  for (int fd : idle_) ::close(fd);
}

size_t HttpFlood::ClosedByServer() const {
  size_t closed = 0;
  for (int fd : idle_) {
    char c;
    const ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
  }
  return closed;
}

void HttpFlood::Slow(std::stop_token stop, uint16_t port, size_t count, std::chrono::milliseconds period) {
  static constexpr std::string_view kRequest = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
  struct Client {
    int fd = -1;
    size_t sent = 0;
  };
  std::vector<Client> clients(count);
  while (!stop.stop_requested()) {
    for (Client& c : clients) {
      if (c.fd < 0) {
        c.fd = Connect(port, Clock::now() + std::chrono::seconds(5));
        c.sent = 0;
        if (c.fd < 0) continue;
      }
      // The request line and headers, then padding forever: it never ends.
      const char byte = c.sent < kRequest.size() ? kRequest[c.sent] : 'a';
      if (::send(c.fd, &byte, 1, MSG_NOSIGNAL) == 1) {
        ++c.sent;
        continue;
      }
      ::close(c.fd);
      c.fd = -1;
      slow_cut_.fetch_add(1);
    }
    // A cut is also seen at once as the end of the stream.
    for (Client& c : clients) {
      char buf[512];
      if (c.fd < 0) continue;
      const ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(c.fd);
        c.fd = -1;
        slow_cut_.fetch_add(1);
      }
    }
    (void)util::PauseFor(period, stop);
  }
  for (Client& c : clients) {
    if (c.fd >= 0) ::close(c.fd);
  }
}

TimedReply TimedGet(uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  TimedReply out;
  const auto start = Clock::now();
  const auto deadline = start + limit;
  const int fd = Connect(port, deadline);
  if (fd < 0) return out;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string reply;
  size_t sent = 0;
  size_t want = 0;  // the whole reply's length, once its head is in
  while (Clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1))) <= 0) continue;
    if (sent < request.size()) {
      const ssize_t w = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (w <= 0 && errno != EAGAIN) break;
      if (w > 0) sent += static_cast<size_t>(w);
      continue;
    }
    char buf[16384];
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0 || (r < 0 && errno != EAGAIN)) break;
    if (r < 0) continue;
    reply.append(buf, static_cast<size_t>(r));
    if (want == 0) {
      const size_t head_end = reply.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const size_t cl = reply.find("Content-Length: ");
      if (cl == std::string::npos || cl > head_end) break;
      size_t length = 0;
      std::from_chars(reply.data() + cl + 16, reply.data() + head_end, length);
      want = head_end + 4 + length;
    }
    if (reply.size() >= want) {
      out.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
      std::from_chars(reply.data() + 9, reply.data() + 12, out.status);
      out.body = reply.substr(reply.find("\r\n\r\n") + 4, want - reply.find("\r\n\r\n") - 4);
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace testenv
