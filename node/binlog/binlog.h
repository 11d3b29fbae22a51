// The row pipeline of replicate: row event -> adapter records -> enrichment
// -> version stamp -> one signed notification per record -> one log entry.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <stop_token>
#include <string_view>

#include "lib/forumkit/handler.h"
#include "lib/binlog/client.h"
#include "lib/site/site_handler.h"
#include "lib/util/logger.h"
#include "lib/util/value.h"

namespace pipeline {

// What the pipeline sends through: SiteHandler in the service; a seam for
// tests that need to see the records without a site service.
class RecordSender {
 public:
  virtual ~RecordSender() = default;
  // Sends one record to index `idx` with the site client's retries; `stop`
  // cuts a request short.
  virtual util::Result<site::TaskId> RetrySend(const forumkit::HandledResp& record, std::string_view idx,
                                               std::stop_token stop) = 0;
};

// Sends through a SiteHandler, which must outlive it.
class SiteSender final : public RecordSender {
 public:
  explicit SiteSender(site::SiteHandler& site) : site_(site) {}
  util::Result<site::TaskId> RetrySend(const forumkit::HandledResp& record, std::string_view idx,
                                       std::stop_token stop) override {
    return site_.RetrySend(std::span<const forumkit::HandledResp>(&record, 1), idx, stop);
  }

 private:
  site::SiteHandler& site_;
};

// One per process; runs on the binlog client's runner thread, one event at a
// time. The logger, adapter and sender must outlive it. Every callback
// accepts: nothing a record meets stops the stream.
class binlogEventHandler final : public binlog::BinlogEventHandler {
 public:
  // `stop` (from the service's stop signal) cuts short the waits of an
  // event in progress: enrichment pauses and site requests.
  binlogEventHandler(util::Logger& log, forumkit::ForumEventHandler& forumHandler, RecordSender& siteHandler,
                     std::stop_token stop = {})
      : log_(log), forumHandler_(forumHandler), siteHandler_(siteHandler), stop_(std::move(stop)) {}

  // Handles one row event of table `schema`.`table` that ends at binlog
  // position `pos`: every record the adapter marks is enriched, stamped with
  // the event's version (milliseconds of the entry time) and sent on its own;
  // each send is logged with "table", "action", "task_id" and "pk". A record
  // that enrichment unmarks is skipped silently; one whose enrichment read
  // failed is skipped with one error entry ("enrichment read failed: ...",
  // with "table", "action", "pk", "file" and "pos"); an event the adapter
  // cannot read is skipped with one warning entry, or, when the table's
  // columns no longer fit the adapter (a column missing or of another kind),
  // with one error entry with "table", "action", "file" and "pos". `columns`
  // names the row images' columns (none: the forum's reference layout).
  // `release_rows`, when set, is called once the adapter has read the rows.
  // Never fails: the stream goes on whatever happens to a record.
  void HandleRows(std::string_view schema, std::string_view table, std::string_view action,
                  std::span<const util::Row> rows, const binlog::BinlogPosition& pos = {},
                  std::span<const std::string> columns = {}, const std::function<void()>& release_rows = {});

  // The binlog client's row callback: HandleRows, then success.
  util::Status OnRow(const binlog::RowsEvent& e) override {
    HandleRows(e.table->schema, e.table->name, e.action, e.rows, e.pos, e.table->columns, e.release_rows);
    return {};
  }

 private:
  util::Logger& log_;
  forumkit::ForumEventHandler& forumHandler_;
  RecordSender& siteHandler_;
  std::stop_token stop_;
};

}  // namespace pipeline
