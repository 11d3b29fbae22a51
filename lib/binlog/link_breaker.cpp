#include "lib/binlog/link_breaker.h"

#include <sys/socket.h>

#include <chrono>

namespace binlog {
namespace {

// How long Break waits for the server to end the dump connection's thread.
constexpr std::chrono::seconds kServerKillWait{1};

}  // namespace

LinkBreaker::LinkBreaker(std::function<void(unsigned long)> kill) : kill_(std::move(kill)) {}

LinkBreaker::~LinkBreaker() {
  if (killer_.joinable()) killer_.join();
}

void LinkBreaker::SetReplica(int fd, unsigned long server_thread) {
  util::MutexLock lock(&mu_);
  replica_fd_ = fd;
  replica_thread_ = server_thread;
}

void LinkBreaker::SetLookup(int fd) {
  util::MutexLock lock(&mu_);
  lookup_fd_ = fd;
}

void LinkBreaker::Break() {
  util::MutexLock lock(&mu_);
  if (replica_fd_ >= 0) shutdown(replica_fd_, SHUT_RDWR);
  const unsigned long victim = replica_thread_;
  // A server notices a vanished replica only when it next writes to it (an
  // event or a heartbeat), so its dump thread would outlive us by up to two
  // heartbeat periods: end it now, waiting a moment at most (the link may
  // be dead too).
  if (victim != 0 && !killer_.joinable() && !kill_done_) {
    killer_ = std::jthread([this, victim] {
      kill_(victim);
      util::MutexLock done(&mu_);
      kill_done_ = true;
      kill_cv_.SignalAll();
    });
  }
  // It only has to return now. The client lives until the process ends, so
  // an unjoined thread would outlive main (a thread leak). Another Break may
  // have joined it during the wait.
  if (killer_.joinable()) {
    const auto until = std::chrono::steady_clock::now() + kServerKillWait;
    for (auto now = std::chrono::steady_clock::now(); !kill_done_ && now < until; now = std::chrono::steady_clock::now()) {
      (void)kill_cv_.WaitFor(mu_, {}, until - now);
    }
    if (kill_done_ && killer_.joinable()) killer_.join();
  }
  if (lookup_fd_ >= 0) shutdown(lookup_fd_, SHUT_RDWR);
}

}  // namespace binlog
