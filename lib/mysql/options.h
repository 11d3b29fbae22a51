// Connection and pool settings of a forum database session.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mysql {

// Where and how a session connects. Connections always use TCP, never a
// local socket, also when host is "localhost".
struct Options {
  std::string host;      // empty means localhost (still over TCP)
  uint16_t port = 3306;
  std::string user;
  std::string password;
  std::string database;  // default database of every connection; may be empty
  std::string charset;   // connection character set; empty keeps the client default

  // Pool: at most max_open connections exist at once (callers wait when all
  // are busy), at most max_idle are kept for reuse, and a connection is not
  // reused once it is max_lifetime old (zero: no age limit).
  int max_open = 1;
  int max_idle = 1;
  std::chrono::milliseconds max_lifetime{0};

  // Time allowed for establishing one connection.
  std::chrono::seconds connect_timeout{10};
};

}  // namespace mysql
