// dump while the site service fails a share of requests and the forum keeps
// being written, or goes away for a few seconds: what dump reports (totals,
// the failure line, the failed batches' ids, exit status) must be what the
// site service saw, batch by batch, and a short outage must lose nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/config/crypt.h"
#include "tests/dump/batches.h"
#include "tests/mysql/scratch_db.h"
#include "tests/support/run_command.h"
#include "tests/support/sitestub_process.h"
#include "tests/support/test_env.h"

namespace {

using nlohmann::json;

constexpr char kKey[] = "dump-fault-key16";
// The forum of the fault-rate cases and how dump reads it: 30 batches of
// the rows there before the run (and some of those that arrive during it),
// all sent at once, as every failed attempt now costs a pause of a second or
// more.
constexpr int kMembers = 120;
constexpr int kThreads = 90;
constexpr int kMemberBulk = 8;
constexpr int kThreadBulk = 6;
constexpr int kConcurrency = 30;
constexpr int kLateTransactions = 40;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Rows(int from, int to, const std::string& row_format) {
  std::string sql;
  for (int i = from; i <= to; ++i) {
    if (!sql.empty()) sql += ',';
    std::string row = row_format;
    for (size_t p; (p = row.find('#')) != std::string::npos;) row.replace(p, 1, std::to_string(i));
    sql += row;
  }
  return sql;
}

// A dump run from a scratch folder of its own (the log file goes beside the
// program): the encrypted configuration for the forum in `db`, batches of
// `member_bulk` and `thread_bulk` rows, `concurrency` send slots.
struct DumpDir {
  DumpDir(const testenv::MysqlServer& srv, const scratch::Db& db, int member_bulk, int thread_bulk, int concurrency) {
    const std::string toml =
        "[mysql]\nhost = \"" + srv.host + "\"\nport = " + std::to_string(srv.port) + "\nuser = \"" + srv.user +
        "\"\npassword = \"" + srv.password + "\"\ncharset = \"utf8mb4\"\n[dump]\nmember_bulk_size = " +
        std::to_string(member_bulk) + "\nthread_bulk_size = " + std::to_string(thread_bulk) +
        "\nconcurrency = " + std::to_string(concurrency) + "\n[forum]\ntype = \"discuz\"\ndatabase = \"" +
        db.name() + "\"\ntable_prefix = \"pre_\"\n[site]\nhostname = \"bbs\"\ntoken = \"" +
        testenv::kSitestubToken + "\"\nenable_gzip = true\n";
    config = dir.path() + "/dump.conf";
    std::ofstream(config) << config::Base64Encode(config::XxteaEncrypt(toml, kKey)) << "\n";
    std::filesystem::create_symlink(FORUMSYNC_DUMP_BIN, dir.path() + "/dump");
  }

  testenv::CommandResult Run(const testenv::SitestubProcess& stub) const {
    return testenv::RunCommand({dir.path() + "/dump", "-config-file", config},
                               {std::string("FORUMSYNC_CONFIG_KEY=") + kKey, "FORUMSYNC_CONFIG_KEY_FILE=",
                                "FORUMSYNC_SITE_URL=" + stub.base_url()});
  }

  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::istringstream log(ReadAll(dir.path() + "/log/bbs.log"));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

  testenv::TempDir dir;
  std::string config;
};

// Lines of `log` holding every one of `parts`.
size_t CountLines(const std::vector<std::string>& log, std::initializer_list<std::string_view> parts) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
    return std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return line.find(p) != std::string::npos; });
  }));
}

// A site outage of a few seconds loses nothing: the batches posted into it
// are tried again 1 s and then 5 s later, and the run ends as a clean one.
TEST(DumpFaults, ShortSiteOutageLosesNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> stub_options;
    size_t most_attempts;  // of any batch
  };
  const std::vector<Case> cases = {
      // Over before the second attempt.
      {"a blip of 0.5 s from the first post on", {"--outage-ms", "500"}, 2},
      // Past the second attempt (1 s), over before the third (6 s).
      {"an outage of 3 s after two posts", {"--outage-ms", "3000", "--outage-after", "2"}, 3},
  };
  constexpr int kMembers = 50, kThreads = 30;
  FORUMSYNC_REQUIRE_MYSQL(srv);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    ASSERT_TRUE(stub.Start(c.stub_options));
    scratch::Db db(srv);
    ASSERT_TRUE(db.Exec(ReadAll(std::string(FORUMSYNC_SOURCE_DIR) + "/tests/fixtures/discuz_x3.sql")));
    ASSERT_TRUE(db.Exec("SET SESSION sql_mode=''; INSERT INTO pre_common_member (uid, username, regdate) VALUES " +
                        Rows(1, kMembers, "(#,'m#',1500000000)") +
                        "; INSERT INTO pre_forum_thread (tid, fid, subject) VALUES " +
                        Rows(1, kThreads, "(#,2,'t#')") + ";"));
    const DumpDir dump(srv, db, 5, 5, 4);
    const testenv::CommandResult run = dump.Run(stub);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "导入完成\n导入 " + std::to_string(kThreads) + " 个帖子\n导入 " + std::to_string(kMembers) +
                           " 个用户\n");

    auto records = stub.Records();
    ASSERT_TRUE(records) << records.error().message();
    const std::vector<dump_test::Batch> batches = dump_test::Batches(*records);
    std::set<std::string> delivered;
    size_t most = 0, failed_attempts = 0;
    for (const dump_test::Batch& b : batches) {
      SCOPED_TRACE(b.index + " batch from " + std::to_string(b.ids.front()));
      EXPECT_TRUE(b.delivered());
      most = std::max(most, b.statuses.size());
      failed_attempts += b.statuses.size() - 1;
      for (size_t i = 0; i + 1 < b.statuses.size(); ++i) EXPECT_EQ(b.statuses[i], 503);
      dump_test::ExpectSpacedAttempts(b);
      for (uint64_t id : b.ids) EXPECT_TRUE(delivered.insert(b.index + std::to_string(id)).second) << id;
    }
    EXPECT_EQ(delivered.size(), static_cast<size_t>(kMembers + kThreads));
    EXPECT_EQ(most, c.most_attempts);
    const std::vector<std::string> log = dump.Log();
    EXPECT_EQ(CountLines(log, {"level=error", "action=send", "none 200 status code: 503"}), failed_attempts);
    EXPECT_EQ(CountLines(log, {"task_id=nil"}), 0u);
  }
}

TEST(DumpFaults, TotalsAndFailureLineMatchWhatTheSiteSaw) {
  struct Case {
    std::string name;
    std::string fail_rate;  // of requests; a batch fails when all three attempts do
    std::string seed;
    bool expect_failures;
  };
  const std::vector<Case> cases = {
      // One request in ten: retries rescue nearly every batch.
      {"10% of requests fail", "0.1", "7", false},
      // 0.75^3: about two batches in five fail all three attempts; none of
      // 30 failing has a chance below one in ten million.
      {"two batches in five fail", "0.75", "11", true},
  };
  FORUMSYNC_REQUIRE_MYSQL(srv);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    ASSERT_TRUE(stub.Start({"--fail-rate", c.fail_rate, "--seed", c.seed}));
    scratch::Db db(srv);
    std::string tables = ReadAll(std::string(FORUMSYNC_SOURCE_DIR) + "/tests/fixtures/discuz_x3.sql");
    ASSERT_TRUE(db.Exec(tables));
    ASSERT_TRUE(db.Exec("SET SESSION sql_mode=''; INSERT INTO pre_common_member (uid, username, regdate) VALUES " +
                        Rows(1, kMembers, "(#,'m#',1500000000)") +
                        "; INSERT INTO pre_forum_thread (tid, fid, subject) VALUES " +
                        Rows(1, kThreads, "(#,2,'t#')") + ";"));

    const DumpDir dump(srv, db, kMemberBulk, kThreadBulk, kConcurrency);

    // Members and threads keep arriving, above the ids already there, in
    // transactions of a few rows, while dump pages through both tables.
    int written = 0;
    std::jthread writer([&](std::stop_token stop) {
      auto admin = scratch::Admin(srv);
      if (!admin) return;
      scratch::Exec(admin.get(), "USE `" + db.name() + "`; SET SESSION sql_mode=''");
      for (int n = 0; n < kLateTransactions && !stop.stop_requested(); ++n) {
        const int m = kMembers + 1 + 3 * n, t = kThreads + 1 + 2 * n;
        if (!scratch::Exec(admin.get(), "BEGIN; INSERT INTO pre_common_member (uid, username) VALUES " +
                                            Rows(m, m + 2, "(#,'late#')") +
                                            "; INSERT INTO pre_forum_thread (tid, fid, subject) VALUES " +
                                            Rows(t, t + 1, "(#,2,'late#')") + "; COMMIT")) {
          return;
        }
        written = n + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto run = dump.Run(stub);
    writer.request_stop();
    writer.join();
    EXPECT_GT(written, 0);

    auto records = stub.Records();
    ASSERT_TRUE(records) << records.error().message();
    const std::vector<dump_test::Batch> batches = dump_test::Batches(*records);
    uint64_t users = 0, threads = 0, failed_batches = 0, failed_records = 0;
    std::set<std::string> seen;
    for (const dump_test::Batch& b : batches) {
      SCOPED_TRACE(b.index + " batch from " + std::to_string(b.ids.front()));
      (b.index == "user" ? users : threads) += b.ids.size();
      // Three attempts at most, none after the one that was accepted.
      ASSERT_LE(b.statuses.size(), 3u);
      for (size_t i = 0; i + 1 < b.statuses.size(); ++i) EXPECT_EQ(b.statuses[i], 500);
      dump_test::ExpectSpacedAttempts(b);
      if (!b.delivered()) {
        EXPECT_EQ(b.statuses.size(), 3u);
        ++failed_batches;
        failed_records += b.ids.size();
      }
      // Each row goes out in exactly one batch.
      for (uint64_t id : b.ids) EXPECT_TRUE(seen.insert(b.index + std::to_string(id)).second) << id;
    }
    // Every row there before the run was read and sent.
    for (int i = 1; i <= kMembers; ++i) EXPECT_TRUE(seen.contains("user" + std::to_string(i))) << i;
    for (int i = 1; i <= kThreads; ++i) EXPECT_TRUE(seen.contains("content" + std::to_string(i))) << i;

    EXPECT_EQ(run.out, "导入完成\n导入 " + std::to_string(threads) + " 个帖子\n导入 " + std::to_string(users) + " 个用户\n");
    if (failed_batches > 0) {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.err, "导入未完成 failed_batches=" + std::to_string(failed_batches) +
                             " failed_records=" + std::to_string(failed_records) + " stopped_early=none\n");
    } else {
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(run.err, "");
    }
    if (c.expect_failures) {
      EXPECT_GT(failed_batches, 0u);
    }
    // One error entry per undelivered batch, after its three attempt
    // entries, naming the batch's ids.
    const std::vector<std::string> log = dump.Log();
    EXPECT_EQ(CountLines(log, {"level=error", "task_id=nil"}), failed_batches);
    dump_test::ExpectFailedBatchesLogged(log, batches);
    uint64_t failed_attempts = 0;
    for (const dump_test::Batch& b : batches) failed_attempts += b.statuses.size() - (b.delivered() ? 1 : 0);
    EXPECT_EQ(CountLines(log, {"level=error", "action=send"}), failed_attempts);
  }
}

}  // namespace
