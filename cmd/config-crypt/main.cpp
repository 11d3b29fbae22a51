// config-crypt: makes and reads the encrypted configuration files of replicate
// and dump, with the key from FORUMSYNC_CONFIG_KEY or FORUMSYNC_CONFIG_KEY_FILE.
//
//   config-crypt encrypt [IN [OUT]]   TOML in, encrypted form out
//   config-crypt decrypt [IN [OUT]]   encrypted form in, TOML out
// IN and OUT default to standard input and output ("-" means them too).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "node/config/config.h"
#include "node/config/crypt.h"

namespace {

constexpr char kUsage[] =
    "usage: config-crypt encrypt|decrypt [IN [OUT]]\n"
    "  encrypt  read a TOML configuration, check it, write its encrypted form\n"
    "  decrypt  read an encrypted configuration, write its TOML text\n"
    "IN and OUT default to standard input and output.\n"
    "The key comes from FORUMSYNC_CONFIG_KEY (16 printable ASCII characters)\n"
    "or FORUMSYNC_CONFIG_KEY_FILE (a file holding them).\n";

// Takes the whole input into memory with its bytes unchanged. An empty input is returned as an
// empty string, not an error; Run decides what that means for each mode.
util::Result<std::string> ReadInput(const std::string& path) {
  if (path == "-") {
    std::string s(std::istreambuf_iterator<char>(std::cin), {});
    if (std::cin.bad()) return util::Fail("read standard input failed");
    return s;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return util::Fail("open " + path + ": " + util::ErrnoText(errno));
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  // fread returns 0 both at end of file and on an error, so only ferror tells them apart, and it
  // has to be asked before fclose ends the stream.
  const bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return util::Fail("read " + path + " failed");
  return s;
}

// Writes through a temporary file and a rename, so a failed run never leaves
// half a configuration behind. Decrypted output holds secrets: mode 0600.
util::Status WriteOutput(const std::string& path, std::string_view data) {
  if (path == "-") {
    std::cout.write(data.data(), static_cast<std::streamsize>(data.size()));
    std::cout.flush();
    if (!std::cout) return util::Fail("write standard output failed");
    return {};
  }
  // The temporary file sits beside the target, which keeps both in one directory for the rename.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail("open " + tmp + ": " + util::ErrnoText(errno));
  size_t off = 0;
  // write may take fewer bytes than offered: of 10 bytes it may accept 4, then off is 4 and the
  // next call offers the other 6.
  while (off < data.size()) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return util::Fail("write " + tmp + ": " + util::ErrnoText(err));
    }
    off += static_cast<size_t>(w);
  }
  // Data must reach the disk before the rename gives it the final name. close can report a late
  // write error too, so its result also counts.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return util::Fail("write " + tmp + ": " + util::ErrnoText(err));
  }
  // Replaces an existing target in one step; until then the old file is untouched.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return util::Fail("rename " + tmp + " to " + path + ": " + util::ErrnoText(err));
  }
  return {};
}

// The key is fetched before any input is read, and output starts only after the conversion has
// succeeded. Since the input is fully in memory by then, IN and OUT may name the same file.
util::Status Run(std::string_view mode, const std::string& in, const std::string& out) {
  auto key = config::ConfigKeyFromEnvironment();
  if (!key) return util::Fail(key.error());
  auto input = ReadInput(in);
  if (!input) return util::Fail(input.error());
  const std::string source = in == "-" ? "<stdin>" : in;
  if (mode == "encrypt") {
    // An empty text must not be encrypted: the decrypt branch takes an empty result for a failure.
    if (input->empty()) return util::Fail(source + ": the configuration is empty");
    // Parsed only as a check. What gets encrypted is the text as read, comments and layout
    // included.
    if (auto c = config::ParseConfig(*input, source); !c) return util::Fail(c.error());
    std::string text = config::Base64Encode(config::XxteaEncrypt(*input, *key));
    text += '\n';
    return WriteOutput(out, text);
  }
  auto cipher = config::Base64Decode(*input);
  if (!cipher) return util::Fail(cipher.error().Context(source));
  // The result is not parsed as TOML, so a text that ParseConfig would reject can still be
  // recovered.
  const std::string plain = config::XxteaDecrypt(*cipher, *key);
  if (plain.empty()) return util::Fail(source + ": 解密配置文件失败");
  return WriteOutput(out, plain);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help" ||
                    std::string_view(argv[1]) == "-help")) {
    std::cout << kUsage;
    return 0;
  }
  // argc counts the program name, so 2 to 4 means a mode and up to two paths. Run treats every
  // mode other than "encrypt" as decrypt and relies on this test.
  if (argc < 2 || argc > 4 || (std::string_view(argv[1]) != "encrypt" && std::string_view(argv[1]) != "decrypt")) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string in = argc > 2 ? argv[2] : "-";
  const std::string out = argc > 3 ? argv[3] : "-";
  if (auto st = Run(argv[1], in, out); !st) {
    // Errors go to standard error because standard output may be carrying the converted text.
    std::cerr << "config-crypt: " << st.error().message() << "\n";
    return 2;
  }
  return 0;
}
