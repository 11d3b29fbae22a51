// The service's health as the binlog stream, the record sends and the site
// heartbeats report it, and the hooks the row pipeline counts through.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/binlog/handler.h"
#include "lib/util/thread_annotations.h"
#include "node/binlog/observer.h"
#include "node/status/metrics.h"

namespace status {

// The verdict of /healthz and the watchdog.
struct Health {
  bool ok = false;
  std::string reason;  // why not; "ok" when ok
  // Whether a restart may mend it: false where a restarted service would
  // meet the same condition (the server's row images), so the watchdog
  // keeps quiet about it.
  bool restart_helps = true;
};

// What the status page shows of the stream.
struct StreamView {
  bool attached = false;
  std::string file;
  uint64_t offset = 0;
  double seconds_behind = 0;
  double sent = 0;
  double failed = 0;
  std::string last_error;  // the last failed send's error; empty when none
  std::string primary;     // the server behind the address at the last attach ("server_id 2 (mariadb)"); empty before
  double primary_changes = 0;  // times the stream followed another primary
  double spooled = 0;           // records in the spool
  int64_t spool_oldest_ms = 0;  // Unix ms the oldest first failed (0: none)
  double dead = 0;              // records in the dead letters
};

// Follows the binlog stream (as its observer), record sends and site
// heartbeats, keeping the metrics and the health verdict. Thread-safe; the
// metrics must outlive it.
class StreamState final : public binlog::StreamObserver {
 public:
  // `heartbeat_period` is what the binlog client asks of the primary: with
  // no event or heartbeat for twice as long the stream counts as stalled.
  StreamState(Metrics& m, std::chrono::milliseconds heartbeat_period);

  // `on_attached` runs (on the stream's thread) on every attach. Call before the stream starts.
  void SetAttachListener(std::function<void()> on_attached) { on_attached_ = std::move(on_attached); }

  void OnAttached(const binlog::BinlogPosition& from) override;
  void OnDetached(std::string_view reason) override;
  void OnEvent(uint32_t timestamp, const binlog::BinlogPosition& pos) override;
  void OnHeartbeat() override;
  // Keeps the primary's description for the page; a change is counted.
  void OnServer(const binlog::ServerIdentity& server, bool changed, const binlog::GtidPosition& gtid) override;

  // The outcome of the last record send.
  void SendSucceeded() { send_ok_.store(true, std::memory_order_relaxed); }
  void SendFailed(std::string_view error);
  // The site service answered a heartbeat now.
  void HeartbeatAnswered();
  // Row events of `table` come with images that lack columns the layout
  // reads (their changes are not sent), or no longer do.
  void RowImagesLack(std::string_view table, bool lacking);
  // Every spooled record fails, the last with `error` (empty: no longer).
  void SpoolStalled(std::string_view error);

  // Healthy: the stream is attached, had an event or heartbeat within twice
  // the heartbeat period, no table's row images lack columns the layout
  // reads, and the last send (if any) succeeded. Otherwise the first reason
  // that fails, e.g. "binlog stream not attached: ...", "no event or
  // heartbeat for 25 s", "row images lack columns of forum.pre_forum_post:
  // set binlog_row_image=FULL", "spool not draining: every record fails:
  // ...", "last send failed: ...".
  Health Check() const;

  StreamView View() const;

  // A lower bound of the Unix time binlog `file` was closed, from the
  // events the stream read: the first event's time of the file after it,
  // else the last event's time in it; nullopt when the stream read nothing
  // of it (of the last files only).
  std::optional<int64_t> ClosedNotBefore(std::string_view file) const;

 private:
  static int64_t SteadyNs();
  void Touch() { last_activity_ns_.store(SteadyNs(), std::memory_order_relaxed); }

  Metrics& m_;
  const std::chrono::milliseconds heartbeat_period_;
  std::function<void()> on_attached_;
  std::atomic<bool> attached_{false};
  std::atomic<bool> ever_attached_{false};
  std::atomic<int64_t> last_activity_ns_{0};
  std::atomic<bool> send_ok_{true};
  std::atomic<uint64_t> offset_{0};
  mutable util::Mutex mu_;
  std::string detach_reason_ GUARDED_BY(mu_) = "not started";
  std::string send_error_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> lacking_ GUARDED_BY(mu_);  // tables whose row images lack columns
  std::atomic<bool> any_lacking_{false};                         // !lacking_.empty()
  std::string stalled_ GUARDED_BY(mu_);  // the spool's systemic failure, if any
  std::atomic<bool> any_stalled_{false};  // !stalled_.empty()
  std::string file_ GUARDED_BY(mu_);
  std::string primary_ GUARDED_BY(mu_);
  // The stream thread's own copy of file_, so that it sees a rotation
  // without taking the lock on every event.
  std::string stream_file_;
  // The last binlog files the stream read events of, with their first
  // events' times (the newest's last event's in newest_last_ts_: an older
  // file's last is bounded by the next one's first).
  struct FileTimes {
    std::string file;
    int64_t first = 0;
  };
  std::deque<FileTimes> file_times_ GUARDED_BY(mu_);
  std::string times_file_;  // the stream thread's: the newest in file_times_
  std::atomic<int64_t> newest_last_ts_{0};
};

// The row pipeline's counting, with its label children cached. Rows comes
// from the stream's thread only, the rest from any thread. Metrics and
// state must outlive it.
class PipelineProbe final : public pipeline::Observer {
 public:
  PipelineProbe(Metrics& m, StreamState& state) : counters_(m), m_(m), state_(state) {}

  void Rows(std::string_view table, std::string_view action, uint64_t n) override {
    counters_.CountRows(table, action, n);
  }
  void Enriched(Duration d) override { m_.ObserveEnrich(d); }
  void Sent(std::string_view index, Duration d) override {
    counters_.Index(index).Sent();
    m_.ObserveSend(d);
    state_.SendSucceeded();
  }
  void Failed(std::string_view index, Duration d, std::string_view error) override {
    counters_.Index(index).Failed();
    m_.ObserveSend(d);
    state_.SendFailed(error);
  }
  void Spooled(size_t n) override { m_.SetSpooled(n); }
  void DrainFailed(std::string_view index, Duration d, std::string_view) override {
    counters_.Index(index).Failed();
    m_.ObserveSend(d);
  }
  void SpoolDetail(int64_t oldest_ms, size_t dead) override { m_.SetSpoolDetail(oldest_ms, dead); }
  void DeadLettered(std::string_view index) override { counters_.Index(index).Dead(); }
  void SpoolStalled(std::string_view error) override { state_.SpoolStalled(error); }
  void RowImagesLack(std::string_view table, bool lacking) override { state_.RowImagesLack(table, lacking); }

 private:
  PipelineCounters counters_;
  Metrics& m_;
  StreamState& state_;
};

}  // namespace status
