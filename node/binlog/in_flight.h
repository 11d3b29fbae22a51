// Records in flight: completing and delivering several records at once,
// the records of one document strictly one after the other.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/util/thread_annotations.h"

namespace pipeline {

// Runs jobs on a fixed set of worker threads, or, with no workers, on the
// caller's thread inside Submit. Jobs of one document run one after the
// other in the order they were submitted; jobs of different documents in
// any order. Jobs are numbered 1, 2, ... as submitted, and progress is
// reported the same way whether they run inline or on workers.
class InFlight {
 public:
  using Job = std::move_only_function<void()>;

  // `workers` threads (0: every job runs inline in Submit); with workers,
  // at most `limit` jobs (at least `workers`) queued or running at once.
  // `progress`, when set, is called after each job (on the thread that ran
  // it) with the highest number n such that jobs 1..n are all done.
  InFlight(size_t workers, size_t limit, std::function<void(uint64_t)> progress = {});
  // Runs what is queued (a stopped job ends quickly), then joins the workers.
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Runs `job` (callable as void()) for `document`: at once on this thread
  // without workers, else queued, waiting while `limit` jobs are pending;
  // false (nothing run or queued) when `stop` is requested while waiting.
  // `document` is read before `job` is moved from, so it may live inside it.
  template <class F>
  bool Submit(const std::string& document, F&& job, const std::stop_token& stop) {
    if (workers_.empty()) {
      RunInline(job);
      return true;
    }
    std::string key = document;
    return Queue(std::move(key), Job(std::forward<F>(job)), stop);
  }
  // The number of the last job submitted (0: none).
  uint64_t submitted() const;
  // The highest n such that jobs 1..n are all done.
  uint64_t done_through() const;
  // Waits until every job submitted so far is done and its progress reported.
  void Drain();

 private:
  struct Queued {
    uint64_t number;
    Job job;
  };
  template <class F>
  void RunInline(F& job) {
    uint64_t number;
    {
      util::MutexLock lock(&mu_);
      number = ++submitted_;
    }
    job();
    {
      util::MutexLock lock(&mu_);
      done_through_ = number;
    }
    if (progress_) progress_(number);
  }
  bool Queue(std::string document, Job job, const std::stop_token& stop);
  void Work() EXCLUDES(mu_);

  const size_t limit_;
  const std::function<void(uint64_t)> progress_;
  // Guards the queues and counts; never held while a job or a progress
  // report runs.
  mutable util::Mutex mu_;
  util::CondVar room_;  // Submit waits for room
  util::CondVar work_;  // workers wait for work
  util::CondVar idle_;  // Drain waits for all done
  std::unordered_map<std::string, std::deque<Queued>> documents_ GUARDED_BY(mu_);  // front: running or ready
  std::deque<std::string> ready_ GUARDED_BY(mu_);  // documents whose front job may start
  size_t pending_ GUARDED_BY(mu_) = 0;
  uint64_t submitted_ GUARDED_BY(mu_) = 0;
  uint64_t done_through_ GUARDED_BY(mu_) = 0;
  std::set<uint64_t> done_beyond_ GUARDED_BY(mu_);  // done, above done_through_
  bool stopping_ GUARDED_BY(mu_) = false;
  // Last: joined (by the destructor) before anything they use goes away.
  std::vector<std::jthread> workers_;
};

}  // namespace pipeline
