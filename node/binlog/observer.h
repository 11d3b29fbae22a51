// What the row pipeline tells whoever watches it (the status service's
// metrics and health verdict), and a watcher that hears nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pipeline {

// Hears the pipeline's progress. Rows comes from the stream's thread only;
// the rest may come from several threads at once (records in flight, the
// spool's drainer), so implementations must be thread-safe there.
class Observer {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Observer() = default;

  // A row event of `n` rows of `table` ("schema.table") with `action`.
  virtual void Rows(std::string_view table, std::string_view action, uint64_t n) = 0;
  // One record's enrichment took `d`.
  virtual void Enriched(Duration d) = 0;
  // One record reached index `index` after `d` (its attempts included), from
  // the stream or from the spool.
  virtual void Sent(std::string_view index, Duration d) = 0;
  // A send of one record to `index` failed for good after `d` with `error`
  // (the record was then dropped or kept for later).
  virtual void Failed(std::string_view index, Duration d, std::string_view error) = 0;
  // `n` records now wait in the spool.
  virtual void Spooled(size_t n) = 0;
  // One attempt of the spool's drainer at a record of `index` failed after
  // `d` with `error`; the record stays spooled. Counted as Failed, but one
  // document's failures while others go through say nothing of the
  // service's health (SpoolStalled does).
  virtual void DrainFailed(std::string_view index, Duration d, std::string_view error) { Failed(index, d, error); }
  // The spool's oldest record first failed at Unix milliseconds
  // `oldest_ms` (0: none), and `dead` records wait in the dead letters.
  virtual void SpoolDetail(int64_t oldest_ms, size_t dead) { (void)oldest_ms, (void)dead; }
  // A record of `index` was dead-lettered: the site refuses it for good.
  virtual void DeadLettered(std::string_view index) { (void)index; }
  // Every spooled record fails (a systemic failure: the site down, a wrong
  // token), the last with `error`; empty: the spool drains again.
  virtual void SpoolStalled(std::string_view error) { (void)error; }
  // Row events of `table` come with images that lack columns the layout
  // reads (`lacking`), or no longer do. From the stream's thread.
  virtual void RowImagesLack(std::string_view table, bool lacking) {
    (void)table, (void)lacking;
  }
};

// Hears everything and keeps nothing: the pipeline with no one watching.
class NoObserver final : public Observer {
 public:
  void Rows(std::string_view, std::string_view, uint64_t) override {}
  void Enriched(Duration) override {}
  void Sent(std::string_view, Duration) override {}
  void Failed(std::string_view, Duration, std::string_view) override {}
  void Spooled(size_t) override {}
};

}  // namespace pipeline
