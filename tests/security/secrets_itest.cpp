// The site token, the database password and the configuration cipher key
// never show in what the programs write or send: their log files, standard
// output and error, and every request field sitestub records. Each program
// runs with marker values for the three secrets, on good days and bad ones.
// Without a key setting each program refuses to start and names the setting.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "node/config/crypt.h"
#include "tests/mysql/scratch_db.h"
#include "tests/support/child_process.h"
#include "tests/support/run_command.h"
#include "tests/support/sitestub_process.h"
#include "tests/support/test_env.h"

namespace security {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "TOKEN-MARKER-5f1c9e";
constexpr char kPassword[] = "PW-MARKER-8d2b7a";
constexpr char kKey[] = "KEYMARKER-3a9c7e";  // 16 characters
constexpr const char* kSecrets[] = {kToken, kPassword, kKey};

using testenv::ReadAll;

// Expects none of the secrets in `text`, which came from `where`.
void ExpectNoSecret(const std::string& text, const std::string& where) {
  for (const char* secret : kSecrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where << ":\n" << text;
  }
}

// A scratch Discuz forum read by an account of its own whose password is the
// marker, and a scratch folder holding links to the programs (so their log
// files land there) and the encrypted configuration.
class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = testenv::Mysql();
    if (!srv_) GTEST_SKIP() << "FORUMSYNC_TEST_MYSQL_PORT not set; run scripts/test";
    FORUMSYNC_SKIP_WITHOUT_SITESTUB();
    db_.emplace(*srv_);
    std::string sql = ReadAll(std::string(FORUMSYNC_SOURCE_DIR) + "/tests/fixtures/discuz_x3.sql");
    ASSERT_FALSE(sql.empty());
    ASSERT_TRUE(db_->Exec(sql));
    ASSERT_TRUE(db_->Exec(
        "SET SESSION sql_mode=''; INSERT INTO pre_common_member (uid, username, regdate) VALUES (1, 'alice', 1600000000);"
        "INSERT INTO pre_common_member_profile (uid, gender) VALUES (1, 2);"));
    user_ = "fs_sec_" + std::to_string(getpid());
    ASSERT_TRUE(scratch::Exec(db_->admin(), "CREATE USER '" + user_ + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword +
                                                "'; GRANT ALL PRIVILEGES ON *.* TO '" + user_ + "'@'127.0.0.1'"));
    user_made_ = true;
    for (const char* name : {"replicate", "dump"}) {
      std::filesystem::create_symlink(Binary(name), dir_.path() + "/" + name);
    }
  }

  void TearDown() override {
    if (user_made_) scratch::Exec(db_->admin(), "DROP USER IF EXISTS '" + user_ + "'@'127.0.0.1'");
  }

  static std::string Binary(std::string_view name) {
    if (name == "replicate") return FORUMSYNC_REPLICATE_BIN;
    if (name == "dump") return FORUMSYNC_DUMP_BIN;
    return FORUMSYNC_CONFIG_CRYPT_BIN;
  }

  // The encrypted configuration for the scratch forum; `port` and `user`
  // default to the real server's and the marker account.
  std::string WriteConfig(uint16_t port = 0, const std::string& user = "") {
    const std::string toml =
        "[mysql]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port ? port : srv_->port) + "\nuser = \"" +
        (user.empty() ? user_ : user) + "\"\npassword = \"" + kPassword + "\"\ncharset = \"utf8mb4\"\nserver_id = " +
        std::to_string(testenv::ReplicaServerId()) + "\n[dump]\nmember_bulk_size = 10\nthread_bulk_size = 10\n" +
        "concurrency = 2\n[forum]\ntype = \"discuz\"\ndatabase = \"" + db_->name() +
        "\"\ntable_prefix = \"pre_\"\n[site]\nhostname = \"bbs\"\ntoken = \"" + kToken + "\"\nenable_gzip = true\n";
    const std::string path = dir_.path() + "/forum.conf";
    std::ofstream(path) << config::Base64Encode(config::XxteaEncrypt(toml, kKey)) << "\n";
    return path;
  }

  std::vector<std::string> Env(const std::string& site_url) const {
    return {std::string("FORUMSYNC_CONFIG_KEY=") + kKey, "FORUMSYNC_CONFIG_KEY_FILE=", "FORUMSYNC_SITE_URL=" + site_url};
  }

  // Everything a run left behind that must not hold a secret.
  void CheckOutputs(const std::string& what, const std::string& out, const std::string& err,
                    const testenv::SitestubProcess* stub) {
    ExpectNoSecret(out, what + " standard output");
    ExpectNoSecret(err, what + " standard error");
    ExpectNoSecret(ReadAll(dir_.path() + "/log/bbs.log"), what + " log file");
    if (stub) {
      auto records = stub->Records();
      ASSERT_TRUE(records) << records.error().message();
      for (const auto& r : *records) ExpectNoSecret(r.dump(), what + " request");
    }
  }

  std::optional<testenv::MysqlServer> srv_;
  std::optional<scratch::Db> db_;
  std::string user_;
  bool user_made_ = false;
  testenv::TempDir dir_;
};

// A port with nothing listening: one a stopped sitestub had.
uint16_t DeadPort() {
  testenv::SitestubProcess stub(FORUMSYNC_SITESTUB_BINARY);
  if (!stub.Start()) return 1;
  (void)stub.Stop();
  return stub.port();
}

struct SiteCase {
  std::string name;
  std::vector<std::string> stub_options;
  bool stub_up;  // false: the stub is stopped before the run, its port refuses
  int dump_status;
};

const std::vector<SiteCase> kSiteCases = {
    {"site accepts", {}, true, 0},
    {"site rejects", {"--code", "3", "--text", "rejected"}, true, 1},
    {"site replies 500", {"--status", "500"}, true, 1},
    {"site unreachable", {}, false, 1},
};

TEST_F(SecretsTest, ReplicateAndDumpKeepSecretsWhateverTheSiteDoes) {
  const std::string config = WriteConfig();
  const std::string log_path = dir_.path() + "/log/bbs.log";
  uint32_t uid = 100;
  for (const SiteCase& c : kSiteCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() + "/log");
    testenv::SitestubProcess stub(FORUMSYNC_SITESTUB_BINARY);
    ASSERT_TRUE(stub.Start(c.stub_options, kToken));
    if (!c.stub_up) {
      ASSERT_TRUE(stub.Stop());
    }

    const std::string out_file = dir_.path() + "/replicate.out";
    std::filesystem::remove(out_file);
    testenv::ChildProcess proc;
    ASSERT_TRUE(proc.Start({dir_.path() + "/replicate", "-config-file", config}, Env(stub.base_url()), out_file));
    ASSERT_TRUE(testenv::WaitFor([&] { return ReadAll(log_path).find("replication started") != std::string::npos; },
                                 20s))
        << ReadAll(out_file);
    ++uid;
    ASSERT_TRUE(db_->Exec("SET SESSION sql_mode=''; INSERT INTO pre_common_member (uid, username) VALUES (" +
                          std::to_string(uid) + ", 'm" + std::to_string(uid) +
                          "'); INSERT INTO pre_common_member_profile (uid) VALUES (" + std::to_string(uid) + ");"));
    // The record's outcome is logged either way: info on delivery, error after three attempts.
    EXPECT_TRUE(testenv::WaitFor(
        [&] { return ReadAll(log_path).find("pk=" + std::to_string(uid)) != std::string::npos; }, 20s))
        << ReadAll(log_path);
    proc.Signal(SIGTERM);
    EXPECT_EQ(proc.Wait(10s), 0);
    CheckOutputs("replicate, " + c.name, "", ReadAll(out_file), &stub);

    std::filesystem::remove_all(dir_.path() + "/log");
    auto run = testenv::RunCommand({dir_.path() + "/dump", "-config-file", config}, Env(stub.base_url()));
    EXPECT_EQ(run.exit_status, c.dump_status) << run.err;
    CheckOutputs("dump, " + c.name, run.out, run.err, &stub);
  }
}

// Start-up failures print their reason; none may quote a secret.
TEST_F(SecretsTest, StartupFailuresKeepSecrets) {
  struct Case {
    std::string name;
    uint16_t db_port;
    std::string db_user;
    std::vector<std::string> env;  // overrides
  };
  const uint16_t dead = DeadPort();
  const std::vector<Case> cases = {
      {"database unreachable", dead, "", {}},
      {"database refuses the account", 0, "fs_sec_nobody", {}},
      {"wrong key", 0, "", {"FORUMSYNC_CONFIG_KEY=KEYMARKER-wrong!"}},
      {"key of the wrong length", 0, "", {std::string("FORUMSYNC_CONFIG_KEY=") + kKey + "x"}},
      {"bad site address", 0, "", {"FORUMSYNC_SITE_URL=ftp://127.0.0.1"}},
  };
  for (const Case& c : cases) {
    for (const char* program : {"replicate", "dump"}) {
      SCOPED_TRACE(c.name + ", " + program);
      std::filesystem::remove_all(dir_.path() + "/log");
      const std::string config = WriteConfig(c.db_port, c.db_user);
      std::vector<std::string> env = Env("http://127.0.0.1:" + std::to_string(dead));
      env.insert(env.end(), c.env.begin(), c.env.end());
      auto run = testenv::RunCommand({dir_.path() + "/" + program, "-config-file", config}, env);
      EXPECT_EQ(run.exit_status, 2) << run.err;
      EXPECT_FALSE(run.err.empty());
      CheckOutputs(std::string(program) + ", " + c.name, run.out, run.err, nullptr);
    }
  }
}

TEST_F(SecretsTest, ConfigCryptKeepsTheKeyToItself) {
  const std::string plain = dir_.path() + "/plain.toml";
  std::ofstream(plain) << "[mysql]\npassword = \"" << kPassword << "\"\n[site]\ntoken = \"" << kToken << "\"\n";
  const std::string enc = dir_.path() + "/enc.conf";
  const std::vector<std::string> env = {std::string("FORUMSYNC_CONFIG_KEY=") + kKey, "FORUMSYNC_CONFIG_KEY_FILE="};
  auto made = testenv::RunCommand({Binary("config-crypt"), "encrypt", plain, enc}, env);
  ASSERT_EQ(made.exit_status, 0) << made.err;
  ExpectNoSecret(made.out + made.err, "config-crypt encrypt output");
  ExpectNoSecret(ReadAll(enc), "the encrypted file");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"wrong key", {"decrypt", enc}, {"FORUMSYNC_CONFIG_KEY=KEYMARKER-wrong!"}},
      {"key too long", {"decrypt", enc}, {std::string("FORUMSYNC_CONFIG_KEY=") + kKey + "x"}},
      {"missing input", {"decrypt", dir_.path() + "/none.conf"}, {}},
      // The plain file by mistake: the error must not echo what it read.
      {"plain file to decrypt", {"decrypt", plain}, {}},
      {"bad TOML to encrypt", {"encrypt", enc, dir_.path() + "/out.conf"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {Binary("config-crypt")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> all = env;
    all.insert(all.end(), c.env.begin(), c.env.end());
    auto run = testenv::RunCommand(argv, all);
    EXPECT_NE(run.exit_status, 0);
    EXPECT_FALSE(run.err.empty());
    ExpectNoSecret(run.out + run.err, "config-crypt, " + c.name);
  }
}

// No key setting at all: each program stops before reading anything and
// names the settings that would give it one.
TEST_F(SecretsTest, WithoutAKeySettingEveryProgramRefusesToStart) {
  const std::string config = WriteConfig();
  const std::vector<std::vector<std::string>> runs = {
      {dir_.path() + "/replicate", "-config-file", config},
      {dir_.path() + "/dump", "-config-file", config},
      {Binary("config-crypt"), "decrypt", config},
      {Binary("config-crypt"), "encrypt", "-", dir_.path() + "/never.conf"},
  };
  for (const auto& argv : runs) {
    SCOPED_TRACE(argv[0] + " " + argv[1]);
    auto run = testenv::RunCommand(argv, {"FORUMSYNC_CONFIG_KEY=", "FORUMSYNC_CONFIG_KEY_FILE=",
                                          "FORUMSYNC_SITE_URL=http://127.0.0.1:1"},
                                   "[site]\nhostname = \"x\"\n");
    EXPECT_NE(run.exit_status, 0);
    if (argv[0] != Binary("config-crypt")) {
      EXPECT_EQ(run.exit_status, 2);
    }
    EXPECT_NE(run.err.find("FORUMSYNC_CONFIG_KEY"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/never.conf"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/log"));
  }
}

}  // namespace
}  // namespace security
