/*
 * Keeps the latest resync view for the page and derives the remaining-rows gauges from it, under
 * one lock.
 */
#include "node/status/resync_board.h"

namespace status {

void ResyncBoard::Progress(const resync::View& view) {
  util::MutexLock lock(&mu_);
  view_ = view;
  m_.SetResyncRunning(view.running);
  std::set<std::string, std::less<>> seen;
  for (const resync::TableView& t : view.tables) {
    // `left` is unsigned, so done at or past total must give 0, not wrap; 30 of 100 leaves 70.
    const uint64_t left = t.finished || t.done >= t.total ? 0 : t.total - t.done;
    m_.SetResyncRemaining(t.table, view.running ? left : 0);
    seen.insert(t.table);
    tables_.insert(t.table);
  }
  // Tables of an earlier request have nothing left to this one.
  for (const std::string& t : tables_) {
    if (!seen.contains(t)) m_.SetResyncRemaining(t, 0);
  }
}

resync::View ResyncBoard::View() const {
  util::MutexLock lock(&mu_);
  return view_;
}

}  // namespace status
