/*
 * Hands out connections under a limit and takes them back when a lease is destroyed. The mutex
 * guards the idle list and open_, which counts idle and leased connections plus those still being
 * opened. Acquire reuses an idle connection, opens one in a free slot, or waits until Release or
 * DropIdle signals.
 */
#include "lib/mysql/pool.h"

#include <algorithm>
#include <utility>

namespace mysql {

namespace {

Options Normalized(Options o) {
  o.max_open = std::max(o.max_open, 1);
  o.max_idle = std::clamp(o.max_idle, 0, o.max_open);
  return o;
}

}  // namespace

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      conn_(std::move(other.conn_)),
      reused_(other.reused_),
      broken_(other.broken_) {
  // A moved-from optional still holds a value, so it is emptied here.
  other.conn_.reset();
}

Pool::Lease::~Lease() {
  if (pool_ != nullptr && conn_) pool_->Release(std::move(*conn_), broken_);
}

Pool::Pool(Options options) : options_(Normalized(std::move(options))) {}

bool Pool::Expired(const Connection& c, std::chrono::steady_clock::time_point now) const {
  return options_.max_lifetime.count() > 0 && now - c.opened_at() >= options_.max_lifetime;
}

util::Result<Pool::Lease> Pool::Acquire(bool fresh) {
  // Connections to close are closed after the lock is released: closing
  // talks to the server.
  std::vector<Connection> to_close;
  mu_.Lock();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    while (!idle_.empty()) {
      // The back is the most recently returned connection, so reuse is last in, first out.
      if (!fresh && !Expired(idle_.back(), now)) {
        Connection c = std::move(idle_.back());
        idle_.pop_back();
        mu_.Unlock();
        to_close.clear();
        return Lease(this, std::move(c), true);
      }
      // With max_open 3, a fresh request at open_ 2 leaves idle connections alone; at 3 it gives
      // up one.
      if (!fresh || open_ >= options_.max_open) {
        // Too old, or a slot is needed for the fresh connection.
        to_close.push_back(std::move(idle_.back()));
        idle_.pop_back();
        --open_;
        if (!fresh) continue;
      }
      break;
    }
    if (open_ < options_.max_open) {
      // The slot is claimed before unlocking, so concurrent callers cannot exceed max_open during
      // the slow connect.
      ++open_;
      peak_open_ = std::max(peak_open_, open_);
      mu_.Unlock();
      to_close.clear();
      auto c = Connection::Open(options_);
      if (!c) {
        {
          util::MutexLock lock(&mu_);
          --open_;
        }
        // The failed open gave its slot back, so one waiter can try.
        cv_.Signal();
        return util::Fail(c.error());
      }
      return Lease(this, std::move(*c), false);
    }
    cv_.Wait(mu_);
  }
}

void Pool::Release(Connection conn, bool broken) {
  // Declared outside the locked block so that the connection closes after unlocking.
  std::optional<Connection> victim;
  {
    util::MutexLock lock(&mu_);
    if (broken || Expired(conn, std::chrono::steady_clock::now()) ||
        static_cast<int>(idle_.size()) >= options_.max_idle) {
      --open_;
      victim.emplace(std::move(conn));
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  cv_.Signal();
}

void Pool::DropIdle() {
  std::vector<Connection> victims;
  {
    util::MutexLock lock(&mu_);
    // Leased connections stay counted until their own release.
    open_ -= static_cast<int>(idle_.size());
    victims.swap(idle_);
  }
  cv_.SignalAll();
}

PoolStats Pool::Stats() const {
  util::MutexLock lock(&mu_);
  return PoolStats{open_, static_cast<int>(idle_.size()), peak_open_};
}

}  // namespace mysql
