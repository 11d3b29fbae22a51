// dump run as a process from a scratch folder of its own (the log file goes
// beside the program, or in -log-dir), with an encrypted configuration for a
// scratch forum database and a sitestub, and what its log holds.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "node/config/crypt.h"
#include "tests/mysql/scratch_db.h"
#include "tests/support/run_command.h"
#include "tests/support/sitestub_process.h"
#include "tests/support/test_env.h"

namespace dump_test {

// The key the configuration files of these runs are encrypted with.
inline constexpr char kKey[] = "dump-test-key-16";

// The fixture tables of a layout ("discuz" or "corvalle") under `prefix`.
inline bool LoadTables(scratch::Db& db, const std::string& layout, const std::string& prefix) {
  const bool discuz = layout == "discuz";
  std::string sql =
      testenv::ReadAll(std::string(FORUMSYNC_SOURCE_DIR) + "/tests/fixtures/" + (discuz ? "discuz_x3.sql" : "phpwind8.sql"));
  if (sql.empty()) {
    ADD_FAILURE() << "fixture of " << layout << " missing";
    return false;
  }
  return db.Exec(testenv::Replace(std::move(sql), discuz ? "pre_" : "pw_", prefix));
}

// Rows are inserted with the columns a test cares about; the rest take
// their defaults, as the forum software's loose SQL mode allows.
inline bool Insert(scratch::Db& db, const std::string& sql) { return db.Exec("SET SESSION sql_mode=''; " + sql); }

// What a run's configuration holds.
struct Settings {
  std::string type = "discuz";
  std::string prefix = "pre_";
  bool with_dump = true;
  int64_t member_bulk = 100;
  int64_t thread_bulk = 100;
  int64_t concurrency = 4;
  std::string thread_condition;
  bool gzip = true;
  std::string charset = "utf8mb4";  // [mysql] charset
  std::string log_dir;  // -log-dir; empty: not given (the log goes beside the program)
};

// A finished run: its exit status and output, and its log.
struct DumpRun {
  testenv::CommandResult result;
  std::vector<std::string> log;  // lines of the log file
};

// Runs dump from a folder of its own (the log file goes beside it) with an
// encrypted configuration for `db` and the stub; `extra_args`, when given,
// stand instead of "-config-file" and its path.
inline DumpRun RunDump(const testenv::MysqlServer& srv, const scratch::Db& db, const testenv::SitestubProcess& stub,
                       const Settings& s, std::vector<std::string> extra_args = {}) {
  testenv::TempDir dir;
  std::string toml = "[mysql]\nhost = \"" + srv.host + "\"\nport = " + std::to_string(srv.port) + "\nuser = \"" +
                     srv.user + "\"\npassword = \"" + srv.password + "\"\ncharset = \"" + s.charset + "\"\n";
  if (s.with_dump) {
    toml += "[dump]\nmember_bulk_size = " + std::to_string(s.member_bulk) +
            "\nthread_bulk_size = " + std::to_string(s.thread_bulk) + "\nconcurrency = " +
            std::to_string(s.concurrency) + "\nthread_condition = \"" + s.thread_condition + "\"\n";
  }
  toml += "[forum]\ntype = \"" + s.type + "\"\ndatabase = \"" + db.name() + "\"\ntable_prefix = \"" + s.prefix +
          "\"\n[site]\nhostname = \"bbs\"\ntoken = \"" + testenv::kSitestubToken +
          "\"\nenable_gzip = " + (s.gzip ? "true" : "false") + "\n";
  const std::string config_path = dir.path() + "/dump.conf";
  std::ofstream(config_path) << config::Base64Encode(config::XxteaEncrypt(toml, kKey)) << "\n";
  const std::string binary = dir.path() + "/dump";
  EXPECT_EQ(::symlink(FORUMSYNC_DUMP_BIN, binary.c_str()), 0);

  std::vector<std::string> argv = {binary};
  if (extra_args.empty()) {
    argv.insert(argv.end(), {"-config-file", config_path});
  } else {
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  }
  if (!s.log_dir.empty()) argv.insert(argv.end(), {"-log-dir", s.log_dir});
  DumpRun run;
  run.result = testenv::RunCommand(
      argv, {std::string("FORUMSYNC_CONFIG_KEY=") + kKey, "FORUMSYNC_CONFIG_KEY_FILE=",
             "FORUMSYNC_SITE_URL=" + (stub.running() ? stub.base_url() : std::string("http://127.0.0.1:1"))});
  std::istringstream log(testenv::ReadAll((s.log_dir.empty() ? dir.path() + "/log" : s.log_dir) + "/bbs.log"));
  for (std::string line; std::getline(log, line);) run.log.push_back(line);
  // With -log-dir nothing is made beside the program.
  if (!s.log_dir.empty()) {
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/log"));
  }
  return run;
}

// dump's standard output for a run that read `threads` threads and `users` members.
inline std::string Report(uint64_t threads, uint64_t users) {
  return "导入完成\n导入 " + std::to_string(threads) + " 个帖子\n导入 " + std::to_string(users) + " 个用户\n";
}

// Lines of `log` holding every one of `parts`.
inline size_t CountLines(const std::vector<std::string>& log, std::initializer_list<std::string_view> parts) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
    return std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return line.find(p) != std::string::npos; });
  }));
}

}  // namespace dump_test
