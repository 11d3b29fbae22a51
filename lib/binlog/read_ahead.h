// Events read off the replication link ahead of decoding: the reading
// thread copies each event into a ring of fixed size and goes on reading
// while the decoding thread works through what is there. One reader, one
// decoder. Bounded in bytes, not events: with the ring full the reader
// waits, and an event too large for the ring is handed over in its own
// buffer, alone (the reader reads nothing more until it has been handled),
// so that memory holds at most the ring and one large event.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/binlog/event.h"
#include "lib/mysql/link.h"

namespace binlog {

class ReadAhead {
 public:
  // A large event's own memory, allocated with malloc.
  using Buffer = mysql::PacketBuffer;

  // Events up to `inline_max` bytes are copied into the ring of `capacity`
  // bytes; larger ones are handed over in a buffer of their own.
  // REQUIRES: inline_max is at most a quarter of capacity.
  explicit ReadAhead(size_t capacity = kDefaultCapacity, size_t inline_max = kDefaultInlineMax);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Reader side.

  // Waits until no large event is queued or being handled, so that the next
  // read cannot put a second one in memory. False once stopped.
  bool WaitToRead();
  // Whether an event of `size` bytes is copied into the ring by Push.
  bool FitsInline(size_t size) const { return size <= inline_max_; }
  size_t inline_max() const { return inline_max_; }
  // Queues a copy of `event`, waiting for room in the ring; false once
  // stopped. REQUIRES: FitsInline(event.size()).
  bool Push(ByteSpan event);
  // Queues `event`, which lies in `owner`, taking `owner`.
  bool PushOwned(Buffer owner, ByteSpan event);
  // Nothing more will come: the decoder gets what is queued, then the end.
  void Finish();

  // Decoder side.

  // The oldest event not yet handled, waiting for one; nullopt at the end
  // (after Finish, once all was handed out) or once stopped. Its bytes stay
  // valid until Done, or ReleaseCurrent for a large one.
  std::optional<ByteSpan> Next();
  // Frees the current event's own buffer early, when it has one; its bytes
  // are not read again. The ring's copies stay until Done.
  void ReleaseCurrent();
  // The event Next gave is handled: its room goes back to the reader.
  void Done();

  // Either side: ends every wait at once, now and later.
  void Stop();

  static constexpr size_t kDefaultCapacity = size_t{4} << 20;
  static constexpr size_t kDefaultInlineMax = size_t{1} << 20;

 private:
  // Each entry in the ring: this header, then the event's bytes, padded to
  // kAlign. An entry that would not fit before the ring's end is placed at
  // its start behind a wrap entry filling the rest.
  struct Header {
    uint64_t size;  // the event's bytes
    uint64_t kind;
  };
  enum Kind : uint64_t { kInline = 1, kOwned = 2, kWrap = 3 };
  static constexpr size_t kAlign = sizeof(Header);
  static size_t Padded(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

  struct Room {
    size_t at;     // where the entry's header goes
    size_t total;  // ring bytes it takes, a wrap entry before it included
  };
  // Reserves `bytes` for one entry, waiting for room; nullopt once stopped.
  std::optional<Room> Reserve(size_t bytes, std::unique_lock<std::mutex>& lock);
  // Makes the entry of `total` ring bytes visible to the decoder.
  void Publish(size_t total);

  const size_t capacity_;
  const size_t inline_max_;
  std::unique_ptr<unsigned char[]> ring_;

  // Guards the counters and flags below, through owned_. The ring's bytes
  // are not guarded: those reserved past head_ are the reader's until
  // published, those from tail_ to head_ the decoder's until Done.
  std::mutex mu_;
  std::condition_variable reader_cv_;
  std::condition_variable decoder_cv_;
  uint64_t head_ = 0;  // ring bytes written in all (the reader's)
  uint64_t tail_ = 0;  // ring bytes given back in all (the decoder's)
  size_t reader_wants_ = 0;  // free ring bytes the waiting reader needs; 0: not waiting
  bool reader_waits_large_ = false;
  bool decoder_waits_ = false;
  int large_ = 0;  // large events queued or being handled
  bool finished_ = false;
  bool stopped_ = false;
  std::deque<Buffer> owned_;  // the large events' buffers, in ring order

  // The decoder's current entry (its thread only).
  size_t current_bytes_ = 0;  // ring bytes it takes, wrap included; 0: none
  bool current_owned_ = false;
};

}  // namespace binlog
