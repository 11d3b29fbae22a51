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
  int64_t seconds = 0;
  double days = 0;
  for (const binlog::TextRow& row : *vars) {
    if (row.size() < 2 || !row[0] || !row[1]) continue;
    if (*row[0] == "binlog_expire_logs_seconds") seconds = std::atoll(row[1]->c_str());
    if (*row[0] == "expire_logs_days") days = std::atof(row[1]->c_str());
  }
  r.expire_seconds = seconds > 0 ? seconds : static_cast<int64_t>(days * 86400);
  auto logs = binlog::Query(link.get(), "SHOW BINARY LOGS");
  if (!logs) return util::Fail(logs.error().Context("list the server's binlogs"));
  for (const binlog::TextRow& row : *logs) {
    if (!row.empty() && row[0]) r.binlogs.push_back(*row[0]);
  }
  return r;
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
