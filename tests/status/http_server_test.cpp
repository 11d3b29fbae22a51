// The status endpoint's HTTP server in this process, over real loopback
// sockets: what it answers to each kind of request, how it treats clients
// that are idle, slow or never read, a flood of connections, and an address
// that is taken.
#include "node/status/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/http_flood.h"
#include "tests/support/loopback_socket.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The routes of the tests: a small text, a 503, and a reply of `big` bytes.
std::vector<status::HttpRoute> Routes(size_t big = 1 << 20) {
  return {
      {"/a", [] { return status::HttpReply{200, "text/plain; charset=utf-8", "alpha\n"}; }},
      {"/down", [] { return status::HttpReply{503, "text/plain; charset=utf-8", "not attached: x\n"}; }},
      {"/big", [big] { return status::HttpReply{200, "application/octet-stream", std::string(big, 'b')}; }},
  };
}

std::unique_ptr<status::HttpServer> Serve(status::HttpLimits limits = {}) {
  auto s = status::HttpServer::Start("127.0.0.1", 0, Routes(), limits);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// A plain client connection; with `rcvbuf`, a receive buffer of about that
// size (set before connecting, so the kernel does not grow it).
class Conn {
 public:
  explicit Conn(uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Whether the connection is still established at this end, looked at
  // without reading.
  bool Established() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_ESTABLISHED;
  }

  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Bytes until `n` have arrived, the server closed, or 10 s passed.
  std::string Read(size_t n) {
    std::string got;
    const auto deadline = Clock::now() + 10s;
    while (got.size() < n && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[65536];
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  // One reply: its head, and as many body bytes as its Content-Length says
  // (none for a reply to HEAD).
  std::string ReadReply(bool head_only = false) {
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      std::string b = Read(1);
      if (b.empty()) return got;
      got += b;
    }
    const size_t cl = got.find("Content-Length: ");
    if (cl == std::string::npos || head_only) return got;
    const size_t length = std::stoul(got.substr(cl + 16));
    return got + Read(length);
  }

  // Whether the server ends the connection within `limit` (end of stream or
  // reset), reading and dropping whatever comes before.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buf[65536];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string Reply(const std::string& status_line, const std::string& type, const std::string& body, bool keep,
                  bool with_body = true, const std::string& extra = "") {
  return status_line + "\r\n" + extra + "Content-Type: " + type + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: " + (keep ? "keep-alive" : "close") + "\r\n\r\n" +
         (with_body ? body : "");
}

TEST(HttpServerTest, AnswersEachKindOfRequest) {
  const std::string text = "text/plain; charset=utf-8";
  const std::string ok = Reply("HTTP/1.1 200 OK", text, "alpha\n", true);
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // exactly
    bool head = false;  // a reply to HEAD: no body
    bool kept = true;   // the connection stays open for another request
  };
  const std::vector<Case> cases = {
      {"GET", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", ok},
      {"a query is not part of the path", "GET /a?x=1&y HTTP/1.1\r\n\r\n", ok},
      {"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n", ok},
      {"HEAD: the head alone", "HEAD /a HTTP/1.1\r\n\r\n", Reply("HTTP/1.1 200 OK", text, "alpha\n", true, false),
       true},
      {"a handler's 503", "GET /down HTTP/1.1\r\n\r\n",
       Reply("HTTP/1.1 503 Service Unavailable", text, "not attached: x\n", true)},
      {"unknown path", "GET /nope HTTP/1.1\r\n\r\n", Reply("HTTP/1.1 404 Not Found", text, "not found\n", true)},
      {"another method, its body skipped", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       Reply("HTTP/1.1 405 Method Not Allowed", text, "method not allowed\n", true, true, "Allow: GET, HEAD\r\n")},
      {"HTTP/1.0 closes", "GET /a HTTP/1.0\r\n\r\n", Reply("HTTP/1.1 200 OK", text, "alpha\n", false), false, false},
      {"HTTP/1.0 asking to keep the connection", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", ok},
      {"Connection: close", "GET /a HTTP/1.1\r\nconnection: foo, close\r\n\r\n",
       Reply("HTTP/1.1 200 OK", text, "alpha\n", false), false, false},
      {"another HTTP version", "GET /a HTTP/2.0\r\n\r\n",
       Reply("HTTP/1.1 505 HTTP Version Not Supported", text, "http version not supported\n", false), false, false},
      {"not a request line", "hello there\r\n\r\n", Reply("HTTP/1.1 400 Bad Request", text, "bad request\n", false),
       false, false},
      {"a folded header", "GET /a HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
       Reply("HTTP/1.1 400 Bad Request", text, "bad request\n", false), false, false},
      {"a bad length", "GET /a HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       Reply("HTTP/1.1 400 Bad Request", text, "bad request\n", false), false, false},
      {"a chunked body", "GET /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       Reply("HTTP/1.1 501 Not Implemented", text, "not implemented\n", false), false, false},
      {"a body over the limit", "GET /a HTTP/1.1\r\nContent-Length: 9000\r\n\r\n",
       Reply("HTTP/1.1 413 Payload Too Large", text, "payload too large\n", false), false, false},
      {"headers over the limit", "GET /a HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n",
       Reply("HTTP/1.1 431 Request Header Fields Too Large", text, "request header fields too large\n", false), false,
       false},
      {"headers over the limit, never ended", "GET /a HTTP/1.1\r\nX: " + std::string(9000, 'x'),
       Reply("HTTP/1.1 431 Request Header Fields Too Large", text, "request header fields too large\n", false), false,
       false},
  };
  auto server = Serve();
  ASSERT_NE(server, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(server->port());
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_EQ(conn.ReadReply(c.head), c.reply);
    if (c.kept) {
      ASSERT_TRUE(conn.Send("GET /a HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(conn.ReadReply(), ok);
    } else {
      EXPECT_TRUE(conn.ClosedWithin(10s));
    }
  }
}

// Requests sent back to back in one write are answered in order, also when
// the client then closes its side.
TEST(HttpServerTest, PipelinedRequestsAnsweredInOrder) {
  auto server = Serve();
  ASSERT_NE(server, nullptr);
  Conn conn(server->port());
  ASSERT_TRUE(conn.Send("GET /a HTTP/1.1\r\n\r\nGET /down HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n"));
  ::shutdown(conn.fd(), SHUT_WR);
  const std::string text = "text/plain; charset=utf-8";
  EXPECT_EQ(conn.ReadReply(), Reply("HTTP/1.1 200 OK", text, "alpha\n", true));
  EXPECT_EQ(conn.ReadReply(), Reply("HTTP/1.1 503 Service Unavailable", text, "not attached: x\n", true));
  EXPECT_EQ(conn.ReadReply().size(), Reply("HTTP/1.1 200 OK", "application/octet-stream", std::string(1 << 20, 'b'), true).size());
  // The last one comes after the client's end: the server closes after it.
  EXPECT_EQ(conn.ReadReply(), Reply("HTTP/1.1 200 OK", text, "alpha\n", false));
  EXPECT_TRUE(conn.ClosedWithin(10s));
}

// A client that is idle, trickles its request, or never reads its reply is
// closed once it passes its limit, and not before; meanwhile others are
// answered. The limits are short here; what the endpoint uses is the default.
TEST(HttpServerTest, IdleSlowAndStuckClientsAreClosedAtTheirLimit) {
  status::HttpLimits limits;
  limits.idle = 300ms;
  limits.request = 600ms;
  limits.write = 600ms;
  constexpr size_t kBig = 64 << 20;  // more than any socket buffers hold
  auto started = status::HttpServer::Start("127.0.0.1", 0, Routes(kBig), limits);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  status::HttpServer& server = **started;
  struct Case {
    const char* name;
    int rcvbuf;
    std::function<void(Conn&)> act;  // what the client does before it waits
    std::chrono::milliseconds limit;
  };
  const std::vector<Case> cases = {
      {"never sends a byte", 0, [](Conn&) {}, limits.idle},
      {"idle after a reply", 0,
       [](Conn& c) {
         ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\n\r\n"));
         EXPECT_NE(c.ReadReply().find("200 OK"), std::string::npos);
       },
       limits.idle},
      {"sends part of a request", 0, [](Conn& c) { ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost")); }, limits.request},
      {"never reads its reply", 4096, [](Conn& c) { ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\n\r\n")); },
       limits.write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(server.port(), c.rcvbuf);
    const auto start = Clock::now();
    c.act(conn);
    // Waited for without reading: the stuck reader's connection is reset.
    EXPECT_TRUE(testenv::WaitFor([&] { return !conn.Established(); }, 30s));
    EXPECT_GE(Clock::now() - start, c.limit);
    EXPECT_LT(conn.Read(kBig).size(), kBig);
    // The server still answers.
    EXPECT_EQ(testenv::TimedGet(server.port(), "/a", 10s).status, 200);
  }
}

// A client trickling a byte at a time is closed when its request's time is
// up, however busy it keeps the connection.
TEST(HttpServerTest, TrickledRequestIsCutAtItsLimit) {
  status::HttpLimits limits;
  limits.request = 500ms;
  auto server = Serve(limits);
  ASSERT_NE(server, nullptr);
  const auto start = Clock::now();
  testenv::HttpFlood slow(server->port(), 0, 3, 50ms);
  ASSERT_TRUE(testenv::WaitFor([&] { return slow.SlowClientsCut() >= 3; }, 30s));
  EXPECT_GE(Clock::now() - start, limits.request);
  EXPECT_EQ(testenv::TimedGet(server->port(), "/a", 10s).status, 200);
}

// Connections beyond the cap close the ones that waited longest, so a flood
// of idle connections and slow clients never keeps a new client out.
TEST(HttpServerTest, FloodOfConnectionsNeverLocksOutANewClient) {
  ASSERT_GE(testenv::RaiseDescriptorLimit(1024), 512u);
  status::HttpLimits limits;  // the endpoint's cap
  limits.idle = 60s;          // so that only the cap closes the idle ones
  limits.request = 60s;
  auto server = Serve(limits);
  ASSERT_NE(server, nullptr);
  struct Case {
    const char* name;
    size_t idle, slow;
  };
  const Case cases[] = {{"idle connections", 300, 0}, {"slow clients", 0, 40}, {"both", 300, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::HttpFlood flood(server->port(), c.idle, c.slow, 100ms);
    EXPECT_EQ(flood.connected(), c.idle);
    // The cap closes the oldest: all but the newest of them.
    if (c.idle + c.slow > limits.max_connections) {
      const size_t closed = c.idle + c.slow - limits.max_connections;
      EXPECT_TRUE(testenv::WaitFor([&] { return flood.ClosedByServer() >= closed; }, 30s)) << flood.ClosedByServer();
    }
    for (int i = 0; i < 5; ++i) {
      const testenv::TimedReply r = testenv::TimedGet(server->port(), "/a", 10s);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "alpha\n");
    }
    EXPECT_EQ(flood.SlowClientsCut(), 0u);  // below the cap, inside their time
  }
}

TEST(HttpServerTest, AnAddressInUseIsRefusedNotShared) {
  auto first = Serve();
  ASSERT_NE(first, nullptr);
  testenv::LoopbackSocket busy(true);  // another program's listener
  testenv::LoopbackSocket free_port(false);
  struct Case {
    const char* name;
    uint16_t port;
    const char* error;  // nullptr: it can listen there
  };
  const Case cases[] = {
      {"a server listens there", first->port(), "Address already in use"},
      {"another program listens there", busy.port(), "Address already in use"},
      {"a free port", free_port.port(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string addr = "cannot listen on 127.0.0.1:" + std::to_string(c.port);
    auto check = status::CanListen("127.0.0.1", c.port);
    auto second = status::HttpServer::Start("127.0.0.1", c.port, Routes());
    if (c.error == nullptr) {
      EXPECT_TRUE(check.has_value()) << check.error().message();
      EXPECT_TRUE(second.has_value()) << second.error().message();
      continue;
    }
    ASSERT_FALSE(check.has_value());
    EXPECT_EQ(check.error().message(), addr + ": " + c.error);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), addr + ": " + c.error);
  }
  // The first still serves alone.
  EXPECT_EQ(testenv::TimedGet(first->port(), "/a", 10s).status, 200);
}

// A stop closes open connections and returns, whatever they are doing.
TEST(HttpServerTest, StopEndsEveryConnection) {
  auto server = Serve();
  ASSERT_NE(server, nullptr);
  Conn idle(server->port());
  Conn partial(server->port());
  ASSERT_TRUE(partial.Send("GET /a HT"));
  server->Stop();
  EXPECT_TRUE(idle.ClosedWithin(10s));
  EXPECT_TRUE(partial.ClosedWithin(10s));
  server->Stop();  // again: nothing
}

}  // namespace
