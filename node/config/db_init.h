// Opening the forum database session from the configuration.
#pragma once

#include <memory>

#include "lib/mysql/options.h"
#include "lib/mysql/session.h"
#include "node/config/config.h"

namespace config {

// The session settings for `c`: TCP to [mysql] host:port as [mysql] user,
// default database [forum] database, character set [mysql] charset; a pool
// of at most `cpus` open and idle
// connections, none reused once 10 seconds old. Fails when the port does not
// fit 1..65535.
util::Result<mysql::Options> DbOptions(const Config& c, int cpus);

// Opens the forum database session (connects once) with DbOptions and the
// machine's logical CPU count.
util::Result<std::shared_ptr<mysql::Session>> initDb(const Config& c);

}  // namespace config
