#include "tests/support/sitestub_process.h"
#include "lib/util/fd.h"
#include "tests/support/child_process.h"
#include "tests/support/spawn_args.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>


namespace testenv {
namespace {

constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(10);

// `found` tells a missing file from an empty one, as both give empty text.
std::string ReadFile(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  *found = static_cast<bool>(in);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

util::Result<nlohmann::json> ParseJson(const std::string& text, const std::string& what) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse failure comes back as a discarded value, turned here into an
  // error that quotes the text.
  if (doc.is_discarded()) return util::Fail(what + " is not JSON: " + text);
  return doc;
}

using util::Fd;


// GET `path` from 127.0.0.1:`port` over a fresh connection; the reply body.
util::Result<std::string> HttpGet(uint16_t port, const std::string& path) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return util::Fail("socket: " + util::ErrnoText(errno));
  // Applies to each blocking send or receive, so a silent stub ends in an error instead of hanging
  // the test.
  timeval limit{10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return util::Fail("connect: " + util::ErrnoText(errno));
  }
  // "Connection: close" asks the server to close after replying, which is how the read loop below
  // finds the end of the body; no length header is parsed.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; SIGPIPE would end the
  // test program.
  if (send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return util::Fail("send: " + util::ErrnoText(errno));
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) return util::Fail("recv: " + util::ErrnoText(errno));
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  if (!reply.starts_with("HTTP/1.1 200")) return util::Fail("GET " + path + ": " + reply.substr(0, 40));
  size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return util::Fail("GET " + path + ": reply without a header end");
  return reply.substr(head_end + 4);
}

}  // namespace

SitestubProcess::SitestubProcess(std::string binary) : binary_(std::move(binary)) {}

SitestubProcess::~SitestubProcess() { (void)Stop(); }

// Taking the pid out of `other` leaves it not running, so its destructor does not stop the process
// that now belongs to this object.
SitestubProcess::SitestubProcess(SitestubProcess&& other) noexcept
    : binary_(std::move(other.binary_)),
      dir_(std::move(other.dir_)),
      pid_(std::exchange(other.pid_, -1)),
      port_(std::exchange(other.port_, 0)),
      exit_status_(other.exit_status_) {}

SitestubProcess& SitestubProcess::operator=(SitestubProcess&& other) noexcept {
  if (this != &other) {
    (void)Stop();
    binary_ = std::move(other.binary_);
    dir_ = std::move(other.dir_);
    pid_ = std::exchange(other.pid_, -1);
    port_ = std::exchange(other.port_, 0);
    exit_status_ = other.exit_status_;
  }
  return *this;
}

std::string SitestubProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

util::Status SitestubProcess::Start(const std::vector<std::string>& options, const std::string& token) {
  if (running()) return util::Fail("sitestub already running");
  if (binary_.empty()) return util::Fail("no sitestub binary");
  try {
    // A new folder for each start, so a port file from an earlier run cannot be mistaken for this
    // one's. The earlier run's records and stats go with the old folder.
    dir_ = std::make_unique<TempDir>();
  } catch (const std::exception& e) {
    return util::Fail(std::string("sitestub scratch folder: ") + e.what());
  }
  port_ = 0;
  const std::string port_file = dir_->path() + "/port";

  // Ours go last so that they win over anything in `options`.
  std::vector<std::string> args{binary_};
  args.insert(args.end(), options.begin(), options.end());
  // The empty strings are placeholders, filled in below by their distance from the end, so the
  // number of options does not matter. With no options there are 9 entries, and the paths land at
  // indexes 4, 6 and 8. Adding a flag here shifts those offsets.
  for (std::string a : {"--port", "0", "--port-file", "", "--record", "", "--stats-file", ""}) args.push_back(a);
  args[args.size() - 5] = port_file;
  args[args.size() - 3] = dir_->path() + "/records.jsonl";
  args[args.size() - 1] = dir_->path() + "/stats.json";
  // The token travels in the environment, never on the command line.
  SpawnArgs spawn(args, {"SITESTUB_TOKEN=" + token});

  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary_.c_str(), nullptr, nullptr, spawn.argv(), spawn.envp());
  if (rc != 0) return util::Fail("spawn " + binary_ + ": " + util::ErrnoText(rc));
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    bool found = false;
    std::string text = ReadFile(port_file, &found);
    // The newline marks a complete write: "54" may be the start of "54321\n", so text without it
    // is polled again. std::stoi stops at the newline.
    if (found && text.ends_with('\n')) {
      port_ = static_cast<uint16_t>(std::stoi(text));
      return {};
    }
    int status = 0;
    // Notices a child that ended early, such as one that refused its options, without waiting out
    // the deadline. It is reaped by this call, so pid_ is cleared to keep Stop from signalling it.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) {
        return util::Fail("sitestub exited with status " + std::to_string(WEXITSTATUS(status)) +
                          " before listening");
      }
      return util::Fail("sitestub died by signal " + std::to_string(WTERMSIG(status)) + " before listening");
    }
    std::this_thread::sleep_for(kPoll);
  }
  (void)Stop();
  return util::Fail("sitestub did not listen within 10 s");
}

util::Result<std::vector<nlohmann::json>> SitestubProcess::Records() const {
  // A moved-from object has no folder either and ends here too.
  if (!dir_) return util::Fail("sitestub never started");
  std::ifstream in(dir_->path() + "/records.jsonl");
  std::vector<nlohmann::json> out;
  std::string line;
  while (std::getline(in, line)) {
    auto doc = ParseJson(line, "record line");
    if (!doc) return util::Fail(doc.error());
    out.push_back(std::move(*doc));
  }
  return out;
}

util::Result<nlohmann::json> SitestubProcess::Stats() const {
  if (running()) {
    auto body = HttpGet(port_, "/stats");
    if (!body) return util::Fail(body.error());
    return ParseJson(*body, "stats reply");
  }
  if (!dir_) return util::Fail("sitestub never started");
  bool found = false;
  std::string text = ReadFile(dir_->path() + "/stats.json", &found);
  if (!found) return util::Fail("sitestub left no stats file");
  return ParseJson(text, "stats file");
}

bool SitestubProcess::WaitForNotifications(int n, std::chrono::milliseconds limit) const {
  return WaitFor(
      [&] {
        auto st = Stats();
        // A failed Stats call counts as "not yet", so polling goes on until the limit.
        return st && (*st)["notifications"].get<int>() >= n;
      },
      limit);
}

util::Result<int> SitestubProcess::Stop() {
  if (!running()) return exit_status_;
  // Cleared before anything can fail, so running() is false on every return below and a second
  // Stop does not signal the pid again.
  const pid_t pid = std::exchange(pid_, -1);
  kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return util::Fail("waitpid: " + util::ErrnoText(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait can block without a deadline.
      waitpid(pid, &status, 0);
      return util::Fail("sitestub did not stop within 10 s of SIGTERM");
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (!WIFEXITED(status)) return util::Fail("sitestub died by signal " + std::to_string(WTERMSIG(status)));
  // Set only on a normal exit; after a failed stop, later calls return the earlier value.
  exit_status_ = WEXITSTATUS(status);
  return exit_status_;
}

}  // namespace testenv
