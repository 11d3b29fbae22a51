/*
 * Drives the configuration code from TOML text to typed fields, then the steps around it:
 * decrypting a file, taking the key from the environment and opening the log file. The larger
 * tests loop over a table of rows under SCOPED_TRACE, so a failure names its row. In the parsing
 * tables a row either loads and has its fields compared, or fails and has its error searched for a
 * fragment. Text goes to ParseConfig under the file name test.toml, which the expected messages
 * repeat.
 */
#include "node/config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "lib/util/logger.h"
#include "node/config/crypt.h"
#include "node/config/settings.h"
#include "tests/support/test_env.h"

namespace {

using config::Config;

// Replaces whatever the file held, since ofstream truncates on opening; tests rely on that to
// reuse one path. The destructor flushes and closes the stream before the caller reads the file.
// The folder must exist already, as ofstream does not create it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

using testenv::ReadAll;

// Being a raw literal, it hands the two backslashes in each pattern to TOML unchanged, and TOML's
// basic string turns them into one. The unknown-key test needs every key in here to be known, and
// the decryption test reads back server_id and token.
const char kFull[] = R"toml(
[mysql]
host = "127.0.0.1"
port = 3306
user = "sync"
password = "p@ss"
charset = "utf8mb4"
server_id = 4294967295

[dump]
member_bulk_size = 500
thread_bulk_size = 200
thread_condition = "displayorder >= 0 and fid = 2"
concurrency = 4
where = "kept"

[watch]
include_table_regex = ["forum\\.pre_common_member$", "^forum\\.pre_forum_(thread|post)"]

[forum]
type = "Discuz"
charset = "gbk"
database = "forum"
table_prefix = "pre_"

[site]
hostname = "bbs"
notify_url = "http://unused"
enable_gzip = true
token = "secret"
)toml";

TEST(ConfigTest, FullDocumentBindsEveryKey) {
  auto c = config::ParseConfig(kFull, "test.toml");
  // ASSERT leaves the test on a failed load, because the lines below dereference the result.
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Mysql.Host, "127.0.0.1");
  EXPECT_EQ(c->Mysql.Port, 3306u);
  EXPECT_EQ(c->Mysql.User, "sync");
  EXPECT_EQ(c->Mysql.Password, "p@ss");
  EXPECT_EQ(c->Mysql.Charset, "utf8mb4");
  EXPECT_EQ(c->Mysql.ServerId, 4294967295u);
  // Dump is optional and has to be checked before the arrow is used on it; the other tables are
  // plain members, there even when the document leaves them out.
  ASSERT_TRUE(c->Dump.has_value());
  EXPECT_EQ(c->Dump->MemberBulkSize, 500);
  EXPECT_EQ(c->Dump->ThreadBulkSize, 200);
  EXPECT_EQ(c->Dump->ThreadCondition, "displayorder >= 0 and fid = 2");
  EXPECT_EQ(c->Dump->Concurrency, 4);
  // The key is spelt where in the document but lands in Condition, separate from thread_condition.
  EXPECT_EQ(c->Dump->Condition, "kept");
  EXPECT_EQ(c->Watch.IncludeTableRegex,
            (std::vector<std::string>{"forum\\.pre_common_member$", "^forum\\.pre_forum_(thread|post)"}));
  EXPECT_EQ(c->Forum.Type, "Discuz");
  EXPECT_EQ(c->Forum.Charset, "gbk");
  EXPECT_EQ(c->Forum.Database, "forum");
  EXPECT_EQ(c->Forum.TablePrefix, "pre_");
  EXPECT_EQ(c->Site.Hostname, "bbs");
  EXPECT_EQ(c->Site.NotifyUrl, "http://unused");
  EXPECT_TRUE(c->Site.EnableGzip);
  EXPECT_EQ(c->Site.Token, "secret");
}

// Tables and keys no setting reads are still ignored, but each is listed,
// with the closest known name where one is close: a typo must not switch
// an ability off unseen.
TEST(ConfigTest, UnknownTablesAndKeysAreListed) {
  struct Case {
    const char* name;
    std::string toml;
    std::vector<std::string> want;
  };
  // Letter case is ignored, so Table_Prefix counts as known, while state-dir is not bound and only
  // draws a suggestion. In the row with nothing close, [extras] is expected ahead of [site] color
  // although the text has them the other way round: the order of the messages is checked too.
  const std::vector<Case> cases = {
      {"every key known", kFull, {}},
      {"known key in another letter case", "[forum]\nTable_Prefix = \"pw_\"\n", {}},
      {"misspelt table", "[replicat]\nstate_dir = \"/var/lib/fs\"\n",
       {"test.toml: [replicat]: unknown table, ignored (did you mean [replicate]?)"}},
      {"dash for underscore", "[replicate]\nstate-dir = \"/var/lib/fs\"\n",
       {"test.toml: [replicate] state-dir: unknown key, ignored (did you mean state_dir?)"}},
      {"nothing close", "[site]\ncolor = \"blue\"\n[extras]\na = 1\n",
       {"test.toml: [extras]: unknown table, ignored", "test.toml: [site] color: unknown key, ignored"}},
      {"a key outside every table", "in_flight = 4\n", {"test.toml: in_flight: a key outside every table, ignored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = config::ParseConfig(c.toml, "test.toml");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Unknown, c.want);
  }
}

TEST(ConfigTest, BindingRules) {
  // A row carries either an error or a check. Failing rows pass {} for check, an empty
  // std::function that would throw if called, so a row with a null error must supply a real one.
  struct Case {
    const char* name;
    const char* toml;
    const char* error;  // substring of the error, or nullptr when it must load
    std::function<void(const Config&)> check;
  };
  // Limits are probed from outside: resync_chunk_rows takes 1..100000, so 0 and 100001 are
  // refused. An absent key takes its default, which is not zero for in_flight (1),
  // dead_letter_after (3) and resync_chunk_rows (1000). A written 0 is therefore not the same as
  // no key: dead_letter_after = 0 is kept as 0.
  const Case cases[] = {
      {"empty document leaves zero values and no dump", "", nullptr,
       [](const Config& c) {
         EXPECT_FALSE(c.Dump.has_value());
         EXPECT_EQ(c.Mysql.Port, 0u);
         EXPECT_TRUE(c.Watch.IncludeTableRegex.empty());
         EXPECT_FALSE(c.Site.EnableGzip);
         EXPECT_EQ(c.Replicate.StateDir, "");
       }},
      {"state directory", "[replicate]\nstate_dir = \"/var/lib/forumsync/bbs\"\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Replicate.StateDir, "/var/lib/forumsync/bbs"); }},
      {"state directory not a string", "[replicate]\nstate_dir = 1\n",
       "[replicate] state_dir: expected a string, found an integer", {}},
      {"records in flight", "[replicate]\nin_flight = 64\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Replicate.InFlight, 64); }},
      {"records in flight absent", "[replicate]\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Replicate.InFlight, 1); }},
      {"no record in flight", "[replicate]\nin_flight = 0\n", "[replicate] in_flight: 0 is out of range (1..256)", {}},
      {"too many records in flight", "[replicate]\nin_flight = 1000\n",
       "[replicate] in_flight: 1000 is out of range (1..256)", {}},
      {"database connections", "[replicate]\ndb_connections = 8\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Replicate.DbConnections, 8); }},
      {"database connections absent", "[replicate]\nin_flight = 4\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Replicate.DbConnections, 0); }},
      {"negative database connections", "[replicate]\ndb_connections = -1\n",
       "[replicate] db_connections: -1 is out of range (0..256, 0 for automatic)", {}},
      {"too many database connections", "[replicate]\ndb_connections = 300\n",
       "[replicate] db_connections: 300 is out of range (0..256, 0 for automatic)", {}},
      {"dead letters after", "[replicate]\ndead_letter_after = 5\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Replicate.DeadLetterAfter, 5); }},
      {"dead letters after absent", "[replicate]\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Replicate.DeadLetterAfter, 3); }},
      {"never dead-letter", "[replicate]\ndead_letter_after = 0\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Replicate.DeadLetterAfter, 0); }},
      {"negative dead letters after", "[replicate]\ndead_letter_after = -1\n",
       "[replicate] dead_letter_after: -1 is out of range (0..1000, 0 for never)", {}},
      {"resync chunk rows", "[replicate]\nresync_chunk_rows = 7\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Replicate.ResyncChunkRows, 7); }},
      {"resync chunk rows absent", "[replicate]\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Replicate.ResyncChunkRows, 1000); }},
      {"no resync chunk rows", "[replicate]\nresync_chunk_rows = 0\n",
       "[replicate] resync_chunk_rows: 0 is out of range (1..100000)", {}},
      {"too many resync chunk rows", "[replicate]\nresync_chunk_rows = 100001\n",
       "[replicate] resync_chunk_rows: 100001 is out of range (1..100000)", {}},
      {"notifications per second", "[site]\nmax_per_second = 50\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Site.MaxPerSecond, 50); }},
      {"notifications per second absent", "[site]\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Site.MaxPerSecond, 0); }},
      {"negative notifications per second", "[site]\nmax_per_second = -1\n",
       "[site] max_per_second: -1 is out of range (0..1000000, 0 for no limit)", {}},
      {"notifications per second not a number", "[site]\nmax_per_second = \"10\"\n",
       "[site] max_per_second: expected an integer, found a string", {}},
      {"key differing in case binds", "[forum]\nTable_Prefix = \"pw_\"\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Forum.TablePrefix, "pw_"); }},
      {"table differing in case binds", "[MySQL]\nHOST = \"db\"\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Mysql.Host, "db"); }},
      {"exact key wins over a case variant", "[site]\nHostName = \"b\"\nhostname = \"a\"\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Site.Hostname, "a"); }},
      {"unknown keys and tables are ignored", "[site]\ncolor = \"red\"\n[extra]\nx = 1\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Site.Hostname, ""); }},
      {"empty dump table is present", "[dump]\n", nullptr,
       [](const Config& c) {
         // A bare [dump] header makes the table present with zero fields, whereas no header leaves
         // the optional empty. ASSERT in a lambda returns from the lambda only, which is enough to
         // protect the next line.
         ASSERT_TRUE(c.Dump.has_value());
         EXPECT_EQ(c.Dump->Concurrency, 0);
       }},
      {"server_id zero", "[mysql]\nserver_id = 0\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Mysql.ServerId, 0u); }},
      {"port as a string", "[mysql]\nport = \"3306\"\n", "[mysql] port: expected an integer, found a string", {}},
      {"server_id too large", "[mysql]\nserver_id = 4294967296\n", "[mysql] server_id: 4294967296 is out of range", {}},
      {"server_id negative", "[mysql]\nserver_id = -1\n", "[mysql] server_id: -1 is out of range", {}},
      {"negative port", "[mysql]\nport = -5\n", "[mysql] port: -5 is out of range", {}},
      {"gzip as a string", "[site]\nenable_gzip = \"yes\"\n", "[site] enable_gzip: expected a boolean", {}},
      {"patterns not a list", "[watch]\ninclude_table_regex = \"x\"\n", "[watch] include_table_regex: expected an array", {}},
      {"pattern list with a number", "[watch]\ninclude_table_regex = [\"a\", 1]\n",
       "[watch] include_table_regex: expected an array of strings, found an integer", {}},
      {"table given as a value", "mysql = 5\n", "[mysql]: expected a table, found an integer", {}},
      {"bulk size as a float", "[dump]\nconcurrency = 1.5\n", "[dump] concurrency: expected an integer, found a float", {}},
      {"malformed TOML", "[mysql\nhost = 1\n", "test.toml:1:", {}},
      {"error names the line", "[site]\n\ntoken = 7\n", "test.toml:3: [site] token", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = config::ParseConfig(c.toml, "test.toml");
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      c.check(*got);
    } else {
      ASSERT_FALSE(got.has_value());
      // Searching for a fragment keeps the parser's own wording out of the test: for malformed
      // TOML only test.toml:1: is required, the file and the line.
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
}

// Listening outside loopback needs allow_remote = true; the rows cover both sides of that rule and
// the host:port syntax.
TEST(ConfigTest, MonitorTable) {
  struct Case {
    const char* name;
    const char* toml;
    const char* error;  // substring of the error, or nullptr when it must load
    const char* host;   // the parsed host when it loads
    uint16_t port;
  };
  // The brackets of an IPv6 address are dropped from the host: [::1]:65535 gives ::1 and 65535.
  // Ports 1 and 65535 are the accepted ends, 0 and 65536 the nearest refused values. An absent
  // table and an empty listen both give an empty host and port 0, meaning no endpoint. Failing
  // rows leave host null, as it is not read for them.
  const Case cases[] = {
      {"absent: no endpoint", "", nullptr, "", 0},
      {"empty listen: no endpoint", "[monitor]\nlisten = \"\"\n", nullptr, "", 0},
      {"IPv4 loopback", "[monitor]\nlisten = \"127.0.0.1:9100\"\n", nullptr, "127.0.0.1", 9100},
      {"other 127/8 address", "[monitor]\nlisten = \"127.0.0.2:9100\"\n", nullptr, "127.0.0.2", 9100},
      {"localhost", "[monitor]\nlisten = \"localhost:1\"\n", nullptr, "localhost", 1},
      {"IPv6 loopback", "[monitor]\nlisten = \"[::1]:65535\"\n", nullptr, "::1", 65535},
      {"remote host allowed", "[monitor]\nlisten = \"0.0.0.0:9100\"\nallow_remote = true\n", nullptr, "0.0.0.0", 9100},
      {"wildcard refused", "[monitor]\nlisten = \"0.0.0.0:9100\"\n",
       "test.toml: [monitor] listen: \"0.0.0.0\" is not a loopback address; set [monitor] allow_remote = true", nullptr, 0},
      {"host name refused", "[monitor]\nlisten = \"example.com:9100\"\nallow_remote = false\n",
       "[monitor] listen: \"example.com\" is not a loopback address", nullptr, 0},
      {"IPv6 wildcard refused", "[monitor]\nlisten = \"[::]:9100\"\n", "\"::\" is not a loopback address", nullptr, 0},
      {"no port", "[monitor]\nlisten = \"127.0.0.1\"\n", "[monitor] listen: \"127.0.0.1\" is not host:port", nullptr, 0},
      {"port zero", "[monitor]\nlisten = \"127.0.0.1:0\"\n", "is not host:port", nullptr, 0},
      {"port too large", "[monitor]\nlisten = \"127.0.0.1:65536\"\n", "is not host:port", nullptr, 0},
      {"no host", "[monitor]\nlisten = \":9100\"\n", "is not host:port", nullptr, 0},
      {"listen as a number", "[monitor]\nlisten = 9100\n", "[monitor] listen: expected a string", nullptr, 0},
      {"allow_remote as a string", "[monitor]\nallow_remote = \"yes\"\n", "[monitor] allow_remote: expected a boolean",
       nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = config::ParseConfig(c.toml, "test.toml");
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Monitor.Host, c.host);
      EXPECT_EQ(got->Monitor.Port, c.port);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
}

TEST(ConfigTest, LoadAndDecryptFiles) {
  testenv::TempDir dir;
  const std::string key = "0123456789abcdef";
  const std::string plain_path = dir.path() + "/plain.toml";
  WriteFile(plain_path, kFull);
  auto loaded = config::LoadConfig(plain_path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->Site.Hostname, "bbs");

  // Decryption has to undo these steps in reverse: base64 first, then XXTEA. As a round trip this
  // shows that both directions agree; CryptTest compares them with fixed vectors.
  const std::string enc = config::Base64Encode(config::XxteaEncrypt(kFull, key));
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  };
  // Line breaks in the base64 are skipped, at the end as well as after 64 characters. The text
  // abcd is 4 bytes, a single cipher word, which is too short to decrypt, and an empty file is
  // valid base64 with nothing to decrypt. Both thus give the decryption message, not the base64
  // one.
  const Case cases[] = {
      {"plain base64", enc, nullptr},
      {"trailing line feed", enc + "\n", nullptr},
      {"wrapped at 64 with CRLF", enc.substr(0, 64) + "\r\n" + enc.substr(64) + "\r\n", nullptr},
      {"single word", config::Base64Encode("abcd"), "解密配置文件失败"},
      {"empty file", "", "解密配置文件失败"},
      {"bad base64", "!!!!", "illegal base64 data at input byte 0"},
      {"plain TOML given to decrypt", "[site]\nhostname = \"bbs\"\n", "illegal base64 data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/enc.conf";
    WriteFile(path, c.content);
    auto got = config::DecryptConfig(path, key);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // token stands on the last line of kFull and server_id near its start, so together they show
      // that both ends of the text came through.
      EXPECT_EQ(got->Site.Token, "secret");
      EXPECT_EQ(got->Mysql.ServerId, 4294967295u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
  // A wrong key fails the length check.
  const std::string path = dir.path() + "/enc.conf";
  // The loop reuses this file and its last row left plain TOML there, so the valid ciphertext is
  // written back to make the key the only thing wrong.
  WriteFile(path, enc);
  auto wrong = config::DecryptConfig(path, "fedcba9876543210");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "解密配置文件失败");
  // An encrypted file read as plain TOML fails to decode.
  EXPECT_FALSE(config::LoadConfig(path).has_value());
  // A missing file names the path.
  auto missing = config::LoadConfig(dir.path() + "/nope.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("nope.toml"), std::string::npos);
  EXPECT_FALSE(config::LoadConfig("").has_value());
  // A directory is named as one, in both forms, rather than read as an empty
  // configuration or a failed decryption.
  for (auto load : {+[](const std::string& p) { return config::LoadConfig(p); },
                    +[](const std::string& p) { return config::DecryptConfig(p, "0123456789abcdef"); }}) {
    // Both loaders are plain function pointers here: the unary plus converts each lambda, which
    // gives the braced list one element type. The path passed is the temporary folder itself.
    auto got = load(dir.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "read " + dir.path() + ": Is a directory");
  }
}

// Clears one environment variable for the length of a scope and then puts back its earlier state,
// also when an ASSERT returns early. Without it a key set in the shell would change the results,
// and the test's own values would leak into later tests.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // Copied into a string before unsetenv, since the pointer from getenv refers to the
    // environment and must not be relied on once the variable changes.
    if (const char* v = std::getenv(name)) old_ = v;
    unsetenv(name);
  }
  ~EnvGuard() {
    // The 1 makes setenv overwrite a value the test left behind. A variable that was unset before
    // is removed again, not set to an empty string.
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  // A bare pointer, so the name has to outlive the guard; the string literals passed in do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigTest, KeyFromEnvironment) {
  EnvGuard a("FORUMSYNC_CONFIG_KEY");
  EnvGuard b("FORUMSYNC_CONFIG_KEY_FILE");
  testenv::TempDir dir;
  const std::string key_file = dir.path() + "/key";
  struct Case {
    const char* name;
    const char* inline_key;
    const char* file_content;  // nullptr: no file setting
    const char* want;          // the key, or nullptr for an error
    const char* error;
  };
  // Only a line ending is taken off a key file. In the row without a line feed the key is 15
  // characters and a space, so trimming the space would break the length of 16. The \x01 row is 16
  // bytes long too, which leaves the printable check to refuse it.
  const Case cases[] = {
      {"inline", "0123456789abcdef", nullptr, "0123456789abcdef", nullptr},
      {"file with line feed", nullptr, "0123456789abcdef\n", "0123456789abcdef", nullptr},
      {"file with CRLF", nullptr, "0123456789abcdef\r\n", "0123456789abcdef", nullptr},
      {"file without line feed", nullptr, "0123456789abcde ", "0123456789abcde ", nullptr},
      {"nothing set", nullptr, nullptr, nullptr, "FORUMSYNC_CONFIG_KEY"},
      {"inline too short", "short", nullptr, nullptr, "FORUMSYNC_CONFIG_KEY: the configuration key must be exactly 16"},
      {"inline not printable", "0123456789abcde\x01", nullptr, nullptr, "printable ASCII"},
      {"file too long", nullptr, "0123456789abcdefX\n", nullptr, "FORUMSYNC_CONFIG_KEY_FILE"},
      {"both set", "0123456789abcdef", "0123456789abcdef", nullptr, "set only one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round sets or clears both variables, so nothing carries over from the row before; that
    // matters because having both set is an error itself.
    if (c.inline_key) setenv("FORUMSYNC_CONFIG_KEY", c.inline_key, 1); else unsetenv("FORUMSYNC_CONFIG_KEY");
    if (c.file_content) {
      WriteFile(key_file, c.file_content);
      setenv("FORUMSYNC_CONFIG_KEY_FILE", key_file.c_str(), 1);
    } else {
      unsetenv("FORUMSYNC_CONFIG_KEY_FILE");
    }
    auto got = config::ConfigKeyFromEnvironment();
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      // The error never shows the key itself.
      if (c.inline_key && std::string(c.inline_key).size() > 4) {
        // Reached by the failing rows with an inline key, short included: even its five characters
        // may not occur in the message.
        EXPECT_EQ(got.error().message().find(c.inline_key), std::string::npos);
      }
    }
  }
  setenv("FORUMSYNC_CONFIG_KEY_FILE", (dir.path() + "/absent").c_str(), 1);
  // The last row set the inline key, and leaving it would raise the both-set error in place of the
  // missing-file one.
  unsetenv("FORUMSYNC_CONFIG_KEY");
  auto missing = config::ConfigKeyFromEnvironment();
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("FORUMSYNC_CONFIG_KEY_FILE"), std::string::npos);
}

// Without the option the folder is log beside the program as invoked; with it, the given path
// itself. Either way the result is absolute and tidied.
TEST(ConfigTest, LogDirectoryFollowsTheInvocationPath) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  struct Case {
    std::string argv0;
    std::string log_dir;  // -log-dir; empty: not given
    std::string want;
  };
  // A bare replicate is resolved against the working directory. In bin/../sbin/replicate the first
  // two parts cancel out, leaving sbin/log. A trailing slash on -log-dir goes away, except for the
  // root, which stays /.
  const Case cases[] = {
      {"/opt/sync/replicate", "", "/opt/sync/log"},
      {"./replicate", "", here + "/log"},
      {"replicate", "", here + "/log"},
      {"bin/../sbin/replicate", "", here + "/sbin/log"},
      {"/replicate", "", "/log"},
      // -log-dir names the folder itself, whatever the invocation path.
      {"/usr/bin/forumsync-replicate", "/var/log/forumsync", "/var/log/forumsync"},
      {"forumsync-dump", "/var/log/forumsync/", "/var/log/forumsync"},
      {"/usr/bin/forumsync-replicate", "logs", here + "/logs"},
      {"/usr/bin/forumsync-replicate", "/var/log/./forumsync/../fs", "/var/log/fs"},
      {"/usr/bin/forumsync-replicate", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0 + " -log-dir " + c.log_dir);
    EXPECT_EQ(config::LogDirectory(c.argv0, c.log_dir), c.want);
  }
}

// With -log-dir the file is DIR/<hostname>.log, nothing is made beside the
// program, the folder is made when missing, and a failure names the path.
TEST(ConfigTest, LogFileInTheLogDirOption) {
  testenv::TempDir dir;
  config::SiteSettings c;
  c.hostname = "bbs";
  // The bin folder is not created; the last check of the test uses this path to show that no log
  // folder appears beside the program.
  const std::string argv0 = dir.path() + "/bin/replicate";
  struct Case {
    const char* name;
    std::string log_dir;
    std::string file;   // where the entries must land
    std::string error;  // or the failure's text
  };
  WriteFile(dir.path() + "/plain", "not a folder");
  // Each row fills in either file or error. A plain file in the way gets as far as the open, hence
  // that message, while under /proc no folder can be made, even by root, so that row stops at
  // mkdir.
  const Case cases[] = {
      {"existing folder", dir.path(), dir.path() + "/bbs.log", ""},
      {"missing folder is made", dir.path() + "/var-log", dir.path() + "/var-log/bbs.log", ""},
      {"a plain file in the way", dir.path() + "/plain", "", "open " + dir.path() + "/plain/bbs.log"},
      {"a folder that cannot be made", "/proc/forumsync-none", "", "mkdir /proc/forumsync-none"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    util::Logger log;
    auto st = config::initLogger(c, argv0, log, k.log_dir);
    if (!k.error.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().message().find(k.error), std::string::npos) << st.error().message();
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // The row's name doubles as the log text. The file is read while the logger is still alive, so
    // the entry must have been written out by then.
    log.Info(k.name);
    EXPECT_NE(ReadAll(k.file).find(k.name), std::string::npos) << k.file;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/bin/log"));
}

TEST(ConfigTest, LogFileIsCreatedAndAppended) {
  testenv::TempDir dir;
  config::SiteSettings c;
  c.hostname = "bbs";
  const std::string argv0 = dir.path() + "/replicate";
  const std::string log_path = dir.path() + "/log/bbs.log";
  {
    // The inner scope destroys this logger before the second one opens the same file, as two runs
    // of the program would. With no folder argument, the path comes from argv0.
    util::Logger log;
    ASSERT_TRUE(config::initLogger(c, argv0, log).has_value());
    log.Info("first");
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() + "/log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  {
    util::Logger log;
    ASSERT_TRUE(config::initLogger(c, argv0, log).has_value());
    log.Info("second");
  }
  // Finding both entries means that the second opening appended; truncating would have lost the
  // first.
  const std::string text = ReadAll(log_path);
  EXPECT_NE(text.find("msg=first"), std::string::npos);
  EXPECT_NE(text.find("msg=second"), std::string::npos);

  // A plain file where the log folder should be: the open fails, the error says where.
  testenv::TempDir other;
  WriteFile(other.path() + "/log", "not a folder");
  util::Logger log;
  auto st2 = config::initLogger(c, other.path() + "/replicate", log);
  ASSERT_FALSE(st2.has_value());
  EXPECT_NE(st2.error().message().find(other.path() + "/log/bbs.log"), std::string::npos);
  // A folder that cannot be created.
  auto st3 = config::initLogger(c, "/proc/forumsync-none/replicate", log);
  ASSERT_FALSE(st3.has_value());
  EXPECT_NE(st3.error().message().find("mkdir /proc/forumsync-none/log"), std::string::npos);
}

}  // namespace
