// The PHPWind forum adapter: member and thread row events to change records,
// from the event's values alone (no database reads).
#pragma once

#include <memory>
#include <string>

#include "lib/forumkit/handler.h"

namespace phpwind {

class PHPWindEventHandler final : public forumkit::ForumEventHandler {
 public:
  PHPWindEventHandler(std::string dbName, std::string tablePrefix);

  // Exactly one record for the first row image (first before/after pair) of a
  // member or thread event; empty for other tables and actions.
  util::Result<std::vector<forumkit::HandledResp>> Analysis(std::string_view table, std::string_view action,
                                                            std::span<const util::Row> rows) override;
  // Leaves the record as it is.
  void LoadRowData(forumkit::HandledResp& record) override;

  // "<db>.<prefix>members" and "<db>.<prefix>threads".
  const std::string& memberTableName() const { return member_table_; }
  const std::string& threadTableName() const { return thread_table_; }

 private:
  util::Result<forumkit::HandledResp> memberInsert(const util::Row& row) const;
  util::Result<forumkit::HandledResp> memberDelete(const util::Row& row) const;
  util::Result<forumkit::HandledResp> memberUpdate(const util::Row& before, const util::Row& after) const;
  util::Result<forumkit::HandledResp> threadInsert(const util::Row& row) const;
  util::Result<forumkit::HandledResp> threadDelete(const util::Row& row) const;
  util::Result<forumkit::HandledResp> threadUpdate(const util::Row& before, const util::Row& after) const;

  std::string dbName_;
  std::string tablePrefix_;
  std::string member_table_;
  std::string thread_table_;
};

std::unique_ptr<forumkit::ForumEventHandler> NewPHPWindEventHandler(std::string dbName, std::string tablePrefix);

}  // namespace phpwind
