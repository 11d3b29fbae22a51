#include "lib/binlog/read_ahead_source.h"

#include <sys/socket.h>

namespace binlog {

ReadAheadSource::ReadAheadSource(std::unique_ptr<PacketReader> reader, int fd)
    : reader_(std::move(reader)), fd_(fd), thread_([this] {
        read_end_ = reader_->ReadInto(ahead_);
        ahead_.Finish();
      }) {}

ReadAheadSource::~ReadAheadSource() { Close(); }

util::Result<ByteSpan> ReadAheadSource::Next() {
  if (current_) {
    ahead_.Done();  // its room goes back to the reader
    current_ = false;
  }
  std::optional<ByteSpan> raw = ahead_.Next();
  if (!raw) {
    if (thread_.joinable()) thread_.join();  // it has finished: read_end_ is final
    if (!read_end_) return util::Fail(read_end_.error());
    return util::Fail(util::ErrorKind::kCancelled, "binlog stream: reading stopped");
  }
  current_ = true;
  return *raw;
}

void ReadAheadSource::Release() { ahead_.ReleaseCurrent(); }

void ReadAheadSource::Close() {
  if (closed_) return;
  closed_ = true;
  // Ends the reader wherever it is: a wait with Stop, a read in progress
  // with the socket's shutdown.
  ahead_.Stop();
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

}  // namespace binlog
