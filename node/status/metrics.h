// The service's metrics in a Prometheus registry, with the label children the
// hot paths need looked up once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "lib/util/thread_annotations.h"

namespace status {

// The counters of one site index.
struct IndexCounters {
  prometheus::Counter* sent = nullptr;
  prometheus::Counter* failed = nullptr;
};

// Every metric of replicate. Label look-ups (Rows, Index, SetPosition with a
// new file) may lock and allocate; the returned references stay valid
// for the registry's life, so callers keep them. Updating a metric is a few
// atomic operations and safe from any thread.
class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The counter of rows of `table` ("schema.table") and `action`.
  prometheus::Counter& Rows(std::string_view table, std::string_view action);
  // The sent and failed counters of site index `index`.
  IndexCounters Index(std::string_view index);
  // The binlog position gauge: one series, labelled with the current file.
  // REQUIRES: always called from the same thread (the stream's).
  void SetPosition(std::string_view file, uint64_t offset);

  // The whole registry in the Prometheus text exposition format (0.0.4).
  std::string Text() const;

  prometheus::Gauge& up() { return *up_; }
  prometheus::Counter& binlog_events() { return *binlog_events_; }
  prometheus::Gauge& records_spooled() { return *spooled_; }
  prometheus::Histogram& send_duration() { return *send_duration_; }
  prometheus::Histogram& enrich_duration() { return *enrich_duration_; }
  prometheus::Counter& reconnects() { return *reconnects_; }
  prometheus::Gauge& seconds_behind() { return *behind_; }
  prometheus::Gauge& heartbeat_success() { return *heartbeat_; }

  // Totals over every index, for the status page.
  double SentTotal() const;
  double FailedTotal() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* rows_family_;
  prometheus::Family<prometheus::Counter>* sent_family_;
  prometheus::Family<prometheus::Counter>* failed_family_;
  prometheus::Family<prometheus::Gauge>* position_family_;
  prometheus::Gauge* up_;
  prometheus::Counter* binlog_events_;
  prometheus::Gauge* spooled_;
  prometheus::Histogram* send_duration_;
  prometheus::Histogram* enrich_duration_;
  prometheus::Counter* reconnects_;
  prometheus::Gauge* behind_;
  prometheus::Gauge* heartbeat_;

  mutable util::Mutex mu_;
  std::vector<std::pair<std::string, IndexCounters>> indexes_ GUARDED_BY(mu_);
  // The stream thread's alone (SetPosition).
  std::string position_file_;
  prometheus::Gauge* position_ = nullptr;
};

// The row and index counters one thread uses, cached so that counting a row
// event or a record costs no look-up beyond a hash of the table name and no
// allocation once the table has been seen. Not thread-safe: one per thread.
class PipelineCounters {
 public:
  explicit PipelineCounters(Metrics& m) : m_(m) {}

  // Adds `n` rows of `table` and `action` ("insert", "update", "delete").
  void CountRows(std::string_view table, std::string_view action, uint64_t n);
  // The counters of site index `index`; thread-safe (records in flight
  // count from several threads), the reference stays valid.
  IndexCounters& Index(std::string_view index);

  Metrics& metrics() { return m_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Metrics& m_;
  // Per table: the counters of insert, update and delete.
  std::unordered_map<std::string, std::array<prometheus::Counter*, 3>, Hash, std::equal_to<>> rows_;
  util::Mutex index_mu_;
  // A deque: references handed out survive new entries.
  std::deque<std::pair<std::string, IndexCounters>> indexes_ GUARDED_BY(index_mu_);
};

}  // namespace status
