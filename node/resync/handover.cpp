#include "node/resync/handover.h"

#include <algorithm>

namespace resync {

namespace {

constexpr std::chrono::milliseconds kPoke{20};

}  // namespace

void Handover::Open(std::string prefix) {
  util::MutexLock lock(&mu_);
  prefix_ = std::move(prefix);
  notes_.clear();
  overflow_ = false;
  server_changed_ = false;
  // Before the window's low end is read: every record the stream hands on
  // from a change after it is noted.
  noting_.store(true, std::memory_order_seq_cst);
}

void Handover::Close() {
  util::MutexLock lock(&mu_);
  noting_.store(false, std::memory_order_relaxed);
  offered_.store(false, std::memory_order_relaxed);
  notes_.clear();
  chunk_.reset();
}

void Handover::Touched(std::string_view document) {
  if (!noting_.load(std::memory_order_acquire)) return;
  util::MutexLock lock(&mu_);
  if (!noting_.load(std::memory_order_relaxed) || !document.starts_with(prefix_)) return;
  if (notes_.size() >= max_notes_) {
    overflow_ = true;
    return;
  }
  notes_.emplace(document);
}

void Handover::ServerChanged() {
  util::MutexLock lock(&mu_);
  if (noting_.load(std::memory_order_relaxed) || chunk_) server_changed_ = true;
}

void Handover::Offer(Chunk chunk, binlog::BinlogPosition high) {
  util::MutexLock lock(&mu_);
  chunk_ = std::move(chunk);
  high_ = std::move(high);
  handed_.reset();
  offered_.store(true, std::memory_order_release);
}

void Handover::Between(const binlog::BinlogPosition& pos) {
  if (!offered_.load(std::memory_order_acquire)) return;
  util::MutexLock lock(&mu_);
  // After a failover `high` is the old server's: no position of the new
  // one says whether the stream passed it.
  if (!chunk_ || (!server_changed_ && binlog::ComparePositions(pos, high_) < 0)) return;
  noting_.store(false, std::memory_order_relaxed);
  offered_.store(false, std::memory_order_relaxed);
  Handed h;
  if (overflow_ || server_changed_) {
    h.redo = true;
  } else {
    // One version for the chunk (its records are different documents),
    // above every record the stream stamped so far.
    const int64_t version = versions_.Next();
    Chunk& c = *chunk_;
    std::vector<pipeline::BackgroundRecord> records;
    records.reserve(c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      if (notes_.contains(c.documents[i])) {
        ++h.dropped;
        continue;
      }
      records.push_back({std::move(c.records[i]), std::move(c.documents[i]), i < c.completed});
    }
    h.sent = records.size();
    h.chunk = ++emitted_;
    Delivering& d = delivering_.emplace_back(h.chunk, records.size());
    rows_.SubmitBackground(std::move(records), c.table, version, pos, sender_,
                           [this, &d](bool ok) { Done(d, ok); });
  }
  notes_.clear();
  overflow_ = false;
  server_changed_ = false;
  chunk_.reset();
  handed_ = h;
  changed_.SignalAll();
}

void Handover::Done(Delivering& chunk, bool ok) {
  if (!ok) chunk.failed = true;
  // WaitDone waits for the last one: a lock and a wake-up per record would
  // cost more than the record. The last one counts under the lock, so that
  // WaitDone (and whoever owns this handover) cannot see the chunk done
  // before this call is through with the lock and the wake-up.
  for (size_t left = chunk.left.load(); left > 1;) {
    if (chunk.left.compare_exchange_weak(left, left - 1)) return;
  }
  util::MutexLock lock(&mu_);
  chunk.left.fetch_sub(1);
  if (chunk.forgotten) {
    const uint64_t id = chunk.chunk;
    delivering_.remove_if([id](const Delivering& d) { return d.chunk == id; });
  }
  changed_.SignalAll();
}

std::optional<Handed> Handover::WaitEmitted(const std::stop_token& stop) {
  for (;;) {
    {
      util::MutexLock lock(&mu_);
      if (handed_) return std::exchange(handed_, std::nullopt);
    }
    // Not under mu_: the stream's turn comes first.
    (void)rows_.Between();
    util::MutexLock lock(&mu_);
    if (handed_) return std::exchange(handed_, std::nullopt);
    if (!changed_.WaitFor(mu_, stop, kPoke)) return std::nullopt;
  }
}

bool Handover::WaitDone(uint64_t chunk, const std::stop_token& stop) {
  util::MutexLock lock(&mu_);
  for (;;) {
    auto it = std::find_if(delivering_.begin(), delivering_.end(), [&](const Delivering& d) { return d.chunk == chunk; });
    if (it == delivering_.end()) return true;
    if (it->left == 0) {
      const bool ok = !it->failed;
      delivering_.erase(it);
      return ok;
    }
    if (!changed_.Wait(mu_, stop)) return false;
  }
}

void Handover::Forget(uint64_t chunk) {
  util::MutexLock lock(&mu_);
  auto it = std::find_if(delivering_.begin(), delivering_.end(), [&](const Delivering& d) { return d.chunk == chunk; });
  if (it == delivering_.end()) return;
  // The last record counts down under mu_: a count above 0 here is still
  // to reach 0 there, where the entry is then erased.
  if (it->left == 0) {
    delivering_.erase(it);
  } else {
    it->forgotten = true;
  }
}

size_t Handover::Held() {
  util::MutexLock lock(&mu_);
  return delivering_.size();
}

bool Handover::WaitDone(const std::stop_token& stop) {
  bool ok = true;
  for (;;) {
    uint64_t chunk = 0;
    {
      util::MutexLock lock(&mu_);
      if (delivering_.empty()) return ok;
      chunk = delivering_.front().chunk;
    }
    if (!WaitDone(chunk, stop)) {
      if (stop.stop_requested()) return false;
      ok = false;
    }
  }
}

}  // namespace resync
