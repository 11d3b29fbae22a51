// The service's metrics, with the label children the hot paths need looked
// up once. How they are kept and exposed is metrics.cpp's business: callers
// see only what is counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace status {

class Metrics;
class PipelineCounters;

// A duration in seconds, as the send and enrichment histograms take it.
using Seconds = std::chrono::duration<double>;

// The sent and failed counters of one site index: a handle, cheap to copy,
// valid for the life of the Metrics it came from. Counting is a few atomic
// operations and safe from any thread.
class IndexCounters {
 public:
  // Counts one record the site service accepted.
  void Sent() const;
  // Counts one record given up after the last send attempt.
  void Failed() const;
  // Counts one record dead-lettered.
  void Dead() const;

 private:
  friend class Metrics;
  struct Series;  // the index's label children
  explicit IndexCounters(const Series* s) : s_(s) {}
  const Series* s_;
};

// Every metric of replicate. Label look-ups (CountRows, Index, SetPosition
// with a new file) may lock and allocate; the rest is a few atomic operations
// and safe from any thread.
class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Adds `n` rows of `table` ("schema.table") and `action`, looking the
  // series up by its labels; PipelineCounters caches that look-up.
  void CountRows(std::string_view table, std::string_view action, uint64_t n);
  // The sent and failed counters of site index `index`, created on first use.
  IndexCounters Index(std::string_view index);
  // The binlog position gauge: one series, labelled with the current file.
  // REQUIRES: always called from the same thread (the stream's).
  void SetPosition(std::string_view file, uint64_t offset);

  // Whether the binlog stream is attached.
  void SetUp(bool up);
  // Counts one binlog event (heartbeats are not events).
  void CountEvent();
  // Counts one attach of the binlog stream after losing it.
  void CountReconnect();
  // Counts one change of the primary behind the address that the stream
  // followed (by GTID).
  void CountPrimaryChange();
  // The changes counted so far.
  double PrimaryChanges() const;
  // `seconds` is the age of the last binlog event handled; 0 when the
  // primary has nothing newer.
  void SetSecondsBehind(double seconds);
  // The last value given to SetSecondsBehind (0 before any).
  double SecondsBehind() const;
  // `n` records now wait in the spool.
  void SetSpooled(size_t n);
  // The spool's oldest record first failed at Unix milliseconds `ms` (0:
  // none), and `n` records wait in the dead letters.
  void SetSpoolDetail(int64_t oldest_ms, size_t dead);
  double Spooled() const;
  int64_t SpoolOldestMs() const;
  double DeadNow() const;
  // The verdict of /healthz: 1 healthy, 0 not.
  void SetHealthy(bool healthy);
  // How long until the checkpoint's binlog may be purged by the server's
  // expiry, in seconds (+Inf: never; a negative value: overdue).
  void SetPurgeHeadroom(double seconds);
  // One record's send took `d`, its retries included.
  void ObserveSend(Seconds d);
  // One record's enrichment from the forum database took `d`.
  void ObserveEnrich(Seconds d);
  // The site service answered a heartbeat at Unix time `unix_seconds`.
  void HeartbeatAnswered(double unix_seconds);
  // A resync handled `n` more rows of `table` ("schema.table").
  void CountResyncRows(std::string_view table, uint64_t n);
  // `n` rows of `table` are left to the resync running now.
  void SetResyncRemaining(std::string_view table, uint64_t n);
  // Whether a resync is running.
  void SetResyncRunning(bool running);

  // Totals over every index, for the status page.
  double SentTotal() const;
  double FailedTotal() const;

  // Every metric in the Prometheus text exposition format (0.0.4).
  std::string Text() const;

 private:
  friend class PipelineCounters;
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

// The row and index counters one thread uses, cached so that counting a row
// event or a record costs no look-up beyond a hash of the table name and no
// allocation once the table has been seen. CountRows is not thread-safe (one
// thread per object); Index is. `m` must outlive it.
class PipelineCounters {
 public:
  explicit PipelineCounters(Metrics& m);
  ~PipelineCounters();
  PipelineCounters(const PipelineCounters&) = delete;
  PipelineCounters& operator=(const PipelineCounters&) = delete;

  // Adds `n` rows of `table` and `action` ("insert", "update", "delete").
  void CountRows(std::string_view table, std::string_view action, uint64_t n);
  // The counters of site index `index`; thread-safe (records in flight
  // count from several threads).
  IndexCounters Index(std::string_view index);

  Metrics& metrics() { return m_; }

 private:
  struct Impl;
  Metrics& m_;
  const std::unique_ptr<Impl> impl_;
};

}  // namespace status
