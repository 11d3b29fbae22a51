#include "node/dump/dispatch.h"

#include <utility>

#include "lib/site/api_resp.h"
#include "node/dump/batch_ids.h"

namespace dump {

Dispatcher::Dispatcher(std::ptrdiff_t concurrency, site::SiteHandler& site, util::Logger& log)
    : site_(site), log_(log), concurrency_(concurrency), slots_(concurrency) {}

Dispatcher::~Dispatcher() {
  for (std::jthread& w : workers_) w.request_stop();
  workers_.clear();  // joins
}

void Dispatcher::Dispatch(Exporter& ex, std::vector<forumkit::HandledResp> records) {
  ex.group.Add();
  slots_.acquire();
  util::MutexLock lock(&mu_);
  jobs_.push_back(Job{&ex, std::move(records)});
  // A job holds a slot, so queued plus running jobs never exceed the slots
  // and neither do the workers started here.
  if (idle_ == 0 && std::ssize(workers_) < concurrency_) {
    workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
  } else {
    cv_.Signal();
  }
}

void Dispatcher::Work(std::stop_token stop) {
  for (;;) {
    Job job{};
    {
      util::MutexLock lock(&mu_);
      ++idle_;
      while (jobs_.empty()) {
        if (!cv_.Wait(mu_, stop)) break;
      }
      --idle_;
      // Stopped: jobs still queued are sent first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Send(std::move(job), stop);
  }
}

void Dispatcher::Send(Job job, const std::stop_token& stop) {
  Exporter& ex = *job.exporter;
  {
    const std::vector<forumkit::HandledResp> records = std::move(job.records);
    const uint64_t n = records.size();
    // Spaced attempts: back to back, a site blip of a second failed every
    // batch posted meanwhile, and a whole import raced through a short outage.
    auto id = site_.RetrySend(records, ex.index, stop, util::kPatient);
    if (id) {
      log_.Info("", {{"table", std::string()}, {"action", "create"}, {"task_id", site::TaskIdValue(*id)}});
      ex.delivered.fetch_add(n);
    } else {
      // Named so that the batch can be sent again: its index, its documents'
      // ids and how many there were.
      log_.Error(id.error().message(), {{"table", std::string()},
                                        {"action", "create"},
                                        {"task_id", "nil"},
                                        {"index", std::string(ex.index)},
                                        {"ids", BatchIds(records)},
                                        {"count", n}});
      ex.failed_batches.fetch_add(1);
      ex.failed_records.fetch_add(n);
    }
  }  // the batch is freed before its slot, so memory stays bounded by the slots
  slots_.release();
  ex.group.Done();
}

}  // namespace dump
