// Reads the binlog dump's packets straight off the replication connection's
// socket, many packets per system call. The client library reads each packet
// with two or more calls of its own (header, then body), which on a catch-up
// costs more than decoding the events does. Only for plain TCP connections:
// no TLS, no compression (see SocketReadable in connector_internals.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/binlog/event.h"
#include "lib/binlog/read_ahead.h"
#include "lib/util/error.h"

namespace binlog {

class DumpReader {
 public:
  // One packet's payload (the MySQL protocol's framing removed, a payload
  // split over several packets joined).
  struct Packet {
    ByteSpan payload;
    ReadAhead::Buffer owned;  // the payload's own memory; null: in the reader's buffer
  };

  // Reads the packets of connected socket `fd` (which stays the caller's),
  // starting with `read_before`: bytes already read off it (the client
  // library's read-ahead when the reader takes a connection over), copied
  // here. Payloads of `own_from` bytes or more come in memory of their own.
  DumpReader(int fd, std::chrono::milliseconds timeout, size_t own_from, ByteSpan read_before = {});

  // The next packet; its payload stays valid until the next call (or, when
  // owned, as long as `owned`). Fails with kLinkLost when the connection
  // ends, breaks or stays silent past the timeout.
  util::Result<Packet> Next();

 private:
  // Makes `n` bytes past begin_ available in buf_, reading as needed.
  util::Status Fill(size_t n);
  // Reads `n` bytes into `out`: first what is buffered, then off the socket.
  util::Status ReadInto(unsigned char* out, size_t n);
  // One read off the socket into `out`, waiting up to the timeout: the bytes read.
  util::Result<size_t> Receive(unsigned char* out, size_t room);

  int fd_;
  int timeout_ms_;
  size_t own_from_;
  std::vector<unsigned char> buf_;
  size_t begin_ = 0, end_ = 0;  // the unread bytes of buf_
};

}  // namespace binlog
