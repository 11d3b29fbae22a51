// What the resync tells the status service: its metrics, and the view the
// status page shows as progress bars.
#pragma once

#include <set>
#include <string>

#include "lib/util/thread_annotations.h"
#include "node/resync/observer.h"
#include "node/status/metrics.h"

namespace status {

// Keeps the resync's last view and its metrics. Thread-safe; the metrics
// must outlive it.
class ResyncBoard final : public resync::Observer {
 public:
  explicit ResyncBoard(Metrics& m) : m_(m) { m_.SetResyncRunning(false); }

  void Rows(std::string_view table, uint64_t n) override { m_.CountResyncRows(table, n); }
  void Progress(const resync::View& view) override EXCLUDES(mu_);

  // The last view (nothing running before the first).
  resync::View View() const EXCLUDES(mu_);

 private:
  Metrics& m_;
  mutable util::Mutex mu_;
  resync::View view_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> tables_ GUARDED_BY(mu_);  // with a remaining-rows series
};

}  // namespace status
