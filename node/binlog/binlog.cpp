#include "node/binlog/binlog.h"

#include <chrono>
#include <condition_variable>
#include <string>

namespace pipeline {

bool PauseFor(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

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
    {
      std::lock_guard lock(durability_->adapter_mutex());
      st = forumHandler_.LoadRowData(record, stop_);
    }
    if (st || st.error().Is(util::ErrorKind::kCancelled) || attempt == std::size(kDurableAttemptPauses)) return st;
    if (!PauseFor(kDurableAttemptPauses[attempt], stop_)) return util::Fail(util::ErrorKind::kCancelled, "stopped");
  }
}

util::Status binlogEventHandler::HandleRows(std::string_view schema, std::string_view table, std::string_view action,
                                            std::span<const util::Row> rows, const binlog::BinlogPosition& pos,
                                            std::span<const std::string> columns) {
  // One clock reading per event: every record of the event carries the same version.
  const auto now = std::chrono::system_clock::now();
  const int64_t version =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 1'000'000;

  std::string qualified;
  qualified.reserve(schema.size() + 1 + table.size());
  qualified.append(schema).append(".").append(table);

  util::Result<std::vector<forumkit::HandledResp>> records;
  if (durability_) {
    std::lock_guard lock(durability_->adapter_mutex());
    records = forumHandler_.Analysis(qualified, action, columns, rows);
  } else {
    records = forumHandler_.Analysis(qualified, action, columns, rows);
  }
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
  // A record cut short by the stop signal is neither sent nor kept: in the
  // durable mode the stream ends here, before any checkpoint passes it.
  auto abandon = [this](const util::Error& e) -> util::Status {
    abandoned_ = true;
    return util::Fail(e);
  };
  // Keeps `record` for later, or stops the stream when it cannot be kept.
  auto keep = [&](const forumkit::HandledResp& record, std::string_view stage, const std::string& document,
                  const std::string& reason) -> util::Status {
    if (auto st = durability_->Keep(record, stage, document, reason); !st) {
      abandoned_ = true;
      return util::Fail(st.error().Context("record of " + document + " at " + pos.file + ":" +
                                           std::to_string(pos.offset) + " can be neither delivered nor kept"));
    }
    return {};
  };
  for (auto& record : *records) {
    if (!record.Replicate) continue;
    // Taken before enrichment, which may rename the record's id.
    const std::string document = durability_ ? DocumentKey(record) : std::string();
    if (auto st = Enrich(record); !st) {
      if (durability_ && st.error().Is(util::ErrorKind::kCancelled)) return abandon(st.error());
      log_.Error(st.error().Context("enrichment read failed").message(), {{"table", qualified},
                                                                          {"action", std::string(action)},
                                                                          {"pk", record.PrimaryId},
                                                                          {"file", pos.file},
                                                                          {"pos", pos.offset}});
      if (durability_) {
        record.VersionType = "external";
        record.Version = version;
        if (auto kept = keep(record, "enrich", document, st.error().message()); !kept) return kept;
      }
      continue;
    }
    // Enrichment found nothing to send for this record (row gone, hidden):
    // skip it and go on with the rest of the event.
    if (!record.Replicate) continue;
    record.VersionType = "external";
    record.Version = version;
    if (durability_ && durability_->Holds(document)) {
      if (auto kept = keep(record, "send", document, "queued behind earlier records of its document"); !kept) {
        return kept;
      }
      log_.Info("queued behind earlier records of its document", {{"table", qualified},
                                                                  {"action", std::string(action)},
                                                                  {"pk", record.PrimaryId}});
      continue;
    }
    auto task = siteHandler_.RetrySend(record, record.DataSource, stop_);
    if (task) {
      log_.Info("", {{"table", qualified},
                     {"action", std::string(action)},
                     {"task_id", site::TaskIdValue(*task)},
                     {"pk", record.PrimaryId}});
      continue;
    }
    if (durability_ && task.error().Is(util::ErrorKind::kCancelled)) return abandon(task.error());
    log_.Error(task.error().message(), {{"table", qualified},
                                        {"action", std::string(action)},
                                        {"task_id", util::Absent{}},
                                        {"pk", record.PrimaryId}});
    if (durability_) {
      if (auto kept = keep(record, "send", document, task.error().message()); !kept) return kept;
    }
  }
  return {};
}

}  // namespace pipeline
