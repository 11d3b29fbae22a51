// Connection and pool settings of a forum database session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/mysql/link.h"

namespace mysql {

// Where and how a session connects (the link settings: TCP always, also for
// "localhost"), and how its pool behaves. The link's database is the default
// database of every connection.
struct Options : LinkOptions {
  // Pool: at most max_open connections exist at once (callers wait when all
  // are busy), at most max_idle are kept for reuse, and a connection is not
  // reused once it is max_lifetime old (zero: no age limit).
  int max_open = 1;
  int max_idle = 1;
  std::chrono::milliseconds max_lifetime{0};
  // Called with each statement's text before it runs, on the caller's
  // thread (tests: to change the database between two reads). None by
  // default.
  std::function<void(std::string_view sql)> before_statement;
};

}  // namespace mysql
