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
//
// Background jobs (SubmitBackground) take what the others leave: they keep
// their place among their document's jobs, but start only while no numbered
// job is ready, and leave an eighth of the workers (one at least) to the
// numbered ones (with one worker or none: a thread of their own), and count
// in neither the numbers nor the room Submit waits for.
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
  // without workers (after the background jobs of `document` queued before
  // it: those not started yet run here first, one already running is
  // waited for), else queued, waiting while `limit` jobs are pending;
  // false (nothing run or queued) when `stop` is requested while waiting.
  // `document` is read before `job` is moved from, so it may live inside it.
  template <class F>
  bool Submit(const std::string& document, F&& job, const std::stop_token& stop) {
    if (workers_.empty()) {
      RunInline(document, job);
      return true;
    }
    std::string key = document;
    return Queue(std::move(key), Job(std::forward<F>(job)), stop);
  }
  // Queues `job` for `document` as a background job (see the class); never
  // waits. The caller bounds how many it queues.
  void SubmitBackground(std::string document, Job job);
  // The same for each (document, job) of `jobs`, in order, with one wake-up
  // of the workers for all.
  void SubmitBackground(std::vector<std::pair<std::string, Job>> jobs);
  // The number of the last job submitted (0: none).
  uint64_t submitted() const;
  // The highest n such that jobs 1..n are all done.
  uint64_t done_through() const;
  // Background jobs queued or running.
  size_t background() const;
  // Waits until every job submitted so far (background ones too) is done and
  // its progress reported.
  void Drain();

 private:
  struct Queued {
    uint64_t number;  // 0: a background job
    Job job;
  };
  // A document's jobs, front first: a vector read from its head, so that a
  // document's first job costs one allocation (a std::deque allocates two
  // blocks for every document, and most have one job).
  class Jobs {
   public:
    bool empty() const { return head_ == items_.size(); }
    Queued& front() { return items_[head_]; }
    void push_back(Queued q) { items_.push_back(std::move(q)); }
    void pop_front() {
      if (++head_ == items_.size()) {
        items_.clear();
        head_ = 0;
      } else if (head_ > 16 && 2 * head_ > items_.size()) {
        // A document that never runs dry: drop what was taken.
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
    }
    std::vector<Queued>::iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    std::vector<Queued>::iterator end() { return items_.end(); }

   private:
    std::vector<Queued> items_;
    size_t head_ = 0;
  };
  struct Document {
    Jobs jobs;  // front: running or next
    size_t numbered = 0;      // numbered jobs among them
    bool running = false;
    // Whether the document is listed in ready_ / background_ready_ (stale
    // entries are skipped when taken).
    bool listed = false;
    bool listed_background = false;
  };

  template <class F>
  void RunInline(const std::string& document, F& job) {
    uint64_t number;
    std::vector<Job> earlier;
    {
      util::MutexLock lock(&mu_);
      number = ++submitted_;
      if (background_ != 0) TakeBackground(document, earlier);
    }
    for (Job& j : earlier) j();
    if (!earlier.empty()) BackgroundDone(earlier.size());
    job();
    {
      util::MutexLock lock(&mu_);
      done_through_ = number;
    }
    if (progress_) progress_(number);
  }
  // Without workers: waits while the background job of `document` runs,
  // then moves its queued ones to `out` to run on the caller's thread.
  void TakeBackground(const std::string& document, std::vector<Job>& out) REQUIRES(mu_);
  // `n` background jobs taken by TakeBackground have run.
  void BackgroundDone(size_t n) EXCLUDES(mu_);
  bool Queue(std::string document, Job job, const std::stop_token& stop);
  // Lists `document` as ready when its front job may start, and wakes a
  // worker for it unless `wake` is false (the caller wakes them).
  void MakeReady(const std::string& document, Document& d, bool wake = true) REQUIRES(mu_);
  // Queues one background job. REQUIRES: mu_ held.
  void QueueBackground(std::string document, Job job, bool wake) REQUIRES(mu_);
  // Takes a ready document for a worker; false when none may start now.
  bool TakeReady(bool background_only, std::string& document) REQUIRES(mu_);
  void Work(bool background_only) EXCLUDES(mu_);

  const size_t limit_;
  const size_t background_limit_;
  const std::function<void(uint64_t)> progress_;
  // Guards the queues and counts; never held while a job or a progress
  // report runs.
  mutable util::Mutex mu_;
  util::CondVar room_;  // Submit waits for room
  util::CondVar work_;  // workers wait for work
  util::CondVar idle_;  // Drain waits for all done; inline submits for a document's background job
  std::unordered_map<std::string, Document> documents_ GUARDED_BY(mu_);
  std::deque<std::string> ready_ GUARDED_BY(mu_);             // documents with a numbered job
  std::deque<std::string> background_ready_ GUARDED_BY(mu_);  // documents with background jobs only
  size_t pending_ GUARDED_BY(mu_) = 0;                        // numbered jobs queued or running
  size_t background_ GUARDED_BY(mu_) = 0;                     // background jobs queued or running
  size_t background_running_ GUARDED_BY(mu_) = 0;
  uint64_t submitted_ GUARDED_BY(mu_) = 0;
  uint64_t done_through_ GUARDED_BY(mu_) = 0;
  std::set<uint64_t> done_beyond_ GUARDED_BY(mu_);  // done, above done_through_
  bool stopping_ GUARDED_BY(mu_) = false;
  // Last: joined (by the destructor) before anything they use goes away.
  // The background thread (no workers) starts with the first background job.
  std::vector<std::jthread> workers_;
  std::jthread background_thread_;
};

}  // namespace pipeline
