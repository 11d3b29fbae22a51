#include "node/binlog/binlog.h"

#include <chrono>
#include <string>

namespace pipeline {

void binlogEventHandler::HandleRows(std::string_view schema, std::string_view table, std::string_view action,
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
    return;
  }
  if (!records) {
    log_.Warning("skipped unreadable row event: " + records.error().message(),
                 {{"table", qualified}, {"action", std::string(action)}});
    return;
  }
  for (auto& record : *records) {
    if (!record.Replicate) continue;
    if (auto st = forumHandler_.LoadRowData(record, stop_); !st) {
      log_.Error(st.error().Context("enrichment read failed").message(), {{"table", qualified},
                                                                          {"action", std::string(action)},
                                                                          {"pk", record.PrimaryId},
                                                                          {"file", pos.file},
                                                                          {"pos", pos.offset}});
      continue;
    }
    // Enrichment found nothing to send for this record (row gone, hidden):
    // skip it and go on with the rest of the event.
    if (!record.Replicate) continue;
    record.VersionType = "external";
    record.Version = version;
    auto task = siteHandler_.RetrySend(record, record.DataSource, stop_);
    if (task) {
      log_.Info("", {{"table", qualified},
                     {"action", std::string(action)},
                     {"task_id", site::TaskIdValue(*task)},
                     {"pk", record.PrimaryId}});
    } else {
      log_.Error(task.error().message(), {{"table", qualified},
                                          {"action", std::string(action)},
                                          {"task_id", util::Absent{}},
                                          {"pk", record.PrimaryId}});
    }
  }
}

}  // namespace pipeline
