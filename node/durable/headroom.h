// How long until the server's binlog expiry may purge the binlog the
// checkpoint stands in: a restart after that cannot resume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mysql/link.h"
#include "lib/util/error.h"

namespace durable {

// What the server says of its binlogs' keeping.
struct BinlogRetention {
  // binlog_expire_logs_seconds, else expire_logs_days in seconds; 0: never
  // purged by age.
  int64_t expire_seconds = 0;
  std::vector<std::string> binlogs;  // SHOW BINARY LOGS, oldest first
};

// Reads BinlogRetention over `link` (one short query each).
util::Result<BinlogRetention> ReadRetention(mysql::Link& link);

// The expiry in seconds the server's binlog_expire_logs_seconds and
// expire_logs_days (their values as the server shows them; "" where it
// lacks one) give: the first where set, else the second in seconds; 0:
// never purged by age.
int64_t ExpireSeconds(std::string_view binlog_expire_logs_seconds, std::string_view expire_logs_days);

// The server's binlogs, oldest first (SHOW BINARY LOGS).
util::Result<std::vector<std::string>> ListBinlogs(st_mysql* conn);

// Seconds until `checkpoint_file` may be purged at Unix time `now`: +Inf
// without expiry; 0 when the server no longer has it; the full expiry while
// it is the server's current binlog (not closed yet); else the expiry less
// the time since the file was closed, taken as `closed_not_before` (a lower
// bound of its close, from the events read: so the figure errs early; a
// negative figure: purged at the next rotation). nullopt when it cannot be
// told (a closed file whose close time is not known).
std::optional<double> PurgeHeadroom(const BinlogRetention& r, std::string_view checkpoint_file,
                                    std::optional<int64_t> closed_not_before, int64_t now);

}  // namespace durable
