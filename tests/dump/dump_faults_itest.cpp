// dump while the site service fails a share of requests and the forum keeps
// being written, or goes away for a few seconds: what dump reports (totals,
// the failure line, the failed batches' ids, exit status) must be what the
// site service saw, batch by batch, and a short outage must lose nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/dump/batches.h"
#include "tests/dump/dump_run.h"
#include "tests/mysql/scratch_db.h"
#include "tests/support/sitestub_process.h"
#include "tests/support/test_env.h"

namespace {

using dump_test::CountLines;
using dump_test::Insert;
using dump_test::LoadTables;
using dump_test::Report;
using dump_test::RunDump;
using dump_test::Settings;
using nlohmann::json;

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

// The Discuz tables with members 1..`members` and threads 1..`threads`.
bool LoadForum(scratch::Db& db, int members, int threads) {
  return LoadTables(db, "discuz", "pre_") &&
         Insert(db, "INSERT INTO pre_common_member (uid, username, regdate) VALUES " +
                        Rows(1, members, "(#,'m#',1500000000)") +
                        "; INSERT INTO pre_forum_thread (tid, fid, subject) VALUES " + Rows(1, threads, "(#,2,'t#')") +
                        ";");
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
    ASSERT_TRUE(LoadForum(db, kMembers, kThreads));
    Settings s;
    s.member_bulk = 5;
    s.thread_bulk = 5;
    const dump_test::DumpRun dumped = RunDump(srv, db, stub, s);
    const testenv::CommandResult& run = dumped.result;
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, Report(kThreads, kMembers));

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
    const std::vector<std::string>& log = dumped.log;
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
    ASSERT_TRUE(LoadForum(db, kMembers, kThreads));
    Settings s;
    s.member_bulk = kMemberBulk;
    s.thread_bulk = kThreadBulk;
    s.concurrency = kConcurrency;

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
    const dump_test::DumpRun dumped = RunDump(srv, db, stub, s);
    const testenv::CommandResult& run = dumped.result;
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

    EXPECT_EQ(run.out, Report(threads, users));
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
    const std::vector<std::string>& log = dumped.log;
    EXPECT_EQ(CountLines(log, {"level=error", "task_id=nil"}), failed_batches);
    dump_test::ExpectFailedBatchesLogged(log, batches);
    uint64_t failed_attempts = 0;
    for (const dump_test::Batch& b : batches) failed_attempts += b.statuses.size() - (b.delivered() ? 1 : 0);
    EXPECT_EQ(CountLines(log, {"level=error", "action=send"}), failed_attempts);
  }
}

}  // namespace
