// The Tarnwick layout: the site's PHPWind-style tables (members, threads and
// the thread texts in tmsgs) and its adapter, the shared PHPWind-style one
// with Tarnwick's board list and thread status. Tarnwick has no exporters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/forumkit/layout.h"
#include "lib/pwstyle/pwstyle.h"

namespace tarnwick {

// The boards whose threads the Tarnwick site indexes; the layout hands this
// list to NewTarnwickEventHandler. Only membership matters, not the order.
inline constexpr std::array<uint64_t, 22> kBoardIds = {247, 179, 180, 183, 300, 178, 174, 273, 284, 368, 373,
                                                       378, 376, 374, 285, 346, 188, 193, 335, 377, 240, 305};

// Only threads of the listed boards are sent on creation and update (a thread
// moved out of them gives nothing); deletions and text edits go out whatever
// the board. A thread document's "status" is 1 when ifcheck is 1, else 2.
class TarnwickEventHandler final : public pwstyle::PwEventHandler {
 public:
  // `db` is the forum database session, shared with the rest of the service;
  // `fids` the boards whose threads are sent on creation and update.
  TarnwickEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName, std::string tablePrefix,
                       std::vector<uint64_t> fids);

 private:
  TarnwickEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName, std::string tablePrefix,
                       std::shared_ptr<const std::vector<uint64_t>> fids);
  std::shared_ptr<const std::vector<uint64_t>> fids_;  // the site's BoardRule points into it
};

// The Tarnwick adapter on session `db` for tables `dbName`.`tablePrefix`*,
// sending threads of the boards `fids` (normally kBoardIds).
std::unique_ptr<forumkit::ForumEventHandler> NewTarnwickEventHandler(std::shared_ptr<const mysql::Session> db,
                                                                     std::string dbName, std::string tablePrefix,
                                                                     std::span<const uint64_t> fids);

// The Tarnwick layout: "tarnwick", tables members, threads and tmsgs.
const forumkit::Layout& Layout();

}  // namespace tarnwick
