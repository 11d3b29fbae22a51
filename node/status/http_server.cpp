#include "node/status/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lib/util/ascii.h"
#include "lib/util/fd.h"

namespace status {
namespace {

using Clock = std::chrono::steady_clock;

// Accepted per wake-up before the connections already open are served, so a
// stream of new connections cannot starve a request that has arrived.
constexpr int kAcceptBatch = 16;
// How long accepting rests when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptRest{100};

using util::Fd;

// A non-blocking listening socket on host:port. SO_REUSEADDR lets a restart
// bind over its predecessor's connections in TIME_WAIT; SO_REUSEPORT is left
// off, so a port another process listens on is refused rather than shared.
util::Result<Fd> ListenSocket(const std::string& host, uint16_t port) {
  const std::string addr = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return util::Fail("cannot listen on " + addr + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int err = EADDRNOTAVAIL;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
      err = errno;
      continue;
    }
    const int yes = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd.get(), SOMAXCONN) == 0) return fd;
    err = errno;
  }
  return util::Fail("cannot listen on " + addr + ": " + util::ErrnoText(err));
}

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// What the bytes at the front of a connection's input hold.
struct Parsed {
  enum Kind { kIncomplete, kBad, kRequest } kind = kIncomplete;
  int status = 0;     // kBad: the status to answer with before closing
  size_t size = 0;    // kRequest: its bytes, head and body
  std::string_view method;
  std::string_view path;  // the target without its query
  bool keep_alive = false;
};

Parsed Bad(int status) {
  Parsed p;
  p.kind = Parsed::kBad;
  p.status = status;
  return p;
}

// Reads one request from the front of `in` (RFC 9112; a bare LF ends a line
// too). Bodies are counted and skipped, never read.
Parsed Parse(std::string_view in, size_t max_bytes) {
  size_t end = in.find("\r\n\r\n");
  size_t term = 4;
  if (const size_t lf = in.find("\n\n"); lf != std::string_view::npos && (end == std::string_view::npos || lf < end)) {
    end = lf;
    term = 2;
  }
  if (end == std::string_view::npos) return {};
  if (end + term > max_bytes) return Bad(431);
  std::string_view head = in.substr(0, end);
  size_t eol = head.find('\n');
  const std::string_view line = util::TrimSpace(head.substr(0, eol));
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);

  Parsed p;
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return Bad(400);
  p.method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (p.method.empty() || target.empty()) return Bad(400);
  if (version == "HTTP/1.1") {
    p.keep_alive = true;
  } else if (version == "HTTP/1.0") {
    p.keep_alive = false;
  } else {
    return Bad(version.starts_with("HTTP/") ? 505 : 400);
  }
  p.path = target.substr(0, target.find('?'));

  std::optional<uint64_t> length;
  while (!head.empty()) {
    eol = head.find('\n');
    const std::string_view field = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
    if (util::TrimSpace(field).empty()) continue;
    if (field.front() == ' ' || field.front() == '\t') return Bad(400);  // folded lines are refused
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return Bad(400);
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = util::TrimSpace(field.substr(colon + 1));
    if (util::EqualsIgnoreCase(name, "connection")) {
      for (std::string_view rest = value; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string_view token = util::TrimSpace(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (util::EqualsIgnoreCase(token, "close")) p.keep_alive = false;
        if (util::EqualsIgnoreCase(token, "keep-alive")) p.keep_alive = true;
      }
    } else if (util::EqualsIgnoreCase(name, "content-length")) {
      uint64_t n = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() || (length && *length != n)) {
        return Bad(400);
      }
      length = n;
    } else if (util::EqualsIgnoreCase(name, "transfer-encoding")) {
      return Bad(501);
    }
  }
  const uint64_t body = length.value_or(0);
  if (body > max_bytes || end + term + body > max_bytes) return Bad(413);
  p.size = end + term + static_cast<size_t>(body);
  if (in.size() < p.size) return {};
  p.kind = Parsed::kRequest;
  return p;
}

void AppendReply(std::string& out, int status, std::string_view type, std::string_view body, bool with_body,
                 bool keep_alive, bool allow) {
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(Reason(status)).append("\r\n");
  if (allow) out.append("Allow: GET, HEAD\r\n");
  out.append("Content-Type: ").append(type).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append(keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
  if (with_body) out.append(body);
}

}  // namespace

// The event loop: the listening socket, the connections, their deadlines.
// Everything here belongs to the server's thread; Wake is the one call from
// another.
class HttpServer::Loop {
 public:
  Loop(Fd listener, std::vector<HttpRoute> routes, HttpLimits limits)
      : listener_(std::move(listener)), routes_(std::move(routes)), limits_(limits) {}

  util::Status Init() {
    ep_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (ep_.get() < 0 || wake_.get() < 0 || !Watch(listener_.get(), EPOLLIN, EPOLL_CTL_ADD) ||
        !Watch(wake_.get(), EPOLLIN, EPOLL_CTL_ADD)) {
      return util::Fail("status endpoint: " + util::ErrnoText(errno));
    }
    return {};
  }

  // Serves until Wake. Leaves every connection and the listener closed.
  void Run() {
    std::array<epoll_event, 64> events;
    for (;;) {
      const int n = ::epoll_wait(ep_.get(), events.data(), static_cast<int>(events.size()), TimeoutMs());
      if (n < 0 && errno != EINTR) break;  // not expected with valid descriptors: stop serving
      bool accept = false;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_.get()) {
          conns_.clear();
          listener_ = Fd();
          return;
        }
        if (fd == listener_.get()) {
          accept = true;
          continue;
        }
        if (auto it = conns_.find(fd); it != conns_.end()) OnEvents(it->second, events[i].events);
      }
      // New connections after the open ones have been served: a request that
      // has arrived is answered before more connections can push it out.
      if (accept) AcceptSome();
      const Clock::time_point now = Clock::now();
      Expire(now);
      if (accept_paused_ && now >= accept_resume_) {
        accept_paused_ = !Watch(listener_.get(), EPOLLIN, EPOLL_CTL_MOD);
        if (accept_paused_) accept_resume_ = now + kAcceptRest;
      }
    }
    conns_.clear();
    listener_ = Fd();
  }

  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  enum class Phase { kIdle, kReading, kWriting };

  struct Conn {
    Fd fd;
    Phase phase = Phase::kIdle;
    uint32_t interest = 0;        // the epoll events asked for
    Clock::time_point since;      // when it began waiting for its next request
    Clock::time_point deadline;   // when it is closed, unless it moves on first
    std::string in;               // bytes received, not answered yet
    std::string out;              // the reply being written
    size_t written = 0;           // of `out`
    bool close_after = false;     // close once `out` is written
    bool peer_done = false;       // the client has shut its side
  };

  bool Watch(int fd, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(ep_.get(), op, fd, &ev) == 0;
  }

  void SetInterest(Conn& c, uint32_t events) {
    if (c.interest == events) return;
    // A failure leaves the old interest; the deadline still closes it.
    if (Watch(c.fd.get(), events, EPOLL_CTL_MOD)) c.interest = events;
  }

  int TimeoutMs() const {
    std::optional<Clock::time_point> next;
    if (accept_paused_) next = accept_resume_;
    for (const auto& [fd, c] : conns_) {
      if (!next || c.deadline < *next) next = c.deadline;
    }
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
  }

  void Close(Conn& c) { conns_.erase(c.fd.get()); }

  // Closes the connection that has waited longest for a request of its own,
  // preferring those not in the middle of a reply.
  void Evict() {
    auto rank = [](const Conn& c) { return std::pair(c.phase == Phase::kWriting, c.since); };
    auto oldest = std::min_element(conns_.begin(), conns_.end(),
                                   [&](const auto& a, const auto& b) { return rank(a.second) < rank(b.second); });
    if (oldest != conns_.end()) conns_.erase(oldest);
  }

  void AcceptSome() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (fd.get() < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        // Out of descriptors or memory: free one of ours and try again, or,
        // with none open, rest instead of spinning on a listener that stays
        // readable.
        if ((err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) && !conns_.empty()) {
          Evict();
          continue;
        }
        accept_paused_ = Watch(listener_.get(), 0, EPOLL_CTL_MOD);
        accept_resume_ = Clock::now() + kAcceptRest;
        return;
      }
      if (conns_.size() >= limits_.max_connections) Evict();
      const int raw = fd.get();
      const int yes = 1;
      (void)::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      if (!Watch(raw, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD)) continue;  // closed by fd
      const Clock::time_point now = Clock::now();
      Conn& c = conns_[raw];
      c.fd = std::move(fd);
      c.interest = EPOLLIN | EPOLLRDHUP;
      c.since = now;
      c.deadline = now + limits_.idle;
      // A client usually sends its request with the connection: read it now.
      Read(c);
    }
  }

  void OnEvents(Conn& c, uint32_t events) {
    if (events & EPOLLERR) return Close(c);
    if (c.phase == Phase::kWriting) {
      if (Flush(c) && c.phase != Phase::kWriting) Advance(c);
      return;
    }
    Read(c);
  }

  // Reads what has arrived, then answers what it completes.
  void Read(Conn& c) {
    char buf[4096];
    // Bounded: a request longer than the limit is refused whole.
    while (c.in.size() <= limits_.max_request_bytes) {
      const ssize_t r = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (r > 0) {
        if (c.phase == Phase::kIdle) {
          c.phase = Phase::kReading;
          c.deadline = Clock::now() + limits_.request;
        }
        c.in.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r == 0) {
        c.peer_done = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Close(c);
    }
    Advance(c);
  }

  // Answers the requests at the front of `c.in`, one after the other, until
  // one is incomplete or a reply cannot be written at once.
  void Advance(Conn& c) {
    while (c.phase != Phase::kWriting) {
      if (c.in.empty()) {
        if (c.peer_done) return Close(c);
        return;
      }
      const Parsed p = Parse(c.in, limits_.max_request_bytes);
      if (p.kind == Parsed::kIncomplete) {
        if (c.peer_done) return Close(c);
        if (c.in.size() > limits_.max_request_bytes) {
          c.in.clear();
          if (!Reply(c, 431, false, false)) return;
          continue;
        }
        return;  // more to come, before the deadline
      }
      if (p.kind == Parsed::kBad) {
        c.in.clear();
        if (!Reply(c, p.status, false, false)) return;
        continue;
      }
      // p's views point into c.in: read them before it changes.
      const bool head = p.method == "HEAD";
      const bool get = p.method == "GET";
      const HttpRoute* route = nullptr;
      for (const HttpRoute& r : routes_) {
        if (r.path == p.path) route = &r;
      }
      c.in.erase(0, p.size);
      // A client that has shut its side gets the requests it sent before,
      // the last one closing the connection.
      const bool keep_alive = p.keep_alive && !(c.peer_done && c.in.empty());
      bool alive = false;
      if (route == nullptr) {
        alive = Reply(c, 404, head, keep_alive);
      } else if (!get && !head) {
        alive = Reply(c, 405, false, keep_alive);
      } else {
        const HttpReply reply = route->handler();
        c.out.clear();
        AppendReply(c.out, reply.status, reply.content_type, reply.body, !head, keep_alive, false);
        c.close_after = !keep_alive;
        alive = Flush(c);
      }
      if (!alive) return;
    }
  }

  // Starts writing the server's own reply of `status` (plain text). False
  // when the connection was closed.
  bool Reply(Conn& c, int status, bool head, bool keep_alive) {
    std::string body(Reason(status));
    for (char& ch : body) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    body += '\n';
    c.out.clear();
    AppendReply(c.out, status, "text/plain; charset=utf-8", body, !head, keep_alive, status == 405);
    c.close_after = !keep_alive;
    return Flush(c);
  }

  // Writes what it can of `c.out`. False when the connection was closed
  // (written out and not kept alive, or failed).
  bool Flush(Conn& c) {
    while (c.written < c.out.size()) {
      const ssize_t w = ::send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      if (w > 0) {
        c.written += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (c.phase != Phase::kWriting) {
          c.phase = Phase::kWriting;
          c.deadline = Clock::now() + limits_.write;
          SetInterest(c, EPOLLOUT);
        }
        return true;
      }
      Close(c);
      return false;
    }
    c.out.clear();
    c.written = 0;
    if (c.close_after) {
      ::shutdown(c.fd.get(), SHUT_WR);
      Close(c);
      return false;
    }
    const Clock::time_point now = Clock::now();
    c.since = now;
    // A request already behind this one has been arriving since it began.
    c.phase = c.in.empty() ? Phase::kIdle : Phase::kReading;
    c.deadline = now + (c.in.empty() ? limits_.idle : limits_.request);
    SetInterest(c, EPOLLIN | EPOLLRDHUP);
    return true;
  }

  void Expire(Clock::time_point now) {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      // A reply its reader does not take is dropped with a reset, so the
      // kernel does not keep sending it after the close.
      if (it->second.phase == Phase::kWriting) {
        const linger abort{1, 0};
        (void)::setsockopt(it->first, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      it = conns_.erase(it);
    }
  }

  Fd listener_;
  Fd ep_;
  Fd wake_;
  const std::vector<HttpRoute> routes_;
  const HttpLimits limits_;
  std::unordered_map<int, Conn> conns_;
  bool accept_paused_ = false;
  Clock::time_point accept_resume_{};
};

util::Result<std::unique_ptr<HttpServer>> HttpServer::Start(const std::string& host, uint16_t port,
                                                            std::vector<HttpRoute> routes, HttpLimits limits) {
  auto listener = ListenSocket(host, port);
  if (!listener) return util::Fail(listener.error());
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return util::Fail("status endpoint: " + util::ErrnoText(errno));
  }
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  s->loop_ = std::make_unique<Loop>(std::move(*listener), std::move(routes), limits);
  if (auto st = s->loop_->Init(); !st) return util::Fail(st.error());
  s->thread_ = std::jthread([loop = s->loop_.get()] { loop->Run(); });
  return s;
}

void HttpServer::Stop() {
  if (!thread_.joinable()) return;
  loop_->Wake();
  thread_.join();
}

HttpServer::~HttpServer() { Stop(); }

util::Status CanListen(const std::string& host, uint16_t port) {
  auto listener = ListenSocket(host, port);
  if (!listener) return util::Fail(listener.error());
  return {};
}

}  // namespace status
