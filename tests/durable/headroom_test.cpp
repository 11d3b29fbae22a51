// The checkpoint's purge headroom from the server's expiry, its binlogs and
// the checkpoint's file.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "node/durable/headroom.h"

namespace {

// The expected headroom is the closing time plus the expiry, less now: closed 86,400 s ago under a
// 604,800 s expiry leaves 518,400 s, and 60 s past the expiry gives -60. A file missing from the
// list gives 0 whatever the other inputs are, even with expiry off, which for a listed file gives
// infinity.
TEST(PurgeHeadroomTest, FromTheExpiryTheBinlogsAndTheFilesClose) {
  const std::vector<std::string> logs = {"mysql-bin.000003", "mysql-bin.000004", "mysql-bin.000005"};
  constexpr int64_t kNow = 1'767'000'000;
  constexpr int64_t kWeek = 7 * 86400;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    int64_t expire;
    std::string file;
    // For the last listed binlog nullopt still gives the whole expiry; for an earlier one it makes
    // the headroom unknown.
    std::optional<int64_t> closed;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"no expiry", 0, "mysql-bin.000003", kNow - 10 * kWeek, inf},
      {"the current binlog: the whole expiry", kWeek, "mysql-bin.000005", std::nullopt, double(kWeek)},
      {"closed a day ago", kWeek, "mysql-bin.000004", kNow - 86400, double(kWeek - 86400)},
      {"closed longer ago than the expiry: overdue", kWeek, "mysql-bin.000003", kNow - kWeek - 60, -60.0},
      {"purged already", kWeek, "mysql-bin.000002", kNow, 0.0},
      {"purged already, without expiry", 0, "mysql-bin.000001", std::nullopt, 0.0},
      {"closed, but when is not known", kWeek, "mysql-bin.000004", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const durable::BinlogRetention r{c.expire, logs};
    // Exact comparison holds here: whole seconds of this size fit a double, infinity equals
    // itself, and nullopt matches only nullopt, not 0.
    EXPECT_EQ(durable::PurgeHeadroom(r, c.file, c.closed, kNow), c.want);
  }
}

// The one reading of the server's two expiry settings, which the headroom
// and replicate -check share.
TEST(ExpireSecondsTest, TheSecondsWhereSetElseTheDays) {
  struct Case {
    const char* name;
    // Empty stands for a setting the server does not have. Both "" and "0" fall through to the
    // days, where "0.5" gives 43200.
    std::string_view seconds;
    std::string_view days;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"seconds set", "604800", "0", 604800},
      {"seconds win over days", "3600", "7", 3600},
      {"seconds 0: the days", "0", "2", 2 * 86400},
      {"a fraction of a day", "0", "0.5", 43200},
      {"a server without seconds (MariaDB before 10.6)", "", "1", 86400},
      {"neither set: never", "0", "0", 0},
      {"neither there: never", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(durable::ExpireSeconds(c.seconds, c.days), c.want);
  }
}

}  // namespace
