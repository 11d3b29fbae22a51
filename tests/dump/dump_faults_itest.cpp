// dump while the site service fails a share of requests and the forum keeps
// being written: what dump reports (totals, the failure line, exit status)
// must be what the site service saw, batch by batch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/config/crypt.h"
#include "tests/mysql/scratch_db.h"
#include "tests/support/run_command.h"
#include "tests/support/sitestub_process.h"
#include "tests/support/test_env.h"

namespace {

using nlohmann::json;

constexpr char kKey[] = "dump-fault-key16";
constexpr int kMembers = 400;
constexpr int kThreads = 300;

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

// One batch as the stub saw it: its document ids and every attempt's status.
struct Batch {
  std::string index;
  std::vector<std::string> ids;
  std::vector<int> statuses;  // in arrival order
  bool delivered() const { return !statuses.empty() && statuses.back() == 200; }
};

// Groups the stub's notifications into batches by their document ids: the
// retries of a batch carry the same records.
std::vector<Batch> Batches(const std::vector<json>& records) {
  std::map<std::string, Batch> by_key;
  std::vector<std::string> order;
  for (const json& r : records) {
    if (r["endpoint"] != "notification") continue;
    Batch b;
    b.index = r["index"];
    for (const json& rec : r["records"]) b.ids.push_back(rec["id"].is_string() ? rec["id"].get<std::string>() : rec["id"].dump());
    std::string key = b.index;
    for (const std::string& id : b.ids) key += " " + id;
    auto [it, fresh] = by_key.try_emplace(key, std::move(b));
    if (fresh) order.push_back(key);
    it->second.statuses.push_back(r["status"].get<int>());
  }
  std::vector<Batch> out;
  for (const std::string& k : order) out.push_back(by_key[k]);
  return out;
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
      // 0.47^3: about one batch in ten fails all three attempts.
      {"10% of batches fail", "0.47", "11", true},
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

    testenv::TempDir dir;
    const std::string toml =
        "[mysql]\nhost = \"" + srv.host + "\"\nport = " + std::to_string(srv.port) + "\nuser = \"" + srv.user +
        "\"\npassword = \"" + srv.password + "\"\ncharset = \"utf8mb4\"\n[dump]\nmember_bulk_size = 4\n" +
        "thread_bulk_size = 3\nconcurrency = 4\n[forum]\ntype = \"discuz\"\ndatabase = \"" + db.name() +
        "\"\ntable_prefix = \"pre_\"\n[site]\nhostname = \"bbs\"\ntoken = \"" + testenv::kSitestubToken +
        "\"\nenable_gzip = true\n";
    const std::string config = dir.path() + "/dump.conf";
    std::ofstream(config) << config::Base64Encode(config::XxteaEncrypt(toml, kKey)) << "\n";
    std::filesystem::create_symlink(FORUMSYNC_DUMP_BIN, dir.path() + "/dump");

    // Members and threads keep arriving, above the ids already there, in
    // transactions of a few rows, while dump pages through both tables.
    int written = 0;
    std::jthread writer([&](std::stop_token stop) {
      auto admin = scratch::Admin(srv);
      if (!admin) return;
      scratch::Exec(admin.get(), "USE `" + db.name() + "`; SET SESSION sql_mode=''");
      for (int n = 0; n < 200 && !stop.stop_requested(); ++n) {
        const int m = kMembers + 1 + 3 * n, t = kThreads + 1 + 2 * n;
        if (!scratch::Exec(admin.get(), "BEGIN; INSERT INTO pre_common_member (uid, username) VALUES " +
                                            Rows(m, m + 2, "(#,'late#')") +
                                            "; INSERT INTO pre_forum_thread (tid, fid, subject) VALUES " +
                                            Rows(t, t + 1, "(#,2,'late#')") + "; COMMIT")) {
          return;
        }
        written = n + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto run = testenv::RunCommand({dir.path() + "/dump", "-config-file", config},
                                   {std::string("FORUMSYNC_CONFIG_KEY=") + kKey, "FORUMSYNC_CONFIG_KEY_FILE=",
                                    "FORUMSYNC_SITE_URL=" + stub.base_url()});
    writer.request_stop();
    writer.join();
    EXPECT_GT(written, 0);

    auto records = stub.Records();
    ASSERT_TRUE(records) << records.error().message();
    const std::vector<Batch> batches = Batches(*records);
    uint64_t users = 0, threads = 0, failed_batches = 0, failed_records = 0;
    std::set<std::string> seen;
    for (const Batch& b : batches) {
      SCOPED_TRACE(b.index + " batch from " + b.ids.front());
      (b.index == "user" ? users : threads) += b.ids.size();
      // Three attempts at most, none after the one that was accepted.
      ASSERT_LE(b.statuses.size(), 3u);
      for (size_t i = 0; i + 1 < b.statuses.size(); ++i) EXPECT_EQ(b.statuses[i], 500);
      if (!b.delivered()) {
        EXPECT_EQ(b.statuses.size(), 3u);
        ++failed_batches;
        failed_records += b.ids.size();
      }
      // Each row goes out in exactly one batch.
      for (const std::string& id : b.ids) EXPECT_TRUE(seen.insert(b.index + id).second) << id;
    }
    // Every row there before the run was read and sent.
    for (int i = 1; i <= kMembers; ++i) EXPECT_TRUE(seen.contains("user" + std::to_string(i))) << i;
    for (int i = 1; i <= kThreads; ++i) EXPECT_TRUE(seen.contains("contentthread-" + std::to_string(i))) << i;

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
    // One error entry per undelivered batch, after its three attempt entries.
    std::istringstream log(ReadAll(dir.path() + "/log/bbs.log"));
    uint64_t nil_entries = 0, attempt_entries = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find("level=error") == std::string::npos) continue;
      if (line.find("task_id=nil") != std::string::npos) ++nil_entries;
      if (line.find("action=send") != std::string::npos) ++attempt_entries;
    }
    EXPECT_EQ(nil_entries, failed_batches);
    uint64_t failed_attempts = 0;
    for (const Batch& b : batches) failed_attempts += b.statuses.size() - (b.delivered() ? 1 : 0);
    EXPECT_EQ(attempt_entries, failed_attempts);
  }
}

}  // namespace
