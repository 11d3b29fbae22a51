/*
 * A TCP proxy on the loopback address that forwards each accepted connection to an upstream port
 * and breaks it on demand. The accept loop pairs a client socket with a new upstream socket and
 * gives the pair two pump threads, one for each direction. The controls act through shared state:
 * refusal and the upstream port are read at each new connection, the stall and the byte budget by
 * the pumps at each chunk. Breaking connections goes through the list of links, which mu_ guards
 * along with the pump threads and the stall and stop flags.
 */
#include "tests/faults/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace faults {

// Shared by both pumps and the list of links. The descriptors are closed only when the last
// reference goes, so a pump never reads a number the system has reused.
struct FaultProxy::Link {
  int client = -1;
  int server = -1;
  std::atomic<int> open_pumps{2};
  std::mutex mu;  // guards closing the descriptors
  bool closed = false;

  // Ends both directions. With `reset` the pumps are only woken (a read
  // shutdown sends nothing) and the last close, with zero linger, sends each
  // peer a TCP reset instead of an orderly end.
  void Close(bool reset) {
    std::lock_guard lock(mu);
    // The first call decides how the link ends: the orderly Close a pump makes on its way out does
    // nothing after a reset.
    if (closed) return;
    closed = true;
    for (int fd : {client, server}) {
      if (reset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      shutdown(fd, reset ? SHUT_RD : SHUT_RDWR);
    }
  }
  ~Link() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

util::Result<std::unique_ptr<FaultProxy>> FaultProxy::Start(uint16_t upstream_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Fail(std::string("proxy socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the system choose a free one; getsockname reads it back.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Copied before close, which may change errno.
    const std::string why = std::strerror(errno);
    close(fd);
    return util::Fail("proxy listen: " + why);
  }
  std::unique_ptr<FaultProxy> p(new FaultProxy(fd, ntohs(a.sin_port), upstream_port));
  p->acceptor_ = std::jthread([self = p.get()](std::stop_token stop) { self->AcceptLoop(stop); });
  return p;
}

FaultProxy::FaultProxy(int listen_fd, uint16_t port, uint16_t upstream_port)
    : listen_fd_(listen_fd), port_(port), upstream_port_(upstream_port) {}

// The acceptor is joined first, so no link or pump is added afterwards. The stop flag then frees
// stalled pumps, and closing the links frees those blocked in read. The threads are joined outside
// mu_, since a finishing pump may need it to drop its link.
FaultProxy::~FaultProxy() {
  acceptor_.request_stop();
  shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  CloseLinks(false);
  std::vector<std::jthread> pumps;
  {
    std::lock_guard lock(mu_);
    pumps.swap(pumps_);
  }
  pumps.clear();  // joins
}

void FaultProxy::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout bounds how long a stop request goes unnoticed.
    if (poll(&p, 1, 100) <= 0) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (refusing_) {
      linger l{1, 0};  // close with a reset
      setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(client);
      continue;
    }
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in up = Loopback(upstream_port_);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
      if (server >= 0) close(server);
      close(client);  // upstream down: the client sees the connection end
      continue;
    }
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = server;
    ++accepted_;
    std::lock_guard lock(mu_);
    links_.push_back(link);
    pumps_.emplace_back([this, link] { Pump(link, false); });
    pumps_.emplace_back([this, link] { Pump(link, true); });
  }
}

bool FaultProxy::WaitUnstalled() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !stalled_ || stopping_; });
  return !stopping_;
}

void FaultProxy::Pump(const std::shared_ptr<Link>& link, bool downstream) {
  const int from = downstream ? link->server : link->client;
  const int to = downstream ? link->client : link->server;
  char buf[64 * 1024];
  while (WaitUnstalled()) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) break;
    // Data read just before a stall is held back too.
    if (!WaitUnstalled()) break;
    size_t count = static_cast<size_t>(n);
    bool cut = false;
    if (downstream) {
      // A negative budget means no cut. With 100 left, a chunk of 60 leaves 40; a second one of 60
      // would leave -20, so 40 bytes are sent and the budget returns to -1. A failed exchange
      // reloads the budget and the sum is redone, as pumps of several links draw on the same one.
      int64_t budget = cut_budget_.load();
      while (budget >= 0) {
        const int64_t left = budget - static_cast<int64_t>(count);
        if (cut_budget_.compare_exchange_weak(budget, left < 0 ? -1 : left)) {
          if (left < 0) {
            count = static_cast<size_t>(budget);
            cut = true;
          }
          break;
        }
      }
    }
    bool sent = true;
    for (size_t off = 0; off < count && sent;) {
      ssize_t w = ::send(to, buf + off, count - off, MSG_NOSIGNAL);
      sent = w > 0;
      if (sent) off += static_cast<size_t>(w);
    }
    if (cut) {
      CloseLinks(true);
      break;
    }
    if (!sent) break;
  }
  // Wakes the other direction's pump, so the link ends as a whole.
  link->Close(false);
  if (--link->open_pumps == 0) {
    std::lock_guard lock(mu_);
    std::erase(links_, link);
  }
}

void FaultProxy::Refuse(bool on) {
  refusing_ = on;
  if (on) CloseLinks(true);
}

void FaultProxy::Stall(bool on) {
  {
    std::lock_guard lock(mu_);
    stalled_ = on;
  }
  cv_.notify_all();
}

// Works on a copy, so mu_ is not held while the links are closed.
void FaultProxy::CloseLinks(bool reset) {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    links = links_;
  }
  for (auto& l : links) l->Close(reset);
}

void FaultProxy::ResetAll() { CloseLinks(true); }

void FaultProxy::Repoint(uint16_t upstream_port) {
  // Set before the reset, so a client that reconnects because of it reaches the new upstream.
  upstream_port_ = upstream_port;
  CloseLinks(true);
}

void FaultProxy::CutAfter(uint64_t bytes) { cut_budget_ = static_cast<int64_t>(bytes); }

}  // namespace faults
