#include "lib/binlog/read_ahead.h"

#include <cstring>

namespace binlog {

ReadAhead::ReadAhead(size_t capacity, size_t inline_max)
    : capacity_(Padded(capacity)),
      inline_max_(inline_max),
      // Uninitialised: pages are touched only as the ring fills.
      ring_(std::make_unique_for_overwrite<unsigned char[]>(capacity_)) {}

bool ReadAhead::WaitToRead() {
  util::MutexLock lock(&mu_);
  if (large_ > 0 && !stopped_) {
    reader_waits_large_ = true;
    while (large_ > 0 && !stopped_) reader_cv_.Wait(mu_);
    reader_waits_large_ = false;
  }
  return !stopped_;
}

std::optional<ReadAhead::Room> ReadAhead::Reserve(size_t bytes) {
  // The room it takes: with the padding of a wrap entry where it does not
  // fit before the end. Entries and the ring's size are multiples of
  // kAlign, so a wrap entry's header always fits.
  auto need = [this, bytes]() REQUIRES(mu_) {
    const size_t at = head_ % capacity_;
    return capacity_ - at >= bytes ? bytes : capacity_ - at + bytes;
  };
  if (capacity_ - (head_ - tail_) < need() && !stopped_) {
    // Woken at half empty, not at the first entry given back: one wake-up
    // per half ring, not per event.
    reader_wants_ = std::max(need(), capacity_ / 2);
    while (capacity_ - (head_ - tail_) < need() && !stopped_) reader_cv_.Wait(mu_);
    reader_wants_ = 0;
  }
  if (stopped_) return std::nullopt;
  const size_t at = head_ % capacity_;
  if (capacity_ - at < bytes) {
    // Past head_, so the decoder sees it only with the entry that follows.
    Header wrap{capacity_ - at - sizeof(Header), kWrap};
    std::memcpy(ring_.get() + at, &wrap, sizeof wrap);
    return Room{0, capacity_ - at + bytes};
  }
  return Room{at, bytes};
}

void ReadAhead::Publish(size_t bytes) {
  util::MutexLock lock(&mu_);
  head_ += bytes;
  if (decoder_waits_) decoder_cv_.Signal();
}

bool ReadAhead::Push(ByteSpan event) {
  const size_t bytes = sizeof(Header) + Padded(event.size());
  std::optional<Room> room;
  {
    util::MutexLock lock(&mu_);
    room = Reserve(bytes);
  }
  if (!room) return false;
  // The room reserved is the reader's until published: copied unlocked.
  Header h{event.size(), kInline};
  std::memcpy(ring_.get() + room->at, &h, sizeof h);
  if (!event.empty()) std::memcpy(ring_.get() + room->at + sizeof h, event.data(), event.size());
  Publish(room->total);
  return true;
}

bool ReadAhead::PushOwned(Buffer owner, ByteSpan event) {
  const size_t bytes = sizeof(Header) + Padded(sizeof(const unsigned char*));
  std::optional<Room> room;
  {
    util::MutexLock lock(&mu_);
    room = Reserve(bytes);
    if (!room) return false;
    owned_.push_back(std::move(owner));
    ++large_;
  }
  Header h{event.size(), kOwned};
  const unsigned char* data = event.data();
  std::memcpy(ring_.get() + room->at, &h, sizeof h);
  std::memcpy(ring_.get() + room->at + sizeof h, &data, sizeof data);
  Publish(room->total);
  return true;
}

void ReadAhead::Finish() {
  util::MutexLock lock(&mu_);
  finished_ = true;
  decoder_cv_.Signal();
}

std::optional<ByteSpan> ReadAhead::Next() {
  size_t at = 0;
  Header h{};
  {
    util::MutexLock lock(&mu_);
    if (head_ == tail_ && !finished_ && !stopped_) {
      decoder_waits_ = true;
      while (head_ == tail_ && !finished_ && !stopped_) decoder_cv_.Wait(mu_);
      decoder_waits_ = false;
    }
    if (stopped_ || head_ == tail_) return std::nullopt;
    at = tail_ % capacity_;
    std::memcpy(&h, ring_.get() + at, sizeof h);
    current_bytes_ = 0;
    if (h.kind == kWrap) {
      // Written together with the entry after it, which starts the ring.
      current_bytes_ = capacity_ - at;
      at = 0;
      std::memcpy(&h, ring_.get(), sizeof h);
    }
  }
  current_owned_ = h.kind == kOwned;
  if (current_owned_) {
    const unsigned char* data = nullptr;
    std::memcpy(&data, ring_.get() + at + sizeof h, sizeof data);
    current_bytes_ += sizeof(Header) + Padded(sizeof data);
    return ByteSpan(data, h.size);
  }
  current_bytes_ += sizeof(Header) + Padded(h.size);
  return ByteSpan(ring_.get() + at + sizeof h, h.size);
}

void ReadAhead::ReleaseCurrent() {
  if (!current_owned_) return;
  Buffer gone;
  util::MutexLock lock(&mu_);
  if (!owned_.empty()) gone = std::move(owned_.front());  // freed unlocked, below
}

void ReadAhead::Done() {
  Buffer gone;
  util::MutexLock lock(&mu_);
  tail_ += current_bytes_;
  current_bytes_ = 0;
  if (current_owned_) {
    current_owned_ = false;
    if (!owned_.empty()) {
      gone = std::move(owned_.front());
      owned_.pop_front();
    }
    if (--large_ == 0 && reader_waits_large_) reader_cv_.Signal();
  }
  if (reader_wants_ != 0 && capacity_ - (head_ - tail_) >= reader_wants_) reader_cv_.Signal();
}

void ReadAhead::Stop() {
  util::MutexLock lock(&mu_);
  stopped_ = true;
  reader_cv_.SignalAll();
  decoder_cv_.SignalAll();
}

}  // namespace binlog
