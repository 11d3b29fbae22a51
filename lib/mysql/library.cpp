/*
 * Wraps mysql_library_init so that its failure comes back as a util::Status.
 */
#include "lib/mysql/library.h"

#include <mysql.h>

namespace mysql {

util::Status LibraryInit() {
  if (mysql_library_init(0, nullptr, nullptr) != 0) return util::Fail("cannot initialise the MySQL client library");
  return {};
}

}  // namespace mysql
