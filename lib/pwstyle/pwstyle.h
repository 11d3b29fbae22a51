// The adapter of the customer sites whose databases use the PHPWind table
// layout (Corvalle and Tarnwick). The sites differ only in data: their board
// rules, the "status" of a thread document, their thread query and whether
// edits of a thread's text (pw_tmsgs) are watched.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/forumkit/analysis.h"
#include "lib/forumkit/handler.h"
#include "lib/forumkit/resync.h"
#include "lib/forumkit/visible_row.h"
#include "lib/mysql/session.h"
#include "lib/util/value.h"

namespace pwstyle {

// Which boards' threads are sent on creation (and, with `on_update`, on
// update). Deletions are sent whatever the board.
struct BoardRule {
  bool listed_only = false;         // true: only the listed boards pass; false: all but them
  std::span<const uint64_t> fids;   // the listed boards; must outlive the adapter
  bool on_update = false;           // updates of a thread now outside are unmarked
  // Whether a thread in board `fid` passes.
  bool Passes(uint64_t fid) const;
};

// "status" of a thread document from its "ifcheck" result value.
using ThreadStatus = int64_t (*)(const util::Value& ifcheck);

// What makes one site.
struct Site {
  // The thread query on pw_threads joined with pw_tmsgs, the thread id its
  // one parameter; columns tid, fid, subject, authorid, hits, replies,
  // ifcheck, created_at, content.
  std::string_view thread_sql;
  ThreadStatus status = nullptr;
  BoardRule boards;
  // Whether edits of <prefix>tmsgs are watched (updates only: text rows
  // come and go with their thread).
  bool watch_text = false;
};

// The tables a re-sync of a site walks: a thread is shown while its ifcheck
// is 1; members are always shown.
inline constexpr std::array<forumkit::ResyncTable, 2> kResyncTables = {{
    {"members", "members", "uid", std::nullopt},
    {"threads", "threads", "tid", forumkit::HiddenWhen{"ifcheck", forumkit::HiddenWhen::Test::kNotOne, 1}},
}};

class PwEventHandler : public forumkit::ForumEventHandler {
 public:
  // `db` is the forum database session, shared with the rest of the service;
  // the tables are `dbName`.`tablePrefix`members, threads (and tmsgs).
  PwEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName, std::string tablePrefix, Site site);

  // One record per row image (per before/after pair) of a member or thread
  // event or of a watched thread text update, columns found by name; empty
  // for other tables and actions. Too few rows, a short row, a missing
  // column, a username/subject that is not text, a thread text that is not a
  // byte string or an id or state that is not an integer is an error.
  //  members (uid 0, username 1, gender 9), data source "user", id the uid:
  //   insert "create" marked, body uid, username, gender (read unsigned);
  //   delete "delete" marked, body uid; update "update", body uid and the
  //   after image's username and gender (read signed), marked when either
  //   changed.
  //  threads (tid 0, fid 1, subject 6, ifcheck 9), data source "content":
  //   insert "create" marked when ifcheck is 1 and the board passes; delete
  //   "delete" marked; update: an ifcheck change is marked ("delete" unless
  //   the new ifcheck is 1), else a board move or subject change ("update").
  //  tmsgs (tid 0, content 11): "index" marked when the text changed.
  // An update's record carries what it changed of the columns the
  // completion reads back (HandledResp::Check) when the tables are those the
  // completion reads (prefix pw_ in the session's database).
  util::Result<std::vector<forumkit::HandledResp>> Analysis(std::string_view table, std::string_view action,
                                                            std::span<const std::string> columns,
                                                            std::span<const std::string> charsets,
                                                            std::span<const util::Row> rows) override;
  // The watched tables.
  bool Handles(std::string_view table) const override { return rules_.RoleOf(table).has_value(); }
  std::vector<forumkit::WatchedTable> Watched() const override { return rules_.Watched(); }
  // Rebuilds the body of a "user" record from pw_members (whatever the
  // configured prefix: uid, username and gender as read, null when the row is
  // gone; "regdate" the local date of the registration time) or of a
  // "content" record from the site's thread query (id "thread-<tid>"). A
  // "create" record's row, and the row of an update whose change it must
  // show (Check), are read through a VisibleRowReader. Fails when a query
  // fails.
  util::Status LoadRowData(forumkit::HandledResp& record, std::stop_token stop) override;
  // The members of all "user" records in one read of pw_members and the
  // threads of all "content" records in one of the site's thread query
  // (for many ids); the documents LoadRowData gives.
  Completed LoadRowDataBatch(std::span<forumkit::HandledResp> records, std::stop_token stop) override;

  // "<db>.<prefix>members", "<db>.<prefix>threads" and "<db>.<prefix>tmsgs"
  // (empty when not watched).
  const std::string& memberTableName() const;
  const std::string& threadTableName() const;
  const std::string& threadContentTableName() const;

 private:
  util::Result<forumkit::HandledResp> Record(int role, forumkit::Action action, const forumkit::RowFields& row,
                                             const forumkit::RowFields* after) const;
  util::Result<forumkit::HandledResp> MemberRecord(forumkit::Action action, const forumkit::RowFields& row,
                                                   const forumkit::RowFields* after) const;
  util::Result<forumkit::HandledResp> ThreadRecord(forumkit::Action action, const forumkit::RowFields& row,
                                                   const forumkit::RowFields* after) const;
  util::Result<forumkit::HandledResp> TextRecord(const forumkit::RowFields& before, const forumkit::RowFields& after) const;
  util::Status LoadMember(forumkit::HandledResp& record, std::stop_token stop);
  util::Status LoadThread(forumkit::HandledResp& record, std::stop_token stop);

  std::shared_ptr<const mysql::Session> db_;
  Site site_;
  forumkit::EventRules rules_;
  // The events' tables are those the queries read: their images tell what
  // a read must show.
  bool checks_ = false;
  // The site's thread query for a list of ids; empty when its one-row form
  // cannot be turned into one (records are then completed one at a time).
  std::string thread_batch_sql_;
  // Apart, so that a backlog of rows created and deleted and one of rows
  // changed again keep their quiet times apart.
  forumkit::VisibleRowReader inserted_;
  forumkit::VisibleRowReader changed_;
};

}  // namespace pwstyle
