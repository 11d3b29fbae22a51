/*
 * Keeps the service's Prometheus series and turns counting calls into updates of them.
 * Metrics::Impl registers the families in its constructor and holds raw pointers to children owned
 * by its registry; those with labels are added on first use, the others at once. Index hands out
 * handles into a mutex-guarded deque, and PipelineCounters puts a cache in front of the row and
 * index look-ups. Text serialises the registry for a scrape, while the getters read the current
 * values back for other parts of the service.
 */
#include "node/status/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/util/thread_annotations.h"

namespace status {
namespace {

// Send and enrichment times: from a local sitestub's milliseconds to a
// struggling service's retries.
const prometheus::Histogram::BucketBoundaries kSeconds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                       0.25,  0.5,    1,     2.5,  5,     10,  30};

// Gives the action's place in the three-counter array of PipelineCounters. Whatever is neither
// "insert" nor "update" lands in slot 2, so a fourth action name would share the counter of
// whichever name filled that slot first.
int ActionSlot(std::string_view action) {
  if (action == "insert") return 0;
  if (action == "update") return 1;
  return 2;
}

}  // namespace

// The counters belong to the families in the registry. Handles point at a copy of this struct kept
// in Impl::indexes_, not at the counters themselves.
struct IndexCounters::Series {
  prometheus::Counter* sent;
  prometheus::Counter* failed;
  prometheus::Counter* dead;
};

// The registry and the children every update goes to, looked up once.
struct Metrics::Impl {
  Impl();
  // The row counter of `table` and `action`. No lock of ours: the family locks itself.
  prometheus::Counter& Rows(std::string_view table, std::string_view action) {
    // Add returns the existing child when the labels are already known, so repeated calls reach
    // the same counter.
    return rows_family_->Add({{"table", std::string(table)}, {"action", std::string(action)}});
  }

  // The constructor's registration order is the exposition's order: keep it.
  prometheus::Registry registry_;
  // Labelled families are kept as pointers so that children can be added later; registry_ owns
  // them.
  prometheus::Family<prometheus::Counter>* rows_family_;
  prometheus::Family<prometheus::Counter>* sent_family_;
  prometheus::Family<prometheus::Counter>* failed_family_;
  prometheus::Family<prometheus::Counter>* dead_family_;
  prometheus::Family<prometheus::Gauge>* position_family_;
  prometheus::Gauge* up_;
  prometheus::Counter* binlog_events_;
  prometheus::Gauge* spooled_;
  prometheus::Histogram* send_duration_;
  prometheus::Histogram* enrich_duration_;
  prometheus::Counter* reconnects_;
  prometheus::Counter* primary_changes_;
  prometheus::Gauge* behind_;
  prometheus::Gauge* heartbeat_;
  prometheus::Gauge* dead_now_;
  prometheus::Gauge* healthy_;
  prometheus::Gauge* spool_oldest_;
  prometheus::Gauge* purge_headroom_ = nullptr;  // added once known
  prometheus::Family<prometheus::Gauge>* purge_family_;
  // The same time as spool_oldest_, kept in whole milliseconds so that SpoolOldestMs returns the
  // exact integer instead of scaling a double back.
  std::atomic<int64_t> spool_oldest_ms_{0};
  prometheus::Family<prometheus::Counter>* resync_rows_family_;
  prometheus::Family<prometheus::Gauge>* resync_remaining_family_;
  prometheus::Gauge* resync_running_;

  // Also held by SetPurgeHeadroom while it creates its gauge.
  mutable util::Mutex mu_;
  // A deque: the handles given out point into it and survive new entries.
  std::deque<std::pair<std::string, IndexCounters::Series>> indexes_ GUARDED_BY(mu_);
  // The stream thread's alone (SetPosition).
  std::string position_file_;
  // Null until the first SetPosition, then the child labelled with position_file_.
  prometheus::Gauge* position_ = nullptr;
};

// Add({}) creates the single child of a family without labels here, so its value starts at 0
// before anything is counted. Labelled families get no child yet.
Metrics::Impl::Impl() {
  auto& r = registry_;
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
  // Bucket bounds belong to the child in this library, which is why kSeconds goes to Add and not
  // to the builder.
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
  primary_changes_ = &prometheus::BuildCounter()
                          .Name("forumsync_primary_changes_total")
                          .Help("Times the stream followed another primary behind the same address, by GTID")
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
  dead_family_ = &prometheus::BuildCounter()
                      .Name("forumsync_records_dead_total")
                      .Help("Spooled records set aside as dead letters (the site refuses them for good), by index")
                      .Register(r);
  dead_now_ = &prometheus::BuildGauge()
                   .Name("forumsync_records_dead")
                   .Help("Records waiting in the dead letters for an operator")
                   .Register(r)
                   .Add({});
  spool_oldest_ = &prometheus::BuildGauge()
                       .Name("forumsync_spool_oldest_record_timestamp_seconds")
                       .Help("Unix time the oldest spooled record first failed; 0 when the spool is empty")
                       .Register(r)
                       .Add({});
  healthy_ = &prometheus::BuildGauge()
                  .Name("forumsync_healthy")
                  .Help("1 while /healthz answers 200, 0 while it answers 503 (updated every second)")
                  .Register(r)
                  .Add({});
  // Registering the family now fixes its place in the order, although its child comes later.
  purge_family_ = &prometheus::BuildGauge()
                       .Name("forumsync_checkpoint_purge_headroom_seconds")
                       .Help("Seconds until the server's binlog expiry may purge the checkpoint's binlog; +Inf "
                             "without expiry")
                       .Register(r);
  resync_rows_family_ = &prometheus::BuildCounter()
                             .Name("forumsync_resync_rows_total")
                             .Help("Rows a resync handled (sent, or left to a newer live change), by table")
                             .Register(r);
  resync_remaining_family_ = &prometheus::BuildGauge()
                                  .Name("forumsync_resync_remaining_rows")
                                  .Help("Rows left to the resync running now, by table")
                                  .Register(r);
  resync_running_ = &prometheus::BuildGauge()
                         .Name("forumsync_resync_running")
                         .Help("1 while a resync runs")
                         .Register(r)
                         .Add({});
}

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Metrics::~Metrics() = default;

// The Series behind s_ is filled before the handle exists and is not changed afterwards, so these
// three read it without taking mu_.
void IndexCounters::Sent() const { s_->sent->Increment(); }
void IndexCounters::Failed() const { s_->failed->Increment(); }
void IndexCounters::Dead() const { s_->dead->Increment(); }

// Counters hold doubles, so whole numbers stay exact up to 2^53.
void Metrics::CountRows(std::string_view table, std::string_view action, uint64_t n) {
  impl_->Rows(table, action).Increment(static_cast<double>(n));
}

// The lock covers both the search and the append. Two threads asking for a new index at the same
// time therefore end up with one entry, and the second finds what the first added.
IndexCounters Metrics::Index(std::string_view index) {
  Impl& d = *impl_;
  util::MutexLock lock(&d.mu_);
  for (const auto& [name, s] : d.indexes_) {
    if (name == index) return IndexCounters(&s);
  }
  const prometheus::Labels labels{{"index", std::string(index)}};
  // All three children are created together, so an index that has only sent records still exposes
  // failed and dead series at 0.
  const IndexCounters::Series s{&d.sent_family_->Add(labels), &d.failed_family_->Add(labels),
                                &d.dead_family_->Add(labels)};
  // The address taken here must stay good for the handle's life; emplace_back on a deque leaves
  // references to existing elements valid, which a growing vector would not.
  return IndexCounters(&d.indexes_.emplace_back(std::string(index), s).second);
}

void Metrics::SetPosition(std::string_view file, uint64_t offset) {
  Impl& d = *impl_;
  // The null test is needed beside the name test: position_file_ starts empty, so a first call
  // with an empty name would compare equal and reach Set with a null gauge.
  if (d.position_ == nullptr || file != d.position_file_) {
    // Only the current file is of interest: the old series goes.
    if (d.position_ != nullptr) d.position_family_->Remove(d.position_);
    // Remove has destroyed the old gauge, so position_ dangles until the next line replaces it.
    // Nothing may use it in between.
    d.position_file_.assign(file);
    d.position_ = &d.position_family_->Add({{"file", d.position_file_}});
  }
  d.position_->Set(static_cast<double>(offset));
}

void Metrics::SetUp(bool up) { impl_->up_->Set(up ? 1 : 0); }
void Metrics::CountEvent() { impl_->binlog_events_->Increment(); }
void Metrics::CountReconnect() { impl_->reconnects_->Increment(); }
void Metrics::CountPrimaryChange() { impl_->primary_changes_->Increment(); }
double Metrics::PrimaryChanges() const { return impl_->primary_changes_->Value(); }
void Metrics::SetSecondsBehind(double seconds) { impl_->behind_->Set(seconds); }
double Metrics::SecondsBehind() const { return impl_->behind_->Value(); }
void Metrics::SetSpooled(size_t n) { impl_->spooled_->Set(static_cast<double>(n)); }
// Stores the time in two forms: 1500 ms is kept as 1500 in the atomic and as 1.5 in the gauge. The
// stores are independent, so a concurrent reader may pair the new time with the previous dead
// count; relaxed order is enough because no other data hangs on the value.
void Metrics::SetSpoolDetail(int64_t oldest_ms, size_t dead) {
  impl_->spool_oldest_ms_.store(oldest_ms, std::memory_order_relaxed);
  impl_->spool_oldest_->Set(static_cast<double>(oldest_ms) / 1000);
  impl_->dead_now_->Set(static_cast<double>(dead));
}
double Metrics::Spooled() const { return impl_->spooled_->Value(); }
int64_t Metrics::SpoolOldestMs() const { return impl_->spool_oldest_ms_.load(std::memory_order_relaxed); }
double Metrics::DeadNow() const { return impl_->dead_now_->Value(); }
void Metrics::SetHealthy(bool healthy) { impl_->healthy_->Set(healthy ? 1 : 0); }
// The lock makes the first callers agree on one child. Once set the pointer does not change, and
// the gauge's Set is atomic by itself, so it runs after the lock is released.
void Metrics::SetPurgeHeadroom(double seconds) {
  Impl& d = *impl_;
  {
    util::MutexLock lock(&d.mu_);
    // No series until the first reading: "no value" rather than a made-up 0.
    if (d.purge_headroom_ == nullptr) d.purge_headroom_ = &d.purge_family_->Add({});
  }
  d.purge_headroom_->Set(seconds);
}
// Seconds counts in fractional seconds, the unit of kSeconds: a caller's 250 ms arrives as 0.25.
void Metrics::ObserveSend(Seconds d) { impl_->send_duration_->Observe(d.count()); }
void Metrics::ObserveEnrich(Seconds d) { impl_->enrich_duration_->Observe(d.count()); }
void Metrics::HeartbeatAnswered(double unix_seconds) { impl_->heartbeat_->Set(unix_seconds); }
// Once a chunk: the families' own look-up is cheap enough.
void Metrics::CountResyncRows(std::string_view table, uint64_t n) {
  impl_->resync_rows_family_->Add({{"table", std::string(table)}}).Increment(static_cast<double>(n));
}
// A table with nothing left keeps its series at 0; it is not removed from the family.
void Metrics::SetResyncRemaining(std::string_view table, uint64_t n) {
  impl_->resync_remaining_family_->Add({{"table", std::string(table)}}).Set(static_cast<double>(n));
}
void Metrics::SetResyncRunning(bool running) { impl_->resync_running_->Set(running ? 1 : 0); }

// Families are collected one after the other, so a scrape is not a single instant: a record
// counted meanwhile may show in one family and not in another.
std::string Metrics::Text() const {
  // Each family locks itself while collected.
  return prometheus::TextSerializer().Serialize(impl_->registry_.Collect());
}

// The lock only keeps the deque from growing during the walk; the counters themselves may still
// move. The sum is a running total since the Metrics was created, over the indexes that Index has
// been asked for.
double Metrics::SentTotal() const {
  util::MutexLock lock(&impl_->mu_);
  double sum = 0;
  for (const auto& [name, s] : impl_->indexes_) sum += s.sent->Value();
  return sum;
}

// Dead-lettered records are not added in, as they have their own counter.
double Metrics::FailedTotal() const {
  util::MutexLock lock(&impl_->mu_);
  double sum = 0;
  for (const auto& [name, s] : impl_->indexes_) sum += s.failed->Value();
  return sum;
}

struct PipelineCounters::Impl {
  // Together with std::equal_to<>, is_transparent lets find take a string_view, so looking up a
  // known table builds no std::string.
  struct Hash {
    using is_transparent = void;
    // Stored keys convert to string_view here as well, so a key and a look-up with the same
    // characters hash alike.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Per table: the counters of insert, update and delete.
  std::unordered_map<std::string, std::array<prometheus::Counter*, 3>, Hash, std::equal_to<>> rows_;
  // Guards indexes_ alone; rows_ goes without a lock because CountRows is limited to one thread.
  util::Mutex index_mu_;
  std::vector<std::pair<std::string, IndexCounters>> indexes_ GUARDED_BY(index_mu_);
};

PipelineCounters::PipelineCounters(Metrics& m) : m_(m), impl_(std::make_unique<Impl>()) {}
PipelineCounters::~PipelineCounters() = default;

// Caches by table, then by action. The first "update" of a table adds an entry with three null
// pointers and fills slot 1 through Metrics; the next one goes straight from the hash look-up to
// the counter, while the first "insert" still has slot 0 to fill.
void PipelineCounters::CountRows(std::string_view table, std::string_view action, uint64_t n) {
  auto& rows = impl_->rows_;
  auto it = rows.find(table);
  if (it == rows.end()) it = rows.emplace(std::string(table), std::array<prometheus::Counter*, 3>{}).first;
  // A reference to the slot, so that the assignment below is remembered in the map.
  prometheus::Counter*& c = it->second[ActionSlot(action)];
  if (c == nullptr) c = &m_.impl_->Rows(table, action);
  c->Increment(static_cast<double>(n));
}

// Returns a copy of the handle, so a later reallocation of the vector does not affect callers.
IndexCounters PipelineCounters::Index(std::string_view index) {
  Impl& d = *impl_;
  util::MutexLock lock(&d.index_mu_);
  for (const auto& [name, c] : d.indexes_) {
    if (name == index) return c;
  }
  // Metrics::Index takes its own mutex while index_mu_ is held. Keep that order: code holding the
  // Metrics mutex must not call back into this class.
  return d.indexes_.emplace_back(std::string(index), m_.Index(index)).second;
}

}  // namespace status
