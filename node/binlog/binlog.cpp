#include "node/binlog/binlog.h"

#include <chrono>
#include <string>

#include "lib/util/retry.h"

namespace pipeline {

std::string DocumentKey(const forumkit::HandledResp& record) {
  std::string key = record.DataSource;
  key += ':';
  if (!util::IsAbsent(record.PrimaryId)) {
    util::AppendText(key, record.PrimaryId);
    return key;
  }
  if (record.Data) {
    for (const char* field : {"uid", "tid"}) {
      if (const util::Value* v = record.Data->Find(field); v && !util::IsAbsent(*v)) {
        key.append(field).append("=");
        util::AppendText(key, *v);
        return key;
      }
    }
  }
  key += '*';
  return key;
}

util::Status binlogEventHandler::HandleRows(std::string_view schema, std::string_view table, std::string_view action,
                                            std::span<const util::Row> rows, const binlog::BinlogPosition& pos,
                                            std::span<const std::string> columns,
                                            const std::function<void()>& release_rows) {
  // The tap hands nothing in while the event is handled: its records come
  // before or after all of this event's.
  util::MutexLock turn(&turn_mu_);
  // One version per event: its records are different documents; the next
  // event's, whichever documents it has, is higher.
  const int64_t version = versions_.Next();

  std::string qualified;
  qualified.reserve(schema.size() + 1 + table.size());
  qualified.append(schema).append(".").append(table);

  if (auto st = Failed(); !st) return st;
  observer_.Rows(qualified, action, action == "update" ? rows.size() / 2 : rows.size());
  auto records = forumHandler_.Analysis(qualified, action, columns, rows);
  // The records hold what they need: a very long text in the rows need not
  // stay through enrichment and sending.
  if (release_rows) release_rows();
  if (!records && records.error().Is(util::ErrorKind::kBadData)) {
    // The table changed under the adapter: operators must see it, as every
    // following event of the table will be skipped the same way.
    log_.Error("skipped row event: " + records.error().message(), {{"table", qualified},
                                                                    {"action", std::string(action)},
                                                                    {"file", pos.file},
                                                                    {"pos", pos.offset}});
    return {};
  }
  if (!records) {
    log_.Warning("skipped unreadable row event: " + records.error().message(),
                 {{"table", qualified}, {"action", std::string(action)}});
    return {};
  }
  for (auto& record : *records) {
    if (!record.Replicate) continue;
    Job job{this, Outgoing{std::move(record), qualified, std::string(action), pos, std::string(), version}};
    // Taken before enrichment, which may rename the record's id.
    job.o.document = DocumentKey(job.o.record);
    if (tap_) tap_->Touched(job.o.document);
    // Run in place, or moved to a worker once Submit has the key.
    const bool run = flight_->Submit(job.o.document, std::move(job), stop_);
    // The stop came while waiting for room: this record is not handled.
    if (!run) return Abandon(util::Error(util::ErrorKind::kCancelled, "stopped"));
    if (auto st = Failed(); !st) return st;
  }
  return {};
}

void binlogEventHandler::Passed(const binlog::BinlogPosition& pos) {
  if (tap_ == nullptr) return;
  util::MutexLock turn(&turn_mu_);
  if (!passed_) {
    passed_ = pos;
  } else {
    // The file's name rarely changes: no allocation per event.
    passed_->file.assign(pos.file);
    passed_->offset = pos.offset;
  }
  tap_->Between(*passed_);
}

bool binlogEventHandler::Between() {
  if (tap_ == nullptr) return false;
  util::MutexLock turn(&turn_mu_);
  if (!passed_) return false;
  tap_->Between(*passed_);
  return true;
}

void binlogEventHandler::SubmitBackground(forumkit::HandledResp record, std::string document, std::string table,
                                          int64_t version, const binlog::BinlogPosition& pos, RecordSender& sender,
                                          std::function<void(bool)> done) {
  BackgroundJob job{Job{this, Outgoing{std::move(record), std::move(table), "resync", pos, std::string(), version,
                                       &sender}},
                    std::move(done)};
  job.job.o.document = std::move(document);
  std::string key = job.job.o.document;
  flight_->SubmitBackground(std::move(key), std::move(job));
}

void binlogEventHandler::BackgroundJob::operator()() {
  const util::Status st = job.handler->Deliver(job.o);
  if (!st) {
    util::MutexLock lock(&job.handler->failed_mu_);
    if (!job.handler->failed_) job.handler->failed_ = st.error();
  }
  if (done) done(st.has_value());
}

void binlogEventHandler::Job::operator()() {
  if (auto st = handler->Deliver(o); !st) {
    util::MutexLock lock(&handler->failed_mu_);
    if (!handler->failed_) handler->failed_ = st.error();
  }
}

util::Status binlogEventHandler::Abandon(util::Error why) {
  abandoned_ = true;
  return util::Fail(std::move(why));
}

util::Status binlogEventHandler::Deliver(Outgoing& o) {
  forumkit::HandledResp& record = o.record;
  const std::string& qualified = o.table;
  const std::string& action = o.action;
  const binlog::BinlogPosition& pos = o.pos;
  // Hands `record` to the policy, or stops the stream when it can be
  // neither delivered nor kept.
  auto give_up = [&](std::string_view stage, const std::string& reason) -> util::Status {
    if (auto st = policy_.GiveUp(record, stage, o.document, reason); !st) {
      return Abandon(st.error().Context("record of " + o.document + " at " + pos.file + ":" +
                                        std::to_string(pos.offset) + " can be neither delivered nor kept"));
    }
    return {};
  };

  // Stamped once, whether it is sent or kept: enrichment leaves it alone.
  record.VersionType = "external";
  record.Version = o.version;
  auto started = std::chrono::steady_clock::now();
  auto enriched = util::Retry(policy_.enrich_attempts(), stop_,
                              [&] { return forumHandler_.LoadRowData(record, stop_); });
  observer_.Enriched(std::chrono::steady_clock::now() - started);
  if (!enriched) {
    // A record cut short by the stop signal is neither sent nor kept: the
    // stream ends here, before any checkpoint passes it.
    if (enriched.error().Is(util::ErrorKind::kCancelled)) return Abandon(enriched.error());
    log_.Error(enriched.error().Context("enrichment read failed").message(), {{"table", qualified},
                                                                              {"action", action},
                                                                              {"pk", record.PrimaryId},
                                                                              {"file", pos.file},
                                                                              {"pos", pos.offset}});
    return give_up("enrich", enriched.error().message());
  }
  // Enrichment found nothing to send for this record (row gone, hidden):
  // skip it and go on with the rest of the event.
  if (!record.Replicate) return {};
  if (policy_.Holds(o.document)) {
    if (auto kept = give_up("send", "queued behind earlier records of its document"); !kept) return kept;
    log_.Info("queued behind earlier records of its document",
              {{"table", qualified}, {"action", action}, {"pk", record.PrimaryId}});
    return {};
  }
  started = std::chrono::steady_clock::now();
  RecordSender& sender = o.sender ? *o.sender : sender_;
  auto task = sender.Send(record, record.DataSource, policy_.send_attempts(), stop_);
  const auto took = std::chrono::steady_clock::now() - started;
  if (task) {
    observer_.Sent(record.DataSource, took);
    log_.Info("", {{"table", qualified},
                   {"action", action},
                   {"task_id", site::TaskIdValue(*task)},
                   {"pk", record.PrimaryId}});
    return {};
  }
  // The record left unsent is named either way; a send cut short by the
  // stop is no failure of the site.
  log_.Error(task.error().message(), {{"table", qualified},
                                      {"action", action},
                                      {"task_id", util::Absent{}},
                                      {"pk", record.PrimaryId}});
  if (task.error().Is(util::ErrorKind::kCancelled)) return Abandon(task.error());
  observer_.Failed(record.DataSource, took, task.error().message());
  return give_up("send", task.error().message());
}

binlogEventHandler::binlogEventHandler(util::Logger& log, forumkit::ForumEventHandler& forumHandler,
                                       RecordSender& sender, DeliveryPolicy& policy, std::stop_token stop,
                                       size_t in_flight, Observer* observer, VersionClock* versions)
    : log_(log),
      forumHandler_(forumHandler),
      sender_(sender),
      policy_(policy),
      stop_(std::move(stop)),
      observer_(observer ? *observer : no_observer_),
      versions_(versions ? *versions : own_versions_) {
  // One at a time runs inline on the stream's thread; more get workers,
  // with room for other documents' records while one document has a backlog.
  const size_t workers = in_flight > 1 ? in_flight : 0;
  flight_ = std::make_unique<InFlight>(workers, 4 * workers,
                                       [this](uint64_t done_through) { AdvanceCheckpoint(done_through); });
}

binlogEventHandler::~binlogEventHandler() { Finish(); }

void binlogEventHandler::Finish() { flight_->Drain(); }

util::Status binlogEventHandler::Failed() {
  util::MutexLock lock(&failed_mu_);
  if (failed_) return util::Fail(*failed_);
  return {};
}

util::Status binlogEventHandler::OnPosSynced(const binlog::BinlogPosition& pos) {
  if (auto st = Failed(); !st) return st;
  {
    util::MutexLock lock(&marks_mu_);
    marks_.emplace_back(pos, flight_->submitted());
  }
  AdvanceCheckpoint(flight_->done_through());
  return {};
}

void binlogEventHandler::AdvanceCheckpoint(uint64_t done_through) {
  // Under the lock, so that checkpoints are written in binlog order.
  util::MutexLock lock(&marks_mu_);
  std::optional<binlog::BinlogPosition> reached;
  while (!marks_.empty() && marks_.front().second <= done_through) {
    reached = std::move(marks_.front().first);
    marks_.pop_front();
  }
  if (reached && !abandoned_) policy_.Checkpoint(*reached);
}

}  // namespace pipeline
