#include "node/status/metrics.h"

#include <prometheus/text_serializer.h>

namespace status {
namespace {

// Send and enrichment times: from a local sitestub's milliseconds to a
// struggling service's retries.
const prometheus::Histogram::BucketBoundaries kSeconds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                       0.25,  0.5,    1,     2.5,  5,     10,  30};

int ActionSlot(std::string_view action) {
  if (action == "insert") return 0;
  if (action == "update") return 1;
  return 2;
}

}  // namespace

Metrics::Metrics() : registry_(std::make_shared<prometheus::Registry>()) {
  auto& r = *registry_;
  up_ = &prometheus::BuildGauge().Name("forumsync_up").Help("1 while the binlog stream is attached").Register(r).Add({});
  binlog_events_ = &prometheus::BuildCounter()
                        .Name("forumsync_binlog_events_total")
                        .Help("Binlog events received, heartbeats not counted")
                        .Register(r)
                        .Add({});
  rows_family_ = &prometheus::BuildCounter()
                      .Name("forumsync_rows_total")
                      .Help("Rows of watched tables in row events, by table and action")
                      .Register(r);
  sent_family_ = &prometheus::BuildCounter()
                      .Name("forumsync_records_sent_total")
                      .Help("Records the site service accepted, by index")
                      .Register(r);
  failed_family_ = &prometheus::BuildCounter()
                        .Name("forumsync_records_failed_total")
                        .Help("Records given up after the last send attempt, by index")
                        .Register(r);
  spooled_ = &prometheus::BuildGauge()
                  .Name("forumsync_records_spooled")
                  .Help("Records waiting in the spool")
                  .Register(r)
                  .Add({});
  send_duration_ = &prometheus::BuildHistogram()
                        .Name("forumsync_send_duration_seconds")
                        .Help("Time to send one record, retries included")
                        .Register(r)
                        .Add({}, kSeconds);
  enrich_duration_ = &prometheus::BuildHistogram()
                          .Name("forumsync_enrich_duration_seconds")
                          .Help("Time to enrich one record from the forum database")
                          .Register(r)
                          .Add({}, kSeconds);
  reconnects_ = &prometheus::BuildCounter()
                     .Name("forumsync_reconnects_total")
                     .Help("Times the binlog stream was attached again after losing it")
                     .Register(r)
                     .Add({});
  behind_ = &prometheus::BuildGauge()
                 .Name("forumsync_seconds_behind_source")
                 .Help("Age of the last binlog event handled; 0 once the primary has nothing newer")
                 .Register(r)
                 .Add({});
  position_family_ = &prometheus::BuildGauge()
                          .Name("forumsync_binlog_position")
                          .Help("Offset in the binlog file after the last event handled")
                          .Register(r);
  heartbeat_ = &prometheus::BuildGauge()
                    .Name("forumsync_last_heartbeat_success_timestamp_seconds")
                    .Help("Unix time of the last heartbeat the site service answered")
                    .Register(r)
                    .Add({});
}

prometheus::Counter& Metrics::Rows(std::string_view table, std::string_view action) {
  // No lock of ours: the family locks itself.
  return rows_family_->Add({{"table", std::string(table)}, {"action", std::string(action)}});
}

IndexCounters Metrics::Index(std::string_view index) {
  util::MutexLock lock(&mu_);
  for (auto& [name, c] : indexes_) {
    if (name == index) return c;
  }
  const prometheus::Labels labels{{"index", std::string(index)}};
  IndexCounters c{&sent_family_->Add(labels), &failed_family_->Add(labels)};
  indexes_.emplace_back(std::string(index), c);
  return c;
}

void Metrics::SetPosition(std::string_view file, uint64_t offset) {
  if (position_ == nullptr || file != position_file_) {
    // Only the current file is of interest: the old series goes.
    if (position_ != nullptr) position_family_->Remove(position_);
    position_file_.assign(file);
    position_ = &position_family_->Add({{"file", position_file_}});
  }
  position_->Set(static_cast<double>(offset));
}

std::string Metrics::Text() const {
  // Each family locks itself while collected.
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

double Metrics::SentTotal() const {
  util::MutexLock lock(&mu_);
  double sum = 0;
  for (const auto& [name, c] : indexes_) sum += c.sent->Value();
  return sum;
}

double Metrics::FailedTotal() const {
  util::MutexLock lock(&mu_);
  double sum = 0;
  for (const auto& [name, c] : indexes_) sum += c.failed->Value();
  return sum;
}

void PipelineCounters::CountRows(std::string_view table, std::string_view action, uint64_t n) {
  auto it = rows_.find(table);
  if (it == rows_.end()) it = rows_.emplace(std::string(table), std::array<prometheus::Counter*, 3>{}).first;
  prometheus::Counter*& c = it->second[ActionSlot(action)];
  if (c == nullptr) c = &m_.Rows(table, action);
  c->Increment(static_cast<double>(n));
}

IndexCounters& PipelineCounters::Index(std::string_view index) {
  util::MutexLock lock(&index_mu_);
  for (auto& [name, c] : indexes_) {
    if (name == index) return c;
  }
  return indexes_.emplace_back(std::string(index), m_.Index(index)).second;
}

}  // namespace status
