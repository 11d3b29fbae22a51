// The one reading of Connector/C and server error numbers that the session
// and the binlog client both decide by.
#include "lib/mysql/link.h"

#include <errmsg.h>
#include <gtest/gtest.h>
#include <mysqld_error.h>

namespace {

using util::ErrorKind;

TEST(LinkErrorKind, ErrorNumbersSortIntoLostRefusedAndOther) {
  struct Case {
    const char* label;
    unsigned err;
    ErrorKind want;
  };
  const Case cases[] = {
      // The link is gone: reconnecting may help.
      {"connection refused", CR_CONNECTION_ERROR, ErrorKind::kLinkLost},
      {"host unreachable", CR_CONN_HOST_ERROR, ErrorKind::kLinkLost},
      {"unknown host", CR_UNKNOWN_HOST, ErrorKind::kLinkLost},
      {"server gone away", CR_SERVER_GONE_ERROR, ErrorKind::kLinkLost},
      {"lost during query (also a read time-out)", CR_SERVER_LOST, ErrorKind::kLinkLost},
      {"lost, extended", CR_SERVER_LOST_EXTENDED, ErrorKind::kLinkLost},
      {"commands out of sync", CR_COMMANDS_OUT_OF_SYNC, ErrorKind::kLinkLost},
      {"connection killed", ER_CONNECTION_KILLED, ErrorKind::kLinkLost},
      {"server shutting down", ER_SERVER_SHUTDOWN, ErrorKind::kLinkLost},
      // The server answered and said no.
      {"access denied", ER_ACCESS_DENIED_ERROR, ErrorKind::kRefused},
      {"database access denied", ER_DBACCESS_DENIED_ERROR, ErrorKind::kRefused},
      {"unknown database", ER_BAD_DB_ERROR, ErrorKind::kRefused},
      {"SQL syntax", ER_PARSE_ERROR, ErrorKind::kRefused},
      {"no such table", ER_NO_SUCH_TABLE, ErrorKind::kRefused},
      {"duplicate key", ER_DUP_ENTRY, ErrorKind::kRefused},
      {"too many connections", ER_CON_COUNT_ERROR, ErrorKind::kRefused},
      // Other client-side failures, and no error number at all.
      {"out of memory", CR_OUT_OF_MEMORY, ErrorKind::kOther},
      {"malformed packet", CR_MALFORMED_PACKET, ErrorKind::kOther},
      {"packet too large", CR_NET_PACKET_TOO_LARGE, ErrorKind::kOther},
      {"connector extension", CER_MIN_ERROR, ErrorKind::kOther},
      {"none", 0, ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(mysql::ErrorKindOf(c.err), c.want) << c.err;
  }
}

}  // namespace
