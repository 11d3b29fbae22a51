/*
 * Keeps one queue per document and runs each queue's jobs one at a time on the worker threads.
 * Queue numbers a job, adds it to its document's queue and puts the document in ready_ when
 * nothing is ahead of it. Work takes a ready document, runs its front job with mu_ released, and
 * puts the document back if more jobs wait.
 */
#include "node/binlog/in_flight.h"

#include <algorithm>

namespace pipeline {

// Workers 4 with limit 2 gives a limit of 4, and 0 with 0 gives 1.
InFlight::InFlight(size_t workers, size_t limit, std::function<void(uint64_t)> progress)
    : limit_(std::max(limit, std::max<size_t>(workers, 1))), progress_(std::move(progress)) {
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

InFlight::~InFlight() {
  {
    util::MutexLock lock(&mu_);
    stopping_ = true;
  }
  work_.SignalAll();
  workers_.clear();  // joins
}

bool InFlight::Queue(std::string document, Job job, const std::stop_token& stop) {
  util::MutexLock lock(&mu_);
  while (pending_ >= limit_) {
    if (!room_.Wait(mu_, stop)) return false;
  }
  ++pending_;
  std::deque<Queued>& queue = documents_[document];
  queue.push_back({++submitted_, std::move(job)});
  // A document with jobs before this one is already ready or running.
  if (queue.size() == 1) {
    ready_.push_back(std::move(document));
    work_.Signal();
  }
  return true;
}

uint64_t InFlight::submitted() const {
  util::MutexLock lock(&mu_);
  return submitted_;
}

uint64_t InFlight::done_through() const {
  util::MutexLock lock(&mu_);
  return done_through_;
}

void InFlight::Drain() {
  util::MutexLock lock(&mu_);
  while (pending_ != 0) idle_.Wait(mu_);
}

void InFlight::Work() {
  // Held but while a job or a progress report runs.
  mu_.Lock();
  for (;;) {
    while (ready_.empty() && !stopping_) work_.Wait(mu_);
    if (ready_.empty()) break;  // stopping, and nothing left to run
    std::string document = std::move(ready_.front());
    ready_.pop_front();
    auto it = documents_.find(document);
    Job job = std::move(it->second.front().job);
    const uint64_t number = it->second.front().number;
    mu_.Unlock();
    job();
    // Frees the job's captures outside the lock, before the job counts as done.
    job = nullptr;
    mu_.Lock();
    // Looked up afresh: while mu_ was free, Queue may have rehashed the map, which invalidates
    // iterators.
    it = documents_.find(document);
    it->second.pop_front();
    if (it->second.empty()) {
      documents_.erase(it);
    } else {
      ready_.push_back(std::move(document));
      work_.Signal();
    }
    // If job 2 ends before job 1 it waits here; job 1 then moves done_through_ from 0 to 2.
    done_beyond_.insert(number);
    while (!done_beyond_.empty() && *done_beyond_.begin() == done_through_ + 1) {
      done_beyond_.erase(done_beyond_.begin());
      ++done_through_;
    }
    const uint64_t through = done_through_;
    if (progress_) {
      mu_.Unlock();
      progress_(through);
      mu_.Lock();
    }
    // Only now: Drain promises the progress reports too.
    --pending_;
    room_.Signal();
    if (pending_ == 0) idle_.SignalAll();
  }
  mu_.Unlock();
}

}  // namespace pipeline
