// The Discuz layout and its forum adapter: member, profile, thread and post row events to
// change records, completed from the forum database through the Discuz
// record models.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/forumkit/analysis.h"
#include "lib/forumkit/handler.h"
#include "lib/forumkit/inserted_row.h"
#include "lib/forumkit/layout.h"
#include "lib/mysql/session.h"

namespace discuz {

class DiscuzEventHandler final : public forumkit::ForumEventHandler {
 public:
  // `db` is the forum database session, shared with the rest of the service;
  // `tablePrefix` names the watched tables and the tables read.
  DiscuzEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName, std::string tablePrefix);

  // "<db>.<prefix>common_member", "...common_member_profile",
  // "...forum_thread" and "...forum_post".
  const std::string& memberTableName() const;
  const std::string& memberProfileTableName() const;
  const std::string& threadTableName() const;
  const std::string& threadContentTableName() const;

  // One record for the first row image (first before/after pair) of an event
  // on a watched table, and one per before/after pair of a thread update; a
  // profile deletion gives none, a post deletion one blank unmarked record.
  // Empty for other tables and actions. Too few rows, a short row, or a user
  // name/subject that is not text or a post text that is not a byte string
  // is an error.
  util::Result<std::vector<forumkit::HandledResp>> Analysis(std::string_view table, std::string_view action,
                                                            std::span<const util::Row> rows) override;
  // The watched tables.
  bool Handles(std::string_view table) const override { return rules_.RoleOf(table).has_value(); }
  // "user": the member document (uid, username, gender, regdate) from the
  // member with its profile; a member without one is sent only as "delete",
  // with the body Analysis built. "content": the thread document from the
  // thread and its first post ("thread-<tid>"), not sent while the first
  // post is missing or empty; a "delete" is sent with an empty body without
  // reading. The row the last Analysis call's insert wrote may take a moment
  // to become visible and is read through an InsertedRowReader. A failed
  // read is returned.
  util::Status LoadRowData(forumkit::HandledResp& record, std::stop_token stop) override;

 private:
  // The watched tables by role.
  enum Role : int { kMember, kProfile, kThread, kPost };

  util::Result<forumkit::HandledResp> RowRecord(Role role, forumkit::Action action, const util::Row& row,
                                             const util::Row* after) const;
  util::Result<forumkit::HandledResp> memberInsert(const util::Row& row) const;
  util::Result<forumkit::HandledResp> memberUpdate(const util::Row& before, const util::Row& after) const;
  util::Result<forumkit::HandledResp> memberDelete(const util::Row& row) const;
  util::Result<forumkit::HandledResp> memberProfileInsert(const util::Row& row) const;
  util::Result<forumkit::HandledResp> memberProfileUpdate(const util::Row& before, const util::Row& after) const;
  util::Result<forumkit::HandledResp> threadInsert(const util::Row& row) const;
  util::Result<forumkit::HandledResp> threadUpdate(const util::Row& before, const util::Row& after) const;
  util::Result<forumkit::HandledResp> threadDelete(const util::Row& row) const;
  util::Result<forumkit::HandledResp> threadContentInsert(const util::Row& row) const;
  util::Result<forumkit::HandledResp> threadContentUpdate(const util::Row& before, const util::Row& after) const;
  util::Status loadMember(forumkit::HandledResp& record, const std::stop_token& stop) const;
  util::Status loadThread(forumkit::HandledResp& record, const std::stop_token& stop) const;
  // The row an insert event wrote, which completing its record reads.
  struct FreshRow {
    Role table;
    uint64_t id;  // uid or tid
  };
  bool isFresh(Role table, uint64_t id) const { return fresh_ && fresh_->table == table && fresh_->id == id; }

  std::shared_ptr<const mysql::Session> db_;
  mutable forumkit::InsertedRowReader inserted_;
  std::optional<FreshRow> fresh_;  // set by Analysis for LoadRowData
  std::string tablePrefix_;
  forumkit::EventRules rules_;
};

// The Discuz adapter on session `db` for tables `dbName`.`tablePrefix`*.
std::unique_ptr<forumkit::ForumEventHandler> NewDiscuzEventHandler(std::shared_ptr<const mysql::Session> db,
                                                                   std::string dbName, std::string tablePrefix);

// The Discuz layout: "discuz", its four tables, with exporters.
const forumkit::Layout& Layout();

}  // namespace discuz
