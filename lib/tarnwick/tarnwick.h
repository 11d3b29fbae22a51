// The Tarnwick forum adapter: member, thread and thread text row events of the
// site's PHPWind-style tables to change records, completed from the forum
// database. Only threads of a fixed list of boards are sent on creation and
// update.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/forumkit/handler.h"
#include "lib/forumkit/inserted_row.h"
#include "lib/mysql/session.h"

namespace tarnwick {

// The boards whose threads the Tarnwick site indexes; the assembly hands this
// list to NewTarnwickEventHandler. Only membership matters, not the order.
inline constexpr std::array<uint64_t, 22> kBoardIds = {247, 179, 180, 183, 300, 178, 174, 273, 284, 368, 373,
                                                       378, 376, 374, 285, 346, 188, 193, 335, 377, 240, 305};

class TarnwickEventHandler final : public forumkit::ForumEventHandler {
 public:
  // `db` is the forum database session, shared with the rest of the service;
  // `fids` the boards whose threads are sent on creation and update.
  TarnwickEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName, std::string tablePrefix,
                       std::vector<uint64_t> fids);

  // Exactly one record for the first row image (first before/after pair) of a
  // member or thread event or of a thread text update; empty for other
  // tables and actions. Too few rows, a short row, or a username/subject that
  // is not text or a thread text that is not a byte string is an error.
  util::Result<std::vector<forumkit::HandledResp>> Analysis(std::string_view table, std::string_view action,
                                                            std::span<const util::Row> rows) override;
  // Rebuilds the body of a "user" or "content" record from pw_members, or
  // pw_threads with pw_tmsgs; a failed query clears Replicate.
  void LoadRowData(forumkit::HandledResp& record) override;

  // "<db>.<prefix>members", "<db>.<prefix>threads" and "<db>.<prefix>tmsgs".
  const std::string& memberTableName() const { return member_table_; }
  const std::string& threadTableName() const { return thread_table_; }
  const std::string& threadContentTableName() const { return thread_content_table_; }

 private:
  util::Result<forumkit::HandledResp> memberInsert(const util::Row& row) const;
  util::Result<forumkit::HandledResp> memberDelete(const util::Row& row) const;
  util::Result<forumkit::HandledResp> memberUpdate(const util::Row& before, const util::Row& after) const;
  util::Result<forumkit::HandledResp> threadInsert(const util::Row& row) const;
  util::Result<forumkit::HandledResp> threadDelete(const util::Row& row) const;
  util::Result<forumkit::HandledResp> threadUpdate(const util::Row& before, const util::Row& after) const;
  util::Result<forumkit::HandledResp> threadContentUpdate(const util::Row& before, const util::Row& after) const;
  bool listed(uint64_t fid) const;

  std::shared_ptr<const mysql::Session> db_;
  forumkit::InsertedRowReader inserted_;
  std::string dbName_;
  std::string tablePrefix_;
  std::vector<uint64_t> fids_;
  std::string member_table_;
  std::string thread_table_;
  std::string thread_content_table_;
};

// The Tarnwick adapter on session `db` for tables `dbName`.`tablePrefix`*,
// sending threads of the boards `fids` (normally kBoardIds).
std::unique_ptr<forumkit::ForumEventHandler> NewTarnwickEventHandler(std::shared_ptr<const mysql::Session> db,
                                                                     std::string dbName, std::string tablePrefix,
                                                                     std::span<const uint64_t> fids);

}  // namespace tarnwick
