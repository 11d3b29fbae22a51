// The Discuz layout and its forum adapter: member, profile, thread and post row events to
// change records, completed from the forum database through the Discuz
// record models.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/forumkit/analysis.h"
#include "lib/forumkit/handler.h"
#include "lib/forumkit/visible_row.h"
#include "lib/forumkit/layout.h"
#include "lib/mysql/session.h"
#include "model/discuz/model.h"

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

  // One record per row image (per before/after pair) of an event on a
  // watched table, columns found by name; a profile deletion gives none, a
  // post deletion one blank unmarked record. Events on the split post tables
  // (<prefix>forum_post_<n>) count as forum_post's. Empty for other tables
  // and actions. Too few rows, a short row, a missing column, or a user
  // name/subject that is not text, a post text that is not a byte string or
  // an id, state or order that is not an integer is an error.
  // An update's record carries what it changed of the columns the
  // completion reads back (HandledResp::Check): a member's name, a profile's
  // gender, a thread's display order, subject and board, a first post's
  // text; when the tables are those of the session's database.
  util::Result<std::vector<forumkit::HandledResp>> Analysis(std::string_view table, std::string_view action,
                                                            std::span<const std::string> columns,
                                                            std::span<const std::string> charsets,
                                                            std::span<const util::Row> rows) override;
  // The watched tables and the split post tables.
  bool Handles(std::string_view table) const override { return rules_.RoleOf(WatchedName(table)).has_value(); }
  std::vector<forumkit::WatchedTable> Watched() const override { return rules_.Watched(); }
  // A split post table's are the post table's.
  std::vector<std::string_view> ColumnsRead(std::string_view table) const override {
    return ForumEventHandler::ColumnsRead(WatchedName(table));
  }
  // "user": the member document (uid, username, gender, regdate) from the
  // member with its profile; a member without one is sent only as "delete",
  // with the body Analysis built. "content": the thread document from the
  // thread and its first post ("thread-<tid>"), not sent while the first
  // post is missing or empty; a "delete" is sent with an empty body without
  // reading. The row an insert wrote may take a moment to become visible,
  // and one an update changed to show the change (Check): both are read
  // through a VisibleRowReader. A failed read is returned.
  util::Status LoadRowData(forumkit::HandledResp& record, std::stop_token stop) override;
  // The members of all "user" records with their profiles in one read, the
  // threads of all "content" records in one, and their first posts in one
  // per post table; the documents LoadRowData gives.
  Completed LoadRowDataBatch(std::span<forumkit::HandledResp> records, std::stop_token stop) override;

 private:
  // The watched tables by role.
  enum Role : int { kMember, kProfile, kThread, kPost };

  util::Result<forumkit::HandledResp> RowRecord(Role role, forumkit::Action action, const forumkit::RowFields& row,
                                             const forumkit::RowFields* after) const;
  util::Result<forumkit::HandledResp> memberInsert(const forumkit::RowFields& row) const;
  util::Result<forumkit::HandledResp> memberUpdate(const forumkit::RowFields& before, const forumkit::RowFields& after) const;
  util::Result<forumkit::HandledResp> memberDelete(const forumkit::RowFields& row) const;
  util::Result<forumkit::HandledResp> memberProfileInsert(const forumkit::RowFields& row) const;
  util::Result<forumkit::HandledResp> memberProfileUpdate(const forumkit::RowFields& before, const forumkit::RowFields& after) const;
  util::Result<forumkit::HandledResp> threadInsert(const forumkit::RowFields& row) const;
  util::Result<forumkit::HandledResp> threadUpdate(const forumkit::RowFields& before, const forumkit::RowFields& after) const;
  util::Result<forumkit::HandledResp> threadDelete(const forumkit::RowFields& row) const;
  util::Result<forumkit::HandledResp> threadContentInsert(const forumkit::RowFields& row) const;
  util::Result<forumkit::HandledResp> threadContentUpdate(const forumkit::RowFields& before, const forumkit::RowFields& after) const;
  util::Status loadMember(forumkit::HandledResp& record, const std::stop_token& stop) const;
  util::Status loadThread(forumkit::HandledResp& record, const std::stop_token& stop) const;
  // The member document of `record` from member `m` read with its profile
  // (zero: not found), whose text is moved out.
  static void FillMember(forumkit::HandledResp& record, discuz_model::CommonMember& m);
  // The document of thread `tid` from its row `t` (zero: not found; its text
  // is moved out) and its first post's `message` (empty: none).
  static void FillThread(forumkit::HandledResp& record, uint64_t tid, discuz_model::ForumThread& t,
                         std::string message);
  // Whether `record` was made by an insert into `table`: its row may not be
  // visible yet (see VisibleRowReader). Analysis notes the table's role + 1.
  static bool isFresh(const forumkit::HandledResp& record, Role table) { return record.Note == table + 1; }
  // Whether `record`'s change altered the row of `table` it is completed
  // from: the row may not show it yet.
  static bool isChanged(const forumkit::HandledResp& record, Role table) {
    return !record.Check.empty() && record.Check.table() == table;
  }
  // `table`, or "<db>.<prefix>forum_post" for a split post table.
  std::string_view WatchedName(std::string_view table) const;

  std::shared_ptr<const mysql::Session> db_;
  // Apart, so that a backlog of rows created and deleted and one of rows
  // changed again keep their quiet times apart.
  mutable forumkit::VisibleRowReader inserted_;
  mutable forumkit::VisibleRowReader changed_;
  // The watched tables are those the completion reads (the session's
  // database): their images tell what a read must show.
  bool checks_ = false;
  std::string tablePrefix_;
  forumkit::EventRules rules_;
};

// The Discuz adapter on session `db` for tables `dbName`.`tablePrefix`*.
std::unique_ptr<forumkit::ForumEventHandler> NewDiscuzEventHandler(std::shared_ptr<const mysql::Session> db,
                                                                   std::string dbName, std::string tablePrefix);

// The Discuz layout: "discuz", its four tables, with exporters.
const forumkit::Layout& Layout();

}  // namespace discuz
