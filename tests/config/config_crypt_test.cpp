// config-crypt as a process: what it writes, DecryptConfig reads unchanged.
#include <gtest/gtest.h>

#include <fstream>

#include "node/config/config.h"
#include "tests/support/run_command.h"
#include "tests/support/test_env.h"

namespace {

const std::string kBin = FORUMSYNC_CONFIG_CRYPT_BIN;
const std::string kKeyEnv = "FORUMSYNC_CONFIG_KEY=0123456789abcdef";
const char kToml[] = "[site]\nhostname = \"bbs\"\ntoken = \"t0ken\"\n[dump]\nconcurrency = 2\n";

TEST(ConfigCryptTest, EncryptedFileIsReadByDecryptConfig) {
  testenv::TempDir dir;
  const std::string in = dir.path() + "/plain.toml";
  const std::string out = dir.path() + "/forum.conf";
  std::ofstream(in) << kToml;
  // The key-file variable is passed empty beside the inline key; the run succeeds only if empty
  // counts as not set.
  auto r = testenv::RunCommand({kBin, "encrypt", in, out}, {kKeyEnv, "FORUMSYNC_CONFIG_KEY_FILE="});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto c = config::DecryptConfig(out, "0123456789abcdef");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Site.Token, "t0ken");
  ASSERT_TRUE(c->Dump.has_value());

  // And back through standard input and output.
  std::ifstream enc(out);
  std::string text((std::istreambuf_iterator<char>(enc)), {});
  // Without file arguments the program takes its input from standard input, here the encrypted
  // text just read.
  auto back = testenv::RunCommand({kBin, "decrypt"}, {kKeyEnv, "FORUMSYNC_CONFIG_KEY_FILE="}, text);
  ASSERT_EQ(back.exit_status, 0) << back.err;
  // Compared whole, so a lost or added final line feed would fail too.
  EXPECT_EQ(back.out, kToml);
}

TEST(ConfigCryptTest, RefusesBadInputAndMissingKey) {
  // Here err is text that must occur somewhere in standard error, not the whole message.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string input;
    int status;
    const char* err;
  };
  const std::string nokey = "FORUMSYNC_CONFIG_KEY=";
  // More than a pipe holds: the refusal comes before any of it is read.
  const std::string large = kToml + std::string(1 << 20, '#');
  // Every refusal exits with 2. The wrong-key row holds "abcd" encrypted under 0123456789abcdef:
  // it is valid base64, so the failure comes from the decryption and not from the decoding, as it
  // does for "@@@@".
  const Case cases[] = {
      {"invalid TOML", {"encrypt"}, {kKeyEnv}, "[site\n", 2, "<stdin>:1"},
      {"wrong type", {"encrypt"}, {kKeyEnv}, "[mysql]\nport = \"x\"\n", 2, "[mysql] port"},
      {"empty input", {"encrypt"}, {kKeyEnv}, "", 2, "empty"},
      {"no key", {"encrypt"}, {nokey, "FORUMSYNC_CONFIG_KEY_FILE="}, kToml, 2, "FORUMSYNC_CONFIG_KEY"},
      {"no key, large input", {"encrypt"}, {nokey}, large, 2, "FORUMSYNC_CONFIG_KEY"},
      {"short key", {"encrypt"}, {"FORUMSYNC_CONFIG_KEY=abc"}, kToml, 2, "exactly 16"},
      {"decrypt garbage", {"decrypt"}, {kKeyEnv}, "@@@@", 2, "illegal base64"},
      {"decrypt wrong key", {"decrypt"}, {"FORUMSYNC_CONFIG_KEY=fedcba9876543210"}, "T4mbBx4gNns=\n", 2,
       "解密配置文件失败"},
      {"unknown mode", {"scramble"}, {kKeyEnv}, "", 2, "usage:"},
      {"missing file", {"encrypt", "/nonexistent/x.toml"}, {kKeyEnv}, "", 2, "/nonexistent/x.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = c.env;
    // Added to every row, so that a row only has to say what it does with the inline key.
    env.push_back("FORUMSYNC_CONFIG_KEY_FILE=");
    auto r = testenv::RunCommand(argv, env, c.input);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Nothing may reach standard output on a refusal, or a caller that redirects it would keep a
    // partial result.
    EXPECT_TRUE(r.out.empty());
  }
  // Help that was asked for goes to standard output with status 0 and needs no key from the test;
  // the usage text for an unknown mode goes to standard error with status 2.
  auto help = testenv::RunCommand({kBin, "-h"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("usage: config-crypt"), std::string::npos);
}

}  // namespace
