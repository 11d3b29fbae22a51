// The server the binlog benches read: FORUMSYNC_TEST_MYSQL_{HOST,PORT,USER,
// PASSWORD}, as scripts/sandbox-mariadb.sh's server sets them (see
// docs/benchmarks.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "lib/mysql/link.h"

namespace bench {

// The variable `name`, "" when unset.
inline const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The link options of that server, with a 30 s read time-out.
inline mysql::LinkOptions ServerOptions() {
  mysql::LinkOptions o;
  o.host = Env("FORUMSYNC_TEST_MYSQL_HOST");
  o.port = static_cast<uint16_t>(std::atoi(Env("FORUMSYNC_TEST_MYSQL_PORT")));
  o.user = Env("FORUMSYNC_TEST_MYSQL_USER");
  o.password = Env("FORUMSYNC_TEST_MYSQL_PASSWORD");
  o.read_timeout = std::chrono::seconds(30);
  return o;
}

}  // namespace bench
