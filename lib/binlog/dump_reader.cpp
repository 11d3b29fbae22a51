#include "lib/binlog/dump_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/binlog/packet.h"

namespace binlog {
namespace {

// Packets of the MySQL protocol: a 3-byte little-endian length and a
// sequence number, then the payload; a payload of 0xffffff bytes or more
// goes on in the next packet, until one shorter than that.
constexpr size_t kHeader = 4;
constexpr size_t kMaxPacket = 0xffffff;
// Read a quarter of a MiB at a time: a whole catch-up in a few hundred reads.
constexpr size_t kBufferSize = size_t{256} << 10;

util::Error Lost(std::string text) { return util::Error(util::ErrorKind::kLinkLost, "binlog stream: " + text); }

}  // namespace

DumpReader::DumpReader(int fd, std::chrono::milliseconds timeout, size_t own_from, ByteSpan read_before)
    : fd_(fd),
      timeout_ms_(static_cast<int>(std::max<int64_t>(timeout.count(), 1))),
      own_from_(std::min(own_from, kMaxPacket)),
      buf_(std::max(kBufferSize, read_before.size())) {
  if (!read_before.empty()) std::memcpy(buf_.data(), read_before.data(), read_before.size());
  end_ = read_before.size();
}

util::Result<size_t> DumpReader::Receive(unsigned char* out, size_t room) {
  for (;;) {
    const ssize_t r = recv(fd_, out, room, MSG_DONTWAIT);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return util::Fail(Lost("the server closed the connection"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return util::Fail(Lost(std::strerror(errno)));
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms_);
    if (ready == 0) {
      return util::Fail(Lost("nothing read for " + std::to_string(timeout_ms_ / 1000) + " s (read timeout)"));
    }
    if (ready < 0 && errno != EINTR) return util::Fail(Lost(std::strerror(errno)));
  }
}

util::Status DumpReader::Fill(size_t n) {
  if (end_ - begin_ >= n) return {};
  if (buf_.size() - begin_ < n) {
    // Too little room after the unread bytes: move them to the front.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (buf_.size() < n) buf_.resize(n);
  }
  while (end_ - begin_ < n) {
    auto got = Receive(buf_.data() + end_, buf_.size() - end_);
    if (!got) return util::Fail(got.error());
    end_ += *got;
  }
  return {};
}

util::Status DumpReader::ReadInto(unsigned char* out, size_t n) {
  const size_t buffered = std::min(n, end_ - begin_);
  std::memcpy(out, buf_.data() + begin_, buffered);
  begin_ += buffered;
  // The rest straight into `out`, without passing through buf_.
  for (size_t done = buffered; done < n;) {
    auto got = Receive(out + done, n - done);
    if (!got) return util::Fail(got.error());
    done += *got;
  }
  return {};
}

util::Result<DumpReader::Packet> DumpReader::Next() {
  if (auto st = Fill(kHeader); !st) return util::Fail(st.error());
  size_t len = LoadLE(buf_.data() + begin_, 3);
  begin_ += kHeader;
  if (len < own_from_) {
    if (auto st = Fill(len); !st) return util::Fail(st.error());
    Packet p{ByteSpan(buf_.data() + begin_, len), nullptr};
    begin_ += len;
    return p;
  }
  // A large payload, possibly over several packets: memory of its own.
  ReadAhead::Buffer owned;
  size_t total = 0;
  for (;;) {
    auto* grown = static_cast<unsigned char*>(std::realloc(owned.get(), std::max<size_t>(total + len, 1)));
    if (grown == nullptr) {
      return util::Fail(util::Error("binlog stream: out of memory for a packet of " + std::to_string(total + len) +
                                    " bytes"));
    }
    (void)owned.release();
    owned.reset(grown);
    if (auto st = ReadInto(owned.get() + total, len); !st) return util::Fail(st.error());
    total += len;
    if (len < kMaxPacket) break;
    if (auto st = Fill(kHeader); !st) return util::Fail(st.error());
    len = LoadLE(buf_.data() + begin_, 3);
    begin_ += kHeader;
  }
  const ByteSpan payload(owned.get(), total);
  return Packet{payload, std::move(owned)};
}

}  // namespace binlog
