// The Corvalle layout: the site's PHPWind-style tables, its adapter (the
// shared PHPWind-style one with Corvalle's board rule and thread status) and
// its bulk exporters.
#pragma once

#include <memory>
#include <string>

#include "lib/forumkit/layout.h"
#include "lib/pwstyle/pwstyle.h"

namespace corvalle {

// New threads in board 0 (no real board) or 444 (the site's internal one)
// never reach the index; updates are sent whatever the board. A thread
// document's "status" is 1 when ifcheck is the integer 1, else 3.
class CorvalleEventHandler final : public pwstyle::PwEventHandler {
 public:
  // `db` is the forum database session, shared with the rest of the service.
  CorvalleEventHandler(std::shared_ptr<const mysql::Session> db, std::string dbName, std::string tablePrefix);
};

// The Corvalle adapter on session `db` for tables `dbName`.`tablePrefix`*.
std::unique_ptr<forumkit::ForumEventHandler> NewCorvalleEventHandler(std::shared_ptr<const mysql::Session> db,
                                                                     std::string dbName, std::string tablePrefix);

// The Corvalle layout: "corvalle", tables members and threads, with exporters.
const forumkit::Layout& Layout();

}  // namespace corvalle
