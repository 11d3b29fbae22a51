#include "node/durable/headroom.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "lib/binlog/schema.h"

namespace durable {

util::Result<BinlogRetention> ReadRetention(mysql::Link& link) {
  BinlogRetention r;
  auto vars = binlog::Query(link.get(),
                            "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('binlog_expire_logs_seconds', "
                            "'expire_logs_days')");
  if (!vars) return util::Fail(vars.error().Context("read the binlog expiry"));
  std::string_view seconds;
  std::string_view days;
  for (const binlog::TextRow& row : *vars) {
    if (row.size() < 2 || !row[0] || !row[1]) continue;
    if (*row[0] == "binlog_expire_logs_seconds") seconds = *row[1];
    if (*row[0] == "expire_logs_days") days = *row[1];
  }
  r.expire_seconds = ExpireSeconds(seconds, days);
  auto logs = ListBinlogs(link.get());
  if (!logs) return util::Fail(logs.error());
  r.binlogs = std::move(*logs);
  return r;
}

int64_t ExpireSeconds(std::string_view binlog_expire_logs_seconds, std::string_view expire_logs_days) {
  // The values come as the server's text: atoll and atof take "" and a
  // fraction of a day alike.
  const int64_t seconds = std::atoll(std::string(binlog_expire_logs_seconds).c_str());
  if (seconds > 0) return seconds;
  return static_cast<int64_t>(std::atof(std::string(expire_logs_days).c_str()) * 86400);
}

util::Result<std::vector<std::string>> ListBinlogs(st_mysql* conn) {
  auto logs = binlog::Query(conn, "SHOW BINARY LOGS");
  if (!logs) return util::Fail(logs.error().Context("list the server's binlogs"));
  std::vector<std::string> out;
  out.reserve(logs->size());
  for (const binlog::TextRow& row : *logs) {
    if (!row.empty() && row[0]) out.push_back(*row[0]);
  }
  return out;
}

std::optional<double> PurgeHeadroom(const BinlogRetention& r, std::string_view checkpoint_file,
                                    std::optional<int64_t> closed_not_before, int64_t now) {
  if (std::find(r.binlogs.begin(), r.binlogs.end(), checkpoint_file) == r.binlogs.end()) return 0.0;
  if (r.expire_seconds <= 0) return std::numeric_limits<double>::infinity();
  // The file being written is not purged: it ages from its close.
  if (r.binlogs.back() == checkpoint_file) return static_cast<double>(r.expire_seconds);
  if (!closed_not_before) return std::nullopt;
  return static_cast<double>(r.expire_seconds - (now - *closed_not_before));
}

}  // namespace durable
