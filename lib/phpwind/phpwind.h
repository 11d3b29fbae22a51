// The PHPWind forum adapter: member and thread row events to change records,
// from the event's values alone (no database reads).
#pragma once

#include <memory>
#include <string>

#include "lib/forumkit/analysis.h"
#include "lib/forumkit/handler.h"
#include "lib/forumkit/layout.h"

namespace phpwind {

class PHPWindEventHandler final : public forumkit::ForumEventHandler {
 public:
  PHPWindEventHandler(std::string dbName, std::string tablePrefix);

  // One record per row image (per before/after pair) of a member or thread
  // event, columns found by name, ids and ifcheck read at any integer width;
  // empty for other tables and actions.
  util::Result<std::vector<forumkit::HandledResp>> Analysis(std::string_view table, std::string_view action,
                                                            std::span<const std::string> columns,
                                                            std::span<const std::string> charsets,
                                                            std::span<const util::Row> rows) override;
  // The watched tables.
  bool Handles(std::string_view table) const override { return rules_.RoleOf(table).has_value(); }
  std::vector<forumkit::WatchedTable> Watched() const override { return rules_.Watched(); }
  // Leaves the record as it is.
  util::Status LoadRowData(forumkit::HandledResp& record, std::stop_token stop) override;

  // "<db>.<prefix>members" and "<db>.<prefix>threads".
  const std::string& memberTableName() const;
  const std::string& threadTableName() const;

 private:
  util::Result<forumkit::HandledResp> memberInsert(const forumkit::RowFields& row) const;
  util::Result<forumkit::HandledResp> memberDelete(const forumkit::RowFields& row) const;
  util::Result<forumkit::HandledResp> memberUpdate(const forumkit::RowFields& before, const forumkit::RowFields& after) const;
  util::Result<forumkit::HandledResp> threadInsert(const forumkit::RowFields& row) const;
  util::Result<forumkit::HandledResp> threadDelete(const forumkit::RowFields& row) const;
  util::Result<forumkit::HandledResp> threadUpdate(const forumkit::RowFields& before, const forumkit::RowFields& after) const;

  forumkit::EventRules rules_;
};

// The PHPWind adapter for tables `dbName`.`tablePrefix`*.
std::unique_ptr<forumkit::ForumEventHandler> NewPHPWindEventHandler(std::string dbName, std::string tablePrefix);

// The PHPWind layout: "phpwind", tables members and threads, no exporters.
const forumkit::Layout& Layout();

}  // namespace phpwind
