// Events read on a thread of their own, ahead of decoding (ReadAhead's ring):
// a catch-up then runs at nearly the pace of the link instead of the sum of
// reading and decoding. What reads the packets on that thread is a
// PacketReader: off the socket, or through the library.
#pragma once

#include <memory>
#include <thread>

#include "lib/binlog/packet_source.h"
#include "lib/binlog/read_ahead.h"

namespace binlog {

// Reads the dump's events into a ReadAhead, on the reader thread.
class PacketReader {
 public:
  virtual ~PacketReader() = default;
  // Reads events into `ahead` (calling ahead.WaitToRead before each read)
  // until reading fails, returning the error as PacketSource::Next gives
  // it, or until `ahead` is stopped (success).
  virtual util::Status ReadInto(ReadAhead& ahead) = 0;
};

class ReadAheadSource : public PacketSource {
 public:
  // Starts the reader thread on `reader`. `fd` is the connection's socket
  // (it stays the caller's and must stay open until Close): Close shuts it
  // down to end a read in progress.
  ReadAheadSource(std::unique_ptr<PacketReader> reader, int fd);
  ~ReadAheadSource() override;

  // Fails as the reader did, once the events it read before are handed out.
  util::Result<ByteSpan> Next() override;
  // Frees a large event's own buffer (see ReadAhead::ReleaseCurrent).
  void Release() override;
  // Stops the ring, shuts the socket down and joins the reader thread.
  void Close() override;

 private:
  std::unique_ptr<PacketReader> reader_;
  const int fd_;
  ReadAhead ahead_;
  util::Status read_end_;  // the reader thread's; read after it has ended
  bool current_ = false;   // Next handed out an event not yet done with
  bool closed_ = false;
  std::jthread thread_;  // last member: started once the rest is ready
};

}  // namespace binlog
