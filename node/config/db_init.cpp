#include "node/config/db_init.h"

#include <algorithm>
#include <thread>

namespace config {

util::Result<mysql::Options> DbOptions(const Config& c, int cpus) {
  if (c.Mysql.Port == 0 || c.Mysql.Port > 65535) {
    return util::Fail("[mysql] port: " + std::to_string(c.Mysql.Port) + " is not a TCP port (1..65535)");
  }
  mysql::Options o;
  o.host = c.Mysql.Host;
  o.port = static_cast<uint16_t>(c.Mysql.Port);
  o.user = c.Mysql.User;
  o.password = c.Mysql.Password;
  o.database = c.Forum.Database;
  o.charset = c.Mysql.Charset;
  o.max_open = cpus < 1 ? 1 : cpus;
  // Records in flight complete at once: a connection each, up to a bound.
  if (c.Replicate.InFlight > 1) o.max_open = std::max<int>(o.max_open, std::min<int64_t>(c.Replicate.InFlight, 64));
  // Set by the operator (a server with few connections to spare): exactly that.
  if (c.Replicate.DbConnections > 0) o.max_open = static_cast<int>(c.Replicate.DbConnections);
  o.max_idle = o.max_open;
  o.max_lifetime = std::chrono::seconds(10);
  return o;
}

util::Result<std::shared_ptr<mysql::Session>> initDb(const Config& c) {
  const unsigned hc = std::thread::hardware_concurrency();
  auto options = DbOptions(c, hc == 0 ? 1 : static_cast<int>(hc));
  if (!options) return util::Fail(options.error());
  auto session = mysql::Session::Open(std::move(*options));
  if (!session) return util::Fail(session.error());
  return std::make_shared<mysql::Session>(std::move(*session));
}

}  // namespace config
