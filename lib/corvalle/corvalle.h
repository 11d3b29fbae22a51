// The Corvalle forum adapter: member and thread row events of the site's
// PHPWind-style tables to change records, completed from the forum database.
#pragma once

#include <memory>
#include <string>

#include "lib/forumkit/handler.h"
#include "lib/forumkit/inserted_row.h"
#include "lib/mysql/session.h"

namespace corvalle {

class CorvalleEventHandler final : public forumkit::ForumEventHandler {
 public:
  // `db` is the forum database session, shared with the rest of the service.
  CorvalleEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName, std::string tablePrefix);

  // Exactly one record for the first row image (first before/after pair) of a
  // member or thread event; empty for other tables and actions. Too few rows,
  // a short row or a username/subject that is not text is an error.
  util::Result<std::vector<forumkit::HandledResp>> Analysis(std::string_view table, std::string_view action,
                                                            std::span<const util::Row> rows) override;
  // Rebuilds the body of a "user" or "content" record from pw_members, or
  // pw_threads with pw_tmsgs; a failed query clears Replicate.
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

  std::shared_ptr<const mysql::Session> db_;
  forumkit::InsertedRowReader inserted_;
  std::string dbName_;
  std::string tablePrefix_;
  std::string member_table_;
  std::string thread_table_;
};

// The Corvalle adapter on session `db` for tables `dbName`.`tablePrefix`*.
std::unique_ptr<forumkit::ForumEventHandler> NewCorvalleEventHandler(std::shared_ptr<const mysql::Session> db,
                                                                     std::string dbName, std::string tablePrefix);

}  // namespace corvalle
