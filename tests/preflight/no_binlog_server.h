// A second MariaDB server for the length of a test suite, started from the
// test server's own command line but without a binary log: its own data
// folder, socket and port, the same account as the test server.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/run_command.h"
#include "tests/support/test_env.h"

namespace preflight_test {

// A loopback port nobody listens on at the moment.
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// The path of program `name` found on PATH (the test helpers spawn by path);
// `name` itself when it is not found.
inline std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/usr/sbin");
  for (std::string d; std::getline(dirs, d, ':');) {
    const std::string p = d + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  for (const char* d : {"/usr/sbin/", "/usr/bin/"}) {
    if (access((d + name).c_str(), X_OK) == 0) return d + name;
  }
  return name;
}

class NoBinlogServer {
 public:
  // Starts it; nullopt (with the reason in `why`) when it cannot be.
  static std::optional<testenv::MysqlServer> Start(NoBinlogServer& s, const testenv::MysqlServer& like,
                                                   std::string& why) {
    const char* args = std::getenv("FORUMSYNC_TEST_MARIADBD_ARGS");
    if (args == nullptr || *args == '\0') {
      why = "FORUMSYNC_TEST_MARIADBD_ARGS not set";
      return std::nullopt;
    }
    const std::string dir = s.dir_.path();
    auto install = testenv::RunCommand({Which("mariadb-install-db"), "--no-defaults", "--datadir=" + dir + "/data",
                                        "--user=root", "--auth-root-authentication-method=socket",
                                        "--skip-test-db"});
    if (install.exit_status != 0) {
      why = "mariadb-install-db: " + install.err;
      return std::nullopt;
    }
    const uint16_t port = FreePort();
    const std::string socket = dir + "/mysqld.sock";
    // The test server's options, pointed at our folder, without --log-bin.
    std::vector<std::string> argv = {Which("mariadbd")};
    std::istringstream in(args);
    for (std::string a; in >> a;) {
      if (a.rfind("--log-bin", 0) == 0) continue;
      if (a.rfind("--datadir=", 0) == 0) a = "--datadir=" + dir + "/data";
      if (a.rfind("--socket=", 0) == 0) a = "--socket=" + socket;
      if (a.rfind("--port=", 0) == 0) a = "--port=" + std::to_string(port);
      if (a.rfind("--pid-file=", 0) == 0) a = "--pid-file=" + dir + "/mysqld.pid";
      if (a.rfind("--log-error=", 0) == 0) a = "--log-error=" + dir + "/error.log";
      if (a.rfind("--tmpdir=", 0) == 0) a = "--tmpdir=" + dir;
      argv.push_back(a);
    }
    if (auto st = s.proc_.Start(argv, {}, dir + "/mariadbd.out"); !st) {
      why = st.error().message();
      return std::nullopt;
    }
    const std::vector<std::string> client = {Which("mariadb"), "--no-defaults", "--socket=" + socket, "-uroot", "-e"};
    auto run = [&](const std::string& sql) {
      std::vector<std::string> a = client;
      a.push_back(sql);
      return testenv::RunCommand(a);
    };
    using namespace std::chrono_literals;
    if (!testenv::WaitFor([&] { return run("SELECT 1").exit_status == 0; }, 30s)) {
      why = "mariadbd without a binary log did not start";
      return std::nullopt;
    }
    auto grant = run("CREATE USER '" + like.user + "'@'127.0.0.1' IDENTIFIED BY '" + like.password +
                     "'; GRANT ALL PRIVILEGES ON *.* TO '" + like.user + "'@'127.0.0.1'");
    if (grant.exit_status != 0) {
      why = "create the account: " + grant.err;
      return std::nullopt;
    }
    s.socket_ = socket;
    testenv::MysqlServer out = like;
    out.port = port;
    out.host = "127.0.0.1";
    return out;
  }

  // Runs `sql` as the server's root over its socket; the client's exit status.
  int Exec(const std::string& sql) const {
    return testenv::RunCommand({Which("mariadb"), "--no-defaults", "--socket=" + socket_, "-uroot", "-e", sql}).exit_status;
  }

  ~NoBinlogServer() {
    if (!proc_.running()) return;
    proc_.Signal(SIGTERM);
    (void)proc_.Wait(std::chrono::seconds(20));
  }

 private:
  testenv::TempDir dir_;
  testenv::ChildProcess proc_;
  std::string socket_;
};

}  // namespace preflight_test
