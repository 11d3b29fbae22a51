#include "lib/mysql/link.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace mysql {

namespace {

// The part of a connect failure's text that operators (and tests) go by.
const char* ConnectFailureText(unsigned err) {
  if (ErrorKindOf(err) == util::ErrorKind::kLinkLost) return "server unreachable";
  switch (err) {
    case ER_ACCESS_DENIED_ERROR:
    case ER_DBACCESS_DENIED_ERROR:
    case ER_ACCESS_DENIED_NO_PASSWORD_ERROR:
      return "credentials refused";
    case ER_BAD_DB_ERROR:
      return "unknown database";
    default:
      return "connection failed";
  }
}

}  // namespace

void Link::Closer::operator()(st_mysql* m) const { mysql_close(m); }

util::ErrorKind ErrorKindOf(unsigned err) {
  switch (err) {
    case 0:
      return util::ErrorKind::kOther;
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:  // also what a read or write time-out reports
    case CR_SERVER_LOST_EXTENDED:
    case CR_COMMANDS_OUT_OF_SYNC:  // the protocol state is lost with it
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return util::ErrorKind::kLinkLost;
    default:
      break;
  }
  // Connector/C numbers its own errors 2000-2999 (CR_*) and 5000-5999
  // (CER_*); every other number comes from the server.
  if ((err >= CR_MIN_ERROR && err <= CR_MAX_ERROR) || (err >= CER_MIN_ERROR && err <= CER_MAX_ERROR)) {
    return util::ErrorKind::kOther;
  }
  return util::ErrorKind::kRefused;
}

util::Error LinkError(st_mysql* m, std::string_view what) {
  std::string text(what);
  text.append(": ").append(mysql_error(m));
  return util::Error(ErrorKindOf(mysql_errno(m)), std::move(text));
}

util::Result<Link> Link::Open(const LinkOptions& o) {
  std::unique_ptr<st_mysql, Closer> m(mysql_init(nullptr));
  if (!m) return util::Fail("mysql_init: out of memory");
  // TCP also for "localhost", where the library would otherwise pick a local
  // socket: the configured port is the one that counts.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned connect_timeout = static_cast<unsigned>(o.connect_timeout.count());
  // A silent reconnect would lose prepared statements and session variables
  // (the replication setup); callers reconnect themselves.
  my_bool off = 0;
  // The server must not be able to ask for our files (LOAD DATA LOCAL).
  unsigned no = 0;
  // A row event may span several 16 MiB protocol packets; the library's own
  // limit on a reassembled packet must not be the smaller one.
  unsigned long max_packet = 1ul << 30;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(m.get(), MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &no);
  mysql_optionsv(m.get(), MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
  if (o.read_timeout.count() > 0) {
    unsigned io_timeout = static_cast<unsigned>(o.read_timeout.count());
    mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  }
  if (!o.charset.empty()) mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, o.charset.c_str());

  const char* host = o.host.empty() ? "localhost" : o.host.c_str();
  if (mysql_real_connect(m.get(), host, o.user.c_str(), o.password.c_str(),
                         o.database.empty() ? nullptr : o.database.c_str(), o.port, nullptr,
                         0) == nullptr) {
    const unsigned err = mysql_errno(m.get());
    std::string text = "connect to mysql ";
    text.append(host).append(":").append(std::to_string(o.port));
    text.append(" as ").append(o.user);
    if (!o.database.empty()) text.append(", database ").append(o.database);
    text.append(": ").append(ConnectFailureText(err)).append(": ").append(mysql_error(m.get()));
    text.append(" (").append(std::to_string(err)).append(")");
    return util::Fail(ErrorKindOf(err), std::move(text));
  }
  return Link(std::move(m));
}

}  // namespace mysql
