#include "node/binlog/in_flight.h"

#include <algorithm>

namespace pipeline {

InFlight::InFlight(size_t workers, size_t limit, std::function<void(uint64_t)> progress)
    : limit_(std::max(limit, std::max<size_t>(workers, 1))),
      // An eighth of the workers (one at least) is left to live records, so
      // that they always find one free.
      background_limit_(workers > 1 ? workers - std::max<size_t>(workers / 8, 1) : 1),
      progress_(std::move(progress)) {
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(false); });
}

InFlight::~InFlight() {
  {
    util::MutexLock lock(&mu_);
    stopping_ = true;
  }
  work_.SignalAll();
  workers_.clear();  // joins
  if (background_thread_.joinable()) background_thread_.join();
}

void InFlight::MakeReady(const std::string& document, Document& d, bool wake) {
  if (d.running || d.jobs.empty()) return;
  // A numbered job behind background ones lifts them all: it must not wait
  // for what is only background work.
  if (d.numbered > 0) {
    if (d.listed) return;
    d.listed = true;
    ready_.push_back(document);
  } else {
    if (d.listed_background) return;
    d.listed_background = true;
    background_ready_.push_back(document);
  }
  if (wake) work_.Signal();
}

bool InFlight::Queue(std::string document, Job job, const std::stop_token& stop) {
  util::MutexLock lock(&mu_);
  while (pending_ >= limit_) {
    if (!room_.Wait(mu_, stop)) return false;
  }
  ++pending_;
  Document& d = documents_[document];
  d.jobs.push_back({++submitted_, std::move(job)});
  ++d.numbered;
  MakeReady(document, d);
  return true;
}

void InFlight::SubmitBackground(std::string document, Job job) {
  util::MutexLock lock(&mu_);
  QueueBackground(std::move(document), std::move(job), true);
}

void InFlight::SubmitBackground(std::vector<std::pair<std::string, Job>> jobs) {
  {
    util::MutexLock lock(&mu_);
    for (auto& [document, job] : jobs) QueueBackground(std::move(document), std::move(job), false);
  }
  // One wake-up each would have them all queue for the lock.
  work_.SignalAll();
}

void InFlight::QueueBackground(std::string document, Job job, bool wake) {
  ++background_;
  auto [it, added] = documents_.try_emplace(std::move(document));
  Document& d = it->second;
  d.jobs.push_back({0, std::move(job)});
  MakeReady(it->first, d, wake);
  if (workers_.empty() && !background_thread_.joinable()) {
    background_thread_ = std::jthread([this] { Work(true); });
  }
}

void InFlight::TakeBackground(const std::string& document, std::vector<Job>& out) {
  for (;;) {
    auto it = documents_.find(document);
    if (it == documents_.end()) return;
    if (it->second.running) {
      idle_.Wait(mu_);
      continue;
    }
    for (Queued& q : it->second.jobs) out.push_back(std::move(q.job));
    // Its entry in background_ready_ goes stale and is skipped.
    documents_.erase(it);
    return;
  }
}

void InFlight::BackgroundDone(size_t n) {
  util::MutexLock lock(&mu_);
  background_ -= n;
  if (pending_ == 0 && background_ == 0) idle_.SignalAll();
}

uint64_t InFlight::submitted() const {
  util::MutexLock lock(&mu_);
  return submitted_;
}

uint64_t InFlight::done_through() const {
  util::MutexLock lock(&mu_);
  return done_through_;
}

size_t InFlight::background() const {
  util::MutexLock lock(&mu_);
  return background_;
}

void InFlight::Drain() {
  util::MutexLock lock(&mu_);
  while (pending_ != 0 || background_ != 0) idle_.Wait(mu_);
}

bool InFlight::TakeReady(bool background_only, std::string& document) {
  while (!background_only && !ready_.empty()) {
    document = std::move(ready_.front());
    ready_.pop_front();
    auto it = documents_.find(document);
    if (it == documents_.end() || !it->second.listed) continue;
    it->second.listed = false;
    if (it->second.running || it->second.jobs.empty()) continue;
    return true;
  }
  if (background_running_ >= background_limit_ && !stopping_) return false;
  while (!background_ready_.empty()) {
    document = std::move(background_ready_.front());
    background_ready_.pop_front();
    auto it = documents_.find(document);
    if (it == documents_.end() || !it->second.listed_background) continue;
    it->second.listed_background = false;
    // Lifted meanwhile by a numbered job: it is in ready_ now.
    if (it->second.running || it->second.jobs.empty() || it->second.numbered > 0) continue;
    return true;
  }
  return false;
}

void InFlight::Work(bool background_only) {
  // Held but while a job or a progress report runs.
  mu_.Lock();
  for (;;) {
    std::string document;
    while (!TakeReady(background_only, document)) {
      if (stopping_ && ready_.empty() && background_ready_.empty()) {
        mu_.Unlock();
        return;
      }
      work_.Wait(mu_);
    }
    Document* d = &documents_.find(document)->second;
    d->running = true;
    Job job = std::move(d->jobs.front().job);
    const uint64_t number = d->jobs.front().number;
    if (number == 0) {
      ++background_running_;
    } else if (background_running_ < background_limit_ && !background_ready_.empty()) {
      // This worker may have left background work it freed a slot for.
      work_.Signal();
    }
    mu_.Unlock();
    job();
    job = nullptr;
    mu_.Lock();
    // `d` is still the document's: entries stay where they are as others
    // come and go, and only this worker removes one that is running.
    d->jobs.pop_front();
    d->running = false;
    if (number != 0) --d->numbered;
    if (d->jobs.empty()) {
      documents_.erase(document);
    } else {
      MakeReady(document, *d);
    }
    if (number == 0) {
      --background_running_;
      --background_;
      // The slot freed is this worker's next take (a numbered job taken
      // instead wakes another for it, above); an inline submit may be
      // waiting for this document.
      if ((pending_ == 0 && background_ == 0) || workers_.empty()) idle_.SignalAll();
      continue;
    }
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
    if (pending_ == 0 && background_ == 0) idle_.SignalAll();
  }
}

}  // namespace pipeline
