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

  // Exactly one record for the first row image (first before/after pair) of a
  // member or thread event; empty for other tables and actions.
  util::Result<std::vector<forumkit::HandledResp>> Analysis(std::string_view table, std::string_view action,
                                                            std::span<const util::Row> rows) override;
  // The watched tables.
  bool Handles(std::string_view table) const override { return rules_.RoleOf(table).has_value(); }
  // Leaves the record as it is.
  util::Status LoadRowData(forumkit::HandledResp& record, std::stop_token stop) override;

  // "<db>.<prefix>members" and "<db>.<prefix>threads".
  const std::string& memberTableName() const;
  const std::string& threadTableName() const;

 private:
  util::Result<forumkit::HandledResp> memberInsert(const util::Row& row) const;
  util::Result<forumkit::HandledResp> memberDelete(const util::Row& row) const;
  util::Result<forumkit::HandledResp> memberUpdate(const util::Row& before, const util::Row& after) const;
  util::Result<forumkit::HandledResp> threadInsert(const util::Row& row) const;
  util::Result<forumkit::HandledResp> threadDelete(const util::Row& row) const;
  util::Result<forumkit::HandledResp> threadUpdate(const util::Row& before, const util::Row& after) const;

  forumkit::EventRules rules_;
};

// The PHPWind adapter for tables `dbName`.`tablePrefix`*.
std::unique_ptr<forumkit::ForumEventHandler> NewPHPWindEventHandler(std::string dbName, std::string tablePrefix);

// The PHPWind layout: "phpwind", tables members and threads, no exporters.
const forumkit::Layout& Layout();

}  // namespace phpwind
