// The exporter frame shared by the four exporters (DumpHandler::RunExporter);
// included by the files that define exporters.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "lib/forumkit/fields.h"
#include "node/dump/dump_handler.h"

namespace dump {

// Appends a record with action "index" for document `id` of `data_source`
// and returns its empty body, with room for `fields` entries.
inline forumkit::Body& AppendIndexRecord(std::vector<forumkit::HandledResp>& out, util::Value id,
                                         const char* data_source, size_t fields) {
  forumkit::HandledResp& r = out.emplace_back();
  r.Replicate = true;
  r.PrimaryId = std::move(id);
  r.DataSource = data_source;
  r.Action = "index";
  forumkit::Body& b = r.Data.emplace();
  b.reserve(fields);
  return b;
}

// Appends the "user" record of a member: "gender", "regdate" (local date of
// the Unix time), "uid", "username".
inline void AppendMemberRecord(std::vector<forumkit::HandledResp>& out, uint64_t uid, std::string&& username,
                               util::Value gender, int64_t regdate) {
  forumkit::Body& b = AppendIndexRecord(out, uid, "user", 4);
  // Keys in ascending order: each Set appends.
  b.Set("gender", std::move(gender));
  b.Set("regdate", forumkit::DateText(regdate));
  b.Set("uid", uid);
  b.Set("username", std::move(username));
}

template <mysql::Model T, class Build>
void DumpHandler::RunExporter(Exporter& ex, std::string_view table, const mysql::Criteria& q, int64_t bulk,
                              Build&& build) {
  if (progress_fd_ >= 0) ex.estimate.store(EstimateRows(table));
  ex.started = std::chrono::steady_clock::now();
  ex.running.store(true);

  std::vector<T> page;
  bool build_failed = false;
  auto st = mysql::FindInBatches(
      *db_, q, page, static_cast<size_t>(bulk), [&](std::vector<T>& rows, int) -> util::Status {
        ex.read.fetch_add(rows.size());
        std::vector<forumkit::HandledResp> records;
        records.reserve(rows.size());
        util::Status built = build(rows, records);
        // Dispatched even when part of the build failed: what it has is sent.
        if (!records.empty()) ch_->Dispatch(ex, std::move(records));
        if (!built) build_failed = true;
        return built;
      });
  if (!st) {
    ex.stopped_early.store(true);
    // A failure of the build was logged where it happened, with its table.
    if (!build_failed) {
      log_.Error(st.error().message(), {{"table", std::string(table)}, {"action", "read"}});
    }
  }
  ex.group.Wait();
  ex.ended = std::chrono::steady_clock::now();
  // finished before running goes false: a reader that sees running false
  // after the start also sees finished.
  ex.finished.store(true);
  ex.running.store(false);
}

}  // namespace dump
