// The bulk export contract: an exporter pages through one table of the forum
// database and hands each page's records to a sink, which does the rest
// (dispatch, counting, progress, logging).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/forumkit/record.h"
#include "lib/mysql/model.h"
#include "lib/mysql/session.h"
#include "lib/util/error.h"

namespace forumkit {

// Where the pages of an export go. Called from the exporter's thread.
class ExportSink {
 public:
  virtual ~ExportSink() = default;
  // One page: `rows` rows were read and became `records` (possibly fewer,
  // possibly none).
  virtual void Page(size_t rows, std::vector<HandledResp> records) = 0;
  // A read of `table` failed with `error`; called once per failed read.
  virtual void ReadFailed(std::string_view table, const util::Error& error) = 0;
};

// What the exporters of a run are made from: [forum] and [dump] settings.
struct ExportSettings {
  std::string table_prefix;
  int64_t member_bulk_size = 1;
  int64_t thread_bulk_size = 1;
  std::string thread_condition;  // [dump] thread_condition; empty: the layout's default
};

// One exporter of a layout.
struct Export {
  std::string name;   // shown in logs and progress ("discuzMember")
  std::string index;  // the index its batches go to ("user", "content")
  std::string table;  // the table it pages through, for the row estimate
  // Pages through the table on `db`, each page to `sink`. Fails when a read
  // failed (the sink was told); the pages read until then were handed over.
  std::function<util::Status(const mysql::Session& db, ExportSink& sink)> run;
};

// The exporter `name` to index `index` that pages through
// <prefix>`table` with `run(db, settings, "<prefix>table", sink)`.
using ExportRun = util::Status (*)(const mysql::Session& db, const ExportSettings& settings,
                                   const std::string& table, ExportSink& sink);
Export MakeExport(std::string name, std::string index, const ExportSettings& settings, std::string_view table,
                  ExportRun run);

// Reads the rows of model T chosen by `q` in pages of `bulk` ordered by
// primary key; `build(page, records)` turns each page into records (returning
// util::Status, having told the sink of its own failed reads) and the page
// goes to `sink` even when the build failed. A build failure ends the paging
// after its page; a failed page read is told to the sink with `table`.
template <mysql::Model T, class Build>
util::Status ExportPages(const mysql::Session& db, std::string_view table, const mysql::Criteria& q, int64_t bulk,
                         ExportSink& sink, Build&& build) {
  std::vector<T> page;
  bool build_failed = false;
  auto st = mysql::FindInBatches(db, q, page, static_cast<size_t>(bulk),
                                 [&](std::vector<T>& rows, int) -> util::Status {
                                   std::vector<HandledResp> records;
                                   records.reserve(rows.size());
                                   util::Status built = build(rows, records);
                                   sink.Page(rows.size(), std::move(records));
                                   if (!built) build_failed = true;
                                   return built;
                                 });
  if (!st && !build_failed) sink.ReadFailed(table, st.error());
  return st;
}

}  // namespace forumkit
