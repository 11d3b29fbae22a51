// A bounded pool of connections shared by many threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "lib/mysql/connection.h"
#include "lib/mysql/options.h"
#include "lib/util/error.h"
#include "lib/util/thread_annotations.h"

namespace mysql {

// Counters of a pool, for monitoring and tests.
struct PoolStats {
  int open = 0;       // connections that exist now, busy or idle
  int idle = 0;       // connections waiting for reuse
  int peak_open = 0;  // the most that ever existed at once
};

// Hands out at most max_open connections at a time; callers wait while all
// are busy. Returned connections are kept (up to max_idle) for reuse until
// they are max_lifetime old. Thread-safe.
class Pool {
 public:
  // A borrowed connection; goes back to the pool when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() { return &*conn_; }
    Connection& operator*() { return *conn_; }
    // True when the connection had been used before (it may have died
    // while idle).
    bool reused() const { return reused_; }
    // Marks the connection as unusable: it is closed instead of kept.
    void Discard() { broken_ = true; }

   private:
    friend class Pool;
    Lease(Pool* pool, Connection conn, bool reused)
        : pool_(pool), conn_(std::move(conn)), reused_(reused) {}
    Pool* pool_;
    std::optional<Connection> conn_;
    bool reused_;
    bool broken_ = false;
  };

  // Builds an empty pool; connections are opened on demand. Limits below 1
  // are raised to 1 (max_open) and 0 (max_idle); max_idle is capped at
  // max_open.
  explicit Pool(Options options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection that is young enough, else a new one once fewer than
  // max_open exist (waiting until then). With `fresh`, always a newly
  // opened connection. Fails only when opening a connection fails.
  util::Result<Lease> Acquire(bool fresh = false);

  // Closes every idle connection (after one was found dead, its siblings
  // are likely dead too).
  void DropIdle();

  PoolStats Stats() const;
  const Options& options() const { return options_; }

 private:
  bool Expired(const Connection& c, std::chrono::steady_clock::time_point now) const;
  void Release(Connection conn, bool broken) EXCLUDES(mu_);

  const Options options_;
  // Taken only briefly: never held while a connection is opened or closed.
  mutable util::Mutex mu_;
  util::CondVar cv_;  // signalled when a connection may be had: one returned or closed
  std::vector<Connection> idle_ GUARDED_BY(mu_);  // most recently returned last
  int open_ GUARDED_BY(mu_) = 0;
  int peak_open_ GUARDED_BY(mu_) = 0;
};

}  // namespace mysql
