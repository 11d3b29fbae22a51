/*
 * Turns what the binlog stream, the record sends and the spool report into a health verdict and a
 * snapshot for the page. The callbacks keep flags and numbers in atomics and texts under mu_;
 * Check and View read both, from other threads if need be. Flags such as any_lacking_ and send_ok_
 * let Check find a healthy state without the lock, which it takes only to quote a text.
 * stream_file_ and times_file_ have no guard and belong to the stream's thread alone.
 */
#include "node/status/state.h"

#include <algorithm>

namespace status {

// Activity counts from the start, not from the steady clock's epoch (the
// boot): "idle for" never reads the machine's uptime.
StreamState::StreamState(Metrics& m, std::chrono::milliseconds heartbeat_period)
    : m_(m), heartbeat_period_(heartbeat_period), last_activity_ns_(SteadyNs()) {}

int64_t StreamState::SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void StreamState::OnAttached(const binlog::BinlogPosition& from) {
  Touch();
  stream_file_ = from.file;
  {
    util::MutexLock lock(&mu_);
    file_ = from.file;
  }
  offset_.store(from.offset, std::memory_order_relaxed);
  attached_.store(true, std::memory_order_release);
  // exchange returns the old value: false on the first attach, which is no reconnect, and true on
  // each later one.
  if (ever_attached_.exchange(true)) m_.CountReconnect();
  m_.SetUp(true);
  // Runs last and with mu_ released, so the listener sees the attached state and may call Check or
  // View without a deadlock.
  if (on_attached_) on_attached_();
}

void StreamState::OnDetached(std::string_view reason) {
  {
    // The reason is stored before the release store below, so a Check that reads attached_ as
    // false from it finds this reason or a later one.
    util::MutexLock lock(&mu_);
    detach_reason_.assign(reason);
  }
  attached_.store(false, std::memory_order_release);
  m_.SetUp(false);
}

void StreamState::OnEvent(uint32_t timestamp, const binlog::BinlogPosition& pos) {
  Touch();
  m_.CountEvent();
  if (timestamp != 0) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // A primary whose clock runs 3 s ahead of this one would give -3, which is raised to 0.
    m_.SetSecondsBehind(static_cast<double>(std::max<int64_t>(0, int64_t(now) - int64_t(timestamp))));
    // Only the first timed event of a file adds an entry; the 17th file pushes out the oldest.
    if (times_file_ != pos.file) {
      times_file_ = pos.file;
      util::MutexLock lock(&mu_);
      file_times_.push_back({pos.file, timestamp});
      if (file_times_.size() > 16) file_times_.pop_front();
    }
    newest_last_ts_.store(timestamp, std::memory_order_relaxed);
  }
  offset_.store(pos.offset, std::memory_order_relaxed);
  // The file changes on rotation only.
  if (stream_file_ != pos.file) {
    stream_file_ = pos.file;
    util::MutexLock lock(&mu_);
    file_ = pos.file;
  }
  m_.SetPosition(pos.file, pos.offset);
}

void StreamState::OnHeartbeat() {
  Touch();
  m_.SetSecondsBehind(0);
}

void StreamState::OnServer(const binlog::ServerIdentity& server, bool changed, const binlog::GtidPosition& gtid) {
  (void)gtid;
  if (changed) m_.CountPrimaryChange();
  util::MutexLock lock(&mu_);
  primary_ = binlog::Describe(server);
}

void StreamState::SendFailed(std::string_view error) {
  {
    util::MutexLock lock(&mu_);
    send_error_.assign(error);
  }
  send_ok_.store(false, std::memory_order_relaxed);
}

void StreamState::HeartbeatAnswered() {
  const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  m_.HeartbeatAnswered(now.count());
}

void StreamState::RowImagesLack(std::string_view table, bool lacking) {
  util::MutexLock lock(&mu_);
  if (lacking) {
    lacking_.emplace(table);
  } else if (auto it = lacking_.find(table); it != lacking_.end()) {
    lacking_.erase(it);
  }
  // Recomputed under the lock, so that flag and set stay in step when two threads report tables at
  // once.
  any_lacking_.store(!lacking_.empty(), std::memory_order_relaxed);
}

void StreamState::SpoolStalled(std::string_view error) {
  util::MutexLock lock(&mu_);
  stalled_.assign(error);
  any_stalled_.store(!error.empty(), std::memory_order_relaxed);
}

Health StreamState::Check() const {
  if (!attached_.load(std::memory_order_acquire)) {
    util::MutexLock lock(&mu_);
    return {false, "binlog stream not attached: " + detach_reason_};
  }
  const int64_t idle_ns = SteadyNs() - last_activity_ns_.load(std::memory_order_relaxed);
  // With a 10 s period, 20 s of silence still pass and 25 s fail.
  if (idle_ns > 2 * std::chrono::duration_cast<std::chrono::nanoseconds>(heartbeat_period_).count()) {
    return {false, "no event or heartbeat for " + std::to_string(idle_ns / 1'000'000'000) + " s"};
  }
  if (any_lacking_.load(std::memory_order_relaxed)) {
    util::MutexLock lock(&mu_);
    // The set may have emptied between the flag and the lock; then the later checks still get
    // their turn.
    if (!lacking_.empty()) {
      std::string tables;
      for (const std::string& t : lacking_) tables += (tables.empty() ? "" : ", ") + t;
      // Only the server's setting mends this; failing sends may still
      // call for a restart.
      return {false, "row images lack columns of " + tables + ": set binlog_row_image=FULL",
              !send_ok_.load(std::memory_order_relaxed)};
    }
  }
  if (any_stalled_.load(std::memory_order_relaxed)) {
    util::MutexLock lock(&mu_);
    return {false, "spool not draining: every record fails: " + stalled_};
  }
  if (!send_ok_.load(std::memory_order_relaxed)) {
    util::MutexLock lock(&mu_);
    return {false, "last send failed: " + send_error_};
  }
  return {true, "ok"};
}

StreamView StreamState::View() const {
  StreamView v;
  v.attached = attached_.load(std::memory_order_acquire);
  v.offset = offset_.load(std::memory_order_relaxed);
  v.seconds_behind = m_.SecondsBehind();
  v.sent = m_.SentTotal();
  v.failed = m_.FailedTotal();
  v.spooled = m_.Spooled();
  v.spool_oldest_ms = m_.SpoolOldestMs();
  v.dead = m_.DeadNow();
  v.primary_changes = m_.PrimaryChanges();
  util::MutexLock lock(&mu_);
  v.file = file_;
  v.primary = primary_;
  if (!send_ok_.load(std::memory_order_relaxed)) v.last_error = send_error_;
  return v;
}

std::optional<int64_t> StreamState::ClosedNotBefore(std::string_view file) const {
  util::MutexLock lock(&mu_);
  for (size_t i = 0; i < file_times_.size(); ++i) {
    if (file_times_[i].file != file) continue;
    // With files first seen at 100 and 160 the answer for the older is 160; the newer has no
    // successor, so the time of the last event read stands in.
    if (i + 1 < file_times_.size()) return file_times_[i + 1].first;
    return newest_last_ts_.load(std::memory_order_relaxed);
  }
  return std::nullopt;
}

}  // namespace status
