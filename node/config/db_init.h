// Opening the forum database session from the typed settings.
#pragma once

#include <memory>

#include "lib/mysql/link.h"
#include "lib/mysql/options.h"
#include "lib/mysql/session.h"
#include "node/config/settings.h"

namespace config {

// The link to `server` (TCP, no default database): what the checks and the
// server identity reads connect with.
mysql::LinkOptions ServerLink(const ConnectionSettings& server);

// The session settings for `s`: TCP to the server's host:port as its user,
// default database s.database, the server's character set; a pool of at
// most s.pool_size open and idle connections, none reused once 10 seconds
// old.
mysql::Options DbOptions(const SessionSettings& s);

// Opens the forum database session (connects once) with DbOptions.
util::Result<std::shared_ptr<mysql::Session>> initDb(const SessionSettings& s);

}  // namespace config
