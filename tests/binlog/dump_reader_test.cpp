#include "lib/binlog/dump_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace binlog {
namespace {

using namespace std::chrono_literals;

// The protocol's framing of `payload`: packets of at most 0xffffff bytes,
// and an empty one after a payload that fills its last packet exactly.
std::vector<uint8_t> Framed(const std::vector<uint8_t>& payload, uint8_t& seq) {
  std::vector<uint8_t> out;
  size_t at = 0;
  for (;;) {
    const size_t n = std::min<size_t>(payload.size() - at, 0xffffff);
    out.insert(out.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), seq++});
    out.insert(out.end(), payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + n));
    at += n;
    if (n < 0xffffff) return out;
  }
}

std::vector<uint8_t> Payload(size_t size, uint8_t salt) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(i * 13 + salt);
  return v;
}

struct SocketPair {
  int reader = -1, writer = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    reader = fds[0];
    writer = fds[1];
  }
  ~SocketPair() {
    close(reader);
    if (writer >= 0) close(writer);
  }
  void CloseWriter() {
    close(writer);
    writer = -1;
  }
};

// Payloads of every size class arrive whole and in order however the bytes
// are cut up on the way: small ones in the reader's buffer, those from the
// threshold on (and one over several protocol packets) in memory of their own.
TEST(DumpReaderTest, PayloadsArriveWholeWhateverTheReads) {
  constexpr size_t kOwnFrom = 1 << 20;
  const std::vector<size_t> sizes = {0, 1, 9, 300, 70000, 300000, kOwnFrom - 1, kOwnFrom, 5,
                                     0xffffff, 0xffffff + 1000, 17, 2 * 0xffffff + 3};
  SocketPair sp;
  std::vector<uint8_t> wire;
  uint8_t seq = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto f = Framed(Payload(sizes[i], static_cast<uint8_t>(i)), seq);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  std::thread writer([&] {
    // Odd-sized writes, so that headers and payloads are split anywhere.
    size_t at = 0, step = 1;
    while (at < wire.size()) {
      const size_t n = std::min(wire.size() - at, step);
      ASSERT_EQ(write(sp.writer, wire.data() + at, n), static_cast<ssize_t>(n));
      at += n;
      step = step * 7 % 400009 + 1;
    }
  });
  DumpReader in(sp.reader, 10s, kOwnFrom);
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("payload " + std::to_string(i) + " of " + std::to_string(sizes[i]) + " bytes");
    auto p = in.Next();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->owned != nullptr, sizes[i] >= kOwnFrom);
    const auto want = Payload(sizes[i], static_cast<uint8_t>(i));
    ASSERT_EQ(p->payload.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), p->payload.begin()));
  }
  writer.join();
}

// Bytes already read off the socket (the library's read-ahead, taken over)
// come first, wherever they end: inside a header, inside a small or a large
// payload, past the reader's buffer size, or with the whole stream.
TEST(DumpReaderTest, BytesReadBeforeComeFirst) {
  constexpr size_t kOwnFrom = 1 << 20;
  const std::vector<size_t> sizes = {3, 600000, 40, kOwnFrom + 5, 0, 70};
  std::vector<uint8_t> wire;
  uint8_t seq = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto f = Framed(Payload(sizes[i], static_cast<uint8_t>(i)), seq);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  struct Case {
    const char* name;
    size_t before;  // bytes of `wire` read before
  };
  const Case cases[] = {
      {"nothing", 0},
      {"inside the first header", 2},
      {"one whole packet", 7},
      {"inside a small payload", 100},
      {"more than the reader's buffer", 400000},
      {"inside a large payload", 700000},
      {"everything", wire.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    std::thread writer([&] {
      for (size_t at = c.before; at < wire.size();) {
        const ssize_t n = send(sp.writer, wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;  // the reader gave up
        at += static_cast<size_t>(n);
      }
      shutdown(sp.writer, SHUT_WR);
    });
    // However the case ends: the writer stops once nobody reads.
    struct Join {
      SocketPair& sp;
      std::thread& writer;
      ~Join() {
        shutdown(sp.reader, SHUT_RDWR);
        writer.join();
      }
    } join{sp, writer};
    DumpReader in(sp.reader, 10s, kOwnFrom, ByteSpan(wire.data(), c.before));
    for (size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE("payload " + std::to_string(i));
      auto p = in.Next();
      ASSERT_TRUE(p) << p.error().message();
      const auto want = Payload(sizes[i], static_cast<uint8_t>(i));
      ASSERT_EQ(p->payload.size(), want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), p->payload.begin()));
    }
    EXPECT_FALSE(in.Next());  // and then the end of the connection
  }
}

// A connection that ends, also in the middle of a packet, or that stays
// silent past the timeout is a lost link.
TEST(DumpReaderTest, ClosedOrSilentConnectionIsALostLink) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // written before the writer closes or falls silent
    bool close;
    const char* says;
  };
  const Case cases[] = {
      {"closed between packets", {}, true, "closed the connection"},
      {"closed inside a header", {5, 0}, true, "closed the connection"},
      {"closed inside a payload", {5, 0, 0, 0, 'a', 'b'}, true, "closed the connection"},
      {"silent", {5, 0, 0, 0, 'a'}, false, "read timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    if (!c.bytes.empty()) {
      ASSERT_EQ(write(sp.writer, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    }
    if (c.close) sp.CloseWriter();
    DumpReader in(sp.reader, 200ms, 1 << 20);
    auto p = in.Next();
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(util::ErrorKind::kLinkLost));
    EXPECT_NE(p.error().message().find(c.says), std::string::npos) << p.error().message();
  }
}

}  // namespace
}  // namespace binlog
