// MySQL's binary JSON (the storage form of JSON columns in MySQL 5.7+ row
// images) turned into JSON text as MySQL prints it: {"a": 1, "b": [true, null]}.
// Format: https://dev.mysql.com/doc/dev/mysql-server/latest/json__binary_8h.html
#pragma once

#include <string>

#include "lib/binlog/packet.h"
#include "lib/util/error.h"

namespace binlog {

// Appends the JSON text of the binary document `doc` to `out`. An empty
// document (as MySQL writes for a JSON NULL literal in some paths) is "null".
// Fails on truncated or malformed input, leaving `out` partly written.
util::Status AppendJsonText(ByteSpan doc, std::string& out);

}  // namespace binlog
