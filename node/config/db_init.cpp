/*
 * Translates the typed settings into the MySQL library's options and opens a shared session from
 * them, passing an open error on to the caller.
 */
#include "node/config/db_init.h"

namespace config {

mysql::LinkOptions ServerLink(const ConnectionSettings& server) {
  mysql::LinkOptions o;
  o.host = server.host;
  o.port = server.port;
  o.user = server.user;
  o.password = server.password;
  o.charset = server.charset;
  return o;
}

mysql::Options DbOptions(const SessionSettings& s) {
  mysql::Options o;
  static_cast<mysql::LinkOptions&>(o) = ServerLink(s.server);
  o.database = s.database;
  // A pool size below 1 is raised to 1, and the idle limit follows the raised value.
  o.max_open = s.pool_size < 1 ? 1 : s.pool_size;
  o.max_idle = o.max_open;
  o.max_lifetime = std::chrono::seconds(10);
  return o;
}

util::Result<std::shared_ptr<mysql::Session>> initDb(const SessionSettings& s) {
  auto session = mysql::Session::Open(DbOptions(s));
  if (!session) return util::Fail(session.error());
  return std::make_shared<mysql::Session>(std::move(*session));
}

}  // namespace config
