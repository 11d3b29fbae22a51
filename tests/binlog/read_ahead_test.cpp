#include "lib/binlog/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace binlog {
namespace {

// Event `i`'s bytes: its size and a pattern that tells events apart.
std::vector<uint8_t> EventBytes(uint32_t i, size_t size) {
  std::vector<uint8_t> v(size);
  for (size_t k = 0; k < size; ++k) v[k] = static_cast<uint8_t>(i * 31 + k * 7);
  return v;
}

ReadAhead::Buffer OwnedCopy(const std::vector<uint8_t>& v) {
  ReadAhead::Buffer b(static_cast<unsigned char*>(std::malloc(v.size() + 1)));
  std::memcpy(b.get(), v.data(), v.size());
  return b;
}

// Every event arrives once, whole and in order, across many wraps of a
// small ring, with large events handed over among the small ones and the
// reader and decoder each sometimes the slower.
TEST(ReadAheadTest, EventsArriveWholeAndInOrder) {
  constexpr size_t kCapacity = 64 << 10, kInline = 16 << 10;
  constexpr uint32_t kEvents = 20000;
  std::mt19937 rng(7);
  std::vector<size_t> sizes(kEvents);
  for (size_t& s : sizes) {
    const int pick = static_cast<int>(rng() % 100);
    s = pick < 80 ? rng() % 200 : pick < 98 ? rng() % kInline + 1 : kInline + 1 + rng() % 100000;
  }
  ReadAhead ahead(kCapacity, kInline);
  std::thread reader([&] {
    for (uint32_t i = 0; i < kEvents; ++i) {
      ASSERT_TRUE(ahead.WaitToRead());
      std::vector<uint8_t> bytes = EventBytes(i, sizes[i]);
      if (ahead.FitsInline(bytes.size())) {
        ASSERT_TRUE(ahead.Push(ByteSpan(bytes.data(), bytes.size())));
      } else {
        ReadAhead::Buffer own = OwnedCopy(bytes);
        const ByteSpan span(own.get(), bytes.size());
        ASSERT_TRUE(ahead.PushOwned(std::move(own), span));
      }
      if (i % 5000 < 50) std::this_thread::yield();
    }
    ahead.Finish();
  });
  uint32_t got = 0;
  while (auto ev = ahead.Next()) {
    ASSERT_LT(got, kEvents);
    std::vector<uint8_t> want = EventBytes(got, sizes[got]);
    ASSERT_EQ(ev->size(), want.size()) << "event " << got;
    ASSERT_TRUE(std::equal(ev->begin(), ev->end(), want.begin())) << "event " << got;
    if (got % 3 == 0) ahead.ReleaseCurrent();  // a no-op for ring entries
    if (got % 7000 < 20) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ahead.Done();
    ++got;
  }
  reader.join();
  EXPECT_EQ(got, kEvents);
}

// With nothing decoded, the reader stops once the ring is full: what is
// queued never passes the ring's size.
TEST(ReadAheadTest, ReaderWaitsWhenTheRingIsFull) {
  constexpr size_t kCapacity = 64 << 10, kEvent = 1000;
  constexpr size_t kEntry = 16 + 1008;  // header and padded bytes
  ReadAhead ahead(kCapacity, 16 << 10);
  std::atomic<size_t> pushed{0};
  std::vector<uint8_t> bytes(kEvent, 1);
  std::thread reader([&] {
    while (ahead.WaitToRead() && ahead.Push(ByteSpan(bytes.data(), bytes.size()))) ++pushed;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pushed < kCapacity / kEntry && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room to overrun, were it possible
  EXPECT_EQ(pushed.load(), kCapacity / kEntry);
  // One event handled is not enough to wake the reader (it waits for half
  // the ring); Stop ends its wait.
  ASSERT_TRUE(ahead.Next());
  ahead.Done();
  ahead.Stop();
  reader.join();
  EXPECT_FALSE(ahead.Next());
}

// A large event is alone in memory: the reader reads nothing more until it
// has been handled.
TEST(ReadAheadTest, NothingIsReadWhileALargeEventIsHandled) {
  ReadAhead ahead(64 << 10, 16 << 10);
  std::vector<uint8_t> big = EventBytes(1, 100000);
  std::atomic<bool> handled{false};
  std::atomic<bool> read_next_after_handled{false};
  std::thread reader([&] {
    ReadAhead::Buffer own = OwnedCopy(big);
    const ByteSpan span(own.get(), big.size());
    ASSERT_TRUE(ahead.PushOwned(std::move(own), span));
    ASSERT_TRUE(ahead.WaitToRead());
    read_next_after_handled = handled.load();
    ahead.Finish();
  });
  auto ev = ahead.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->size(), big.size());
  ahead.ReleaseCurrent();  // freed early; Done still gives the room back
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  handled = true;
  ahead.Done();
  EXPECT_FALSE(ahead.Next());
  reader.join();
  EXPECT_TRUE(read_next_after_handled);
}

// Stop ends a decoder waiting for an event and a reader waiting for room,
// and every later call returns at once.
TEST(ReadAheadTest, StopEndsBothSidesWaits) {
  {
    ReadAhead ahead(4096, 1024);
    std::thread decoder([&] { EXPECT_FALSE(ahead.Next()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ahead.Stop();
    decoder.join();
  }
  {
    ReadAhead ahead(4096, 1024);
    std::vector<uint8_t> bytes(1000, 2);
    std::thread reader([&] {
      while (ahead.Push(ByteSpan(bytes.data(), bytes.size()))) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ahead.Stop();
    reader.join();
    EXPECT_FALSE(ahead.WaitToRead());
    EXPECT_FALSE(ahead.Push(ByteSpan(bytes.data(), bytes.size())));
  }
}

}  // namespace
}  // namespace binlog
