// The MySQL client library's process-wide set-up.
#pragma once

#include "lib/util/error.h"

namespace mysql {

// Runs mysql_library_init. Not thread-safe: call it once from main() before
// any thread starts. Fails when the client library cannot be initialised.
util::Status LibraryInit();

}  // namespace mysql
