#include "node/binlog/binlog.h"

#include <chrono>
#include <string>

#include "lib/util/pause.h"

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

util::Status binlogEventHandler::Enrich(forumkit::HandledResp& record) {
  if (!durability_) return forumHandler_.LoadRowData(record, stop_);
  util::Status st;
  for (size_t attempt = 0;; ++attempt) {
    st = forumHandler_.LoadRowData(record, stop_);
    if (st || st.error().Is(util::ErrorKind::kCancelled) || attempt == std::size(kDurableAttemptPauses)) return st;
    if (!util::PauseFor(kDurableAttemptPauses[attempt], stop_)) return util::Fail(util::ErrorKind::kCancelled, "stopped");
  }
}

util::Status binlogEventHandler::HandleRows(std::string_view schema, std::string_view table, std::string_view action,
                                            std::span<const util::Row> rows, const binlog::BinlogPosition& pos,
                                            std::span<const std::string> columns,
                                            const std::function<void()>& release_rows) {
  // One clock reading per event: every record of the event carries the same version.
  const auto now = std::chrono::system_clock::now();
  const int64_t version =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 1'000'000;

  std::string qualified;
  qualified.reserve(schema.size() + 1 + table.size());
  qualified.append(schema).append(".").append(table);

  if (auto st = Failed(); !st) return st;
  if (probe_) probe_->Rows(qualified, action, action == "update" ? rows.size() / 2 : rows.size());
  auto records = forumHandler_.Analysis(qualified, action, columns, rows);
  // The records hold what they need: a large event's rows can go now.
  if (release_rows) release_rows();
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
    if (!flight_) {
      Outgoing o{std::move(record), qualified, std::string(action), pos, std::string(), version};
      // Taken before enrichment, which may rename the record's id.
      if (durability_) o.document = DocumentKey(o.record);
      if (auto st = Deliver(o); !st) return st;
      continue;
    }
    auto o = std::make_shared<Outgoing>(
        Outgoing{std::move(record), qualified, std::string(action), pos, std::string(), version});
    o->document = DocumentKey(o->record);
    const bool queued = flight_->Submit(
        o->document,
        [this, o] {
          if (auto st = Deliver(*o); !st) {
            std::lock_guard lock(failed_mu_);
            if (!failed_) failed_ = st.error();
          }
        },
        stop_);
    if (!queued) {
      // The stop came while waiting for room: this record is not handled.
      abandoned_ = true;
      if (durability_) return util::Fail(util::ErrorKind::kCancelled, "stopped");
      return {};
    }
  }
  return {};
}

util::Status binlogEventHandler::Deliver(Outgoing& o) {
  forumkit::HandledResp& record = o.record;
  const std::string& qualified = o.table;
  const std::string& action = o.action;
  const binlog::BinlogPosition& pos = o.pos;
  // A record cut short by the stop signal is neither sent nor kept: in the
  // durable mode the stream ends here, before any checkpoint passes it.
  auto abandon = [this](const util::Error& e) -> util::Status {
    abandoned_ = true;
    return util::Fail(e);
  };
  // Keeps `record` for later, or stops the stream when it cannot be kept.
  auto keep = [&](std::string_view stage, const std::string& reason) -> util::Status {
    if (auto st = durability_->Keep(record, stage, o.document, reason); !st) {
      abandoned_ = true;
      return util::Fail(st.error().Context("record of " + o.document + " at " + pos.file + ":" +
                                           std::to_string(pos.offset) + " can be neither delivered nor kept"));
    }
    return {};
  };
  auto started = probe_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  auto enriched = Enrich(record);
  if (probe_) probe_->Enriched(std::chrono::steady_clock::now() - started);
  if (auto& st = enriched; !st) {
    if (durability_ && st.error().Is(util::ErrorKind::kCancelled)) return abandon(st.error());
    log_.Error(st.error().Context("enrichment read failed").message(), {{"table", qualified},
                                                                        {"action", action},
                                                                        {"pk", record.PrimaryId},
                                                                        {"file", pos.file},
                                                                        {"pos", pos.offset}});
    if (durability_) {
      record.VersionType = "external";
      record.Version = o.version;
      return keep("enrich", st.error().message());
    }
    return {};
  }
  // Enrichment found nothing to send for this record (row gone, hidden):
  // skip it and go on with the rest of the event.
  if (!record.Replicate) return {};
  record.VersionType = "external";
  record.Version = o.version;
  if (durability_ && durability_->Holds(o.document)) {
    if (auto kept = keep("send", "queued behind earlier records of its document"); !kept) return kept;
    log_.Info("queued behind earlier records of its document",
              {{"table", qualified}, {"action", action}, {"pk", record.PrimaryId}});
    return {};
  }
  if (probe_) started = std::chrono::steady_clock::now();
  auto task = siteHandler_.RetrySend(record, record.DataSource, stop_);
  if (probe_) {
    const auto took = std::chrono::steady_clock::now() - started;
    // A send cut short by the stop is no failure of the site.
    if (task) {
      probe_->Sent(record.DataSource, took);
    } else if (!task.error().Is(util::ErrorKind::kCancelled)) {
      probe_->Failed(record.DataSource, took, task.error().message());
    }
  }
  if (task) {
    log_.Info("", {{"table", qualified},
                   {"action", action},
                   {"task_id", site::TaskIdValue(*task)},
                   {"pk", record.PrimaryId}});
    return {};
  }
  if (durability_ && task.error().Is(util::ErrorKind::kCancelled)) return abandon(task.error());
  log_.Error(task.error().message(), {{"table", qualified},
                                      {"action", action},
                                      {"task_id", util::Absent{}},
                                      {"pk", record.PrimaryId}});
  if (durability_) return keep("send", task.error().message());
  return {};
}

binlogEventHandler::binlogEventHandler(util::Logger& log, forumkit::ForumEventHandler& forumHandler,
                                       RecordSender& siteHandler, std::stop_token stop, Durability* durability,
                                       size_t in_flight, status::PipelineProbe* probe)
    : log_(log),
      forumHandler_(forumHandler),
      siteHandler_(siteHandler),
      stop_(std::move(stop)),
      durability_(durability),
      probe_(probe) {
  if (in_flight > 1) {
    // Room for other documents' records while one document has a backlog.
    flight_ = std::make_unique<InFlight>(in_flight, 4 * in_flight,
                                         [this](uint64_t done_through) { AdvanceCheckpoint(done_through); });
  }
}

binlogEventHandler::~binlogEventHandler() { Finish(); }

void binlogEventHandler::Finish() { flight_.reset(); }

util::Status binlogEventHandler::Failed() {
  std::lock_guard lock(failed_mu_);
  if (failed_) return util::Fail(*failed_);
  return {};
}

util::Status binlogEventHandler::OnPosSynced(const binlog::BinlogPosition& pos) {
  if (auto st = Failed(); !st) return st;
  if (!durability_ || abandoned_) return {};
  if (!flight_) return durability_->Checkpoint(pos);
  {
    std::lock_guard lock(marks_mu_);
    marks_.emplace_back(pos, flight_->submitted());
  }
  AdvanceCheckpoint(flight_->done_through());
  return {};
}

void binlogEventHandler::AdvanceCheckpoint(uint64_t done_through) {
  if (!durability_) return;
  // Under the lock, so that checkpoints are written in binlog order.
  std::lock_guard lock(marks_mu_);
  std::optional<binlog::BinlogPosition> reached;
  while (!marks_.empty() && marks_.front().second <= done_through) {
    reached = std::move(marks_.front().first);
    marks_.pop_front();
  }
  if (reached && !abandoned_) (void)durability_->Checkpoint(*reached);
}

}  // namespace pipeline
