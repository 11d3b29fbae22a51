// Batch dispatch shared by the exporters of one dump run: the pool of send
// slots, the send tasks that post batches, and each exporter's bookkeeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/forumkit/record.h"
#include "lib/site/site_handler.h"
#include "lib/util/logger.h"
#include "lib/util/thread_annotations.h"

namespace dump {

// Counts running tasks; Wait returns once the count is back to zero.
class WaitGroup {
 public:
  // One more task is running.
  void Add() {
    util::MutexLock lock(&mu_);
    ++count_;
  }
  // A task has ended. REQUIRES: matches an Add.
  void Done() {
    // Signal under the lock: a waiter may destroy the group as soon as it
    // sees zero.
    util::MutexLock lock(&mu_);
    if (--count_ == 0) cv_.SignalAll();
  }
  // Blocks until every task added has ended.
  void Wait() {
    util::MutexLock lock(&mu_);
    while (count_ != 0) cv_.Wait(mu_);
  }

 private:
  util::Mutex mu_;
  util::CondVar cv_;  // signalled when count_ reaches zero
  int64_t count_ GUARDED_BY(mu_) = 0;
};

// One exporter's run: its name, the index its batches go to, the counter of
// rows it read and what became of its batches. Counters are only ever
// changed by atomic addition, so the progress display may read them at any
// time; the totals are final once the exporter has returned.
struct Exporter {
  Exporter(std::string_view name, std::string_view index, std::atomic<uint64_t>& read)
      : name(name), index(index), read(read) {}

  const std::string_view name;   // "discuzMember", ...
  const std::string_view index;  // "user" or "content"
  std::atomic<uint64_t>& read;   // MemberCount or ThreadCount of the handler
  WaitGroup group;               // this exporter's send tasks still running

  std::atomic<uint64_t> delivered{0};       // records of batches the service accepted
  std::atomic<uint64_t> failed_batches{0};  // batches not delivered after three attempts
  std::atomic<uint64_t> failed_records{0};  // records in those batches
  std::atomic<bool> stopped_early{false};   // paging ended on a failed read
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  std::atomic<int64_t> estimate{-1};  // estimated rows of its table; -1 unknown
  std::chrono::steady_clock::time_point started{};  // set before running is
  std::chrono::steady_clock::time_point ended{};    // set before finished is
};

// The send slots and the send tasks. A batch takes a slot before it is
// handed over and frees it when its post has ended, so at most `concurrency`
// posts are in flight over all exporters together, and an exporter that
// finds no free slot stops paging until one is freed. Send tasks run on a
// pool of worker threads, started as needed (never more than the slots).
class Dispatcher {
 public:
  // `site` and `log` must outlive the dispatcher. REQUIRES: concurrency >= 1.
  Dispatcher(std::ptrdiff_t concurrency, site::SiteHandler& site, util::Logger& log);
  // Stops and joins the workers. REQUIRES: no batch is still in flight.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Adds one to `ex`'s group, takes a send slot (waiting while all are taken)
  // and hands `records` to a send task, which owns them from then on. The
  // task posts them to `ex.index` with RetrySend (three attempts, 1 s and
  // 5 s apart), logs the outcome ("table" "", "action" "create", "task_id"
  // the task id or "nil"; a failed batch also with "index", "ids" (BatchIds)
  // and "count"), counts it in `ex`, frees the slot and then marks itself
  // done in `ex.group`.
  // REQUIRES: !records.empty(); `ex` outlives the task.
  void Dispatch(Exporter& ex, std::vector<forumkit::HandledResp> records);

 private:
  struct Job {
    Exporter* exporter;
    std::vector<forumkit::HandledResp> records;
  };

  void Work(std::stop_token stop);
  // Posts `job`; a stop on `stop` cuts a request or a pause short.
  void Send(Job job, const std::stop_token& stop);

  site::SiteHandler& site_;
  util::Logger& log_;
  const std::ptrdiff_t concurrency_;
  std::counting_semaphore<> slots_;

  util::Mutex mu_;
  util::CondVar cv_;  // signalled when a job is queued (and on a stop)
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  std::ptrdiff_t idle_ GUARDED_BY(mu_) = 0;  // workers waiting for a job
  // Destroyed first: joined before the queue goes. Workers never touch it.
  std::vector<std::jthread> workers_ GUARDED_BY(mu_);
};

}  // namespace dump
