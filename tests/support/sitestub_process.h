// Runs the sitestub binary (the local site service stand-in) as a child
// process for the length of a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/util/error.h"
#include "tests/support/test_env.h"

namespace testenv {

// The token sitestub checks signatures with unless a test passes another.
inline constexpr const char* kSitestubToken = "stub-token";

// One sitestub process. Move-only; the destructor stops it.
class SitestubProcess {
 public:
  // `binary` is the sitestub executable; see SitestubBinary().
  explicit SitestubProcess(std::string binary);
  ~SitestubProcess();
  SitestubProcess(SitestubProcess&&) noexcept;
  SitestubProcess& operator=(SitestubProcess&&) noexcept;

  // Spawns sitestub with `options` plus --port 0 and its own port, record and
  // stats files, SITESTUB_TOKEN=`token` in its environment, and waits up to
  // 10 s until it listens. REQUIRES: not running.
  util::Status Start(const std::vector<std::string>& options = {}, const std::string& token = kSitestubToken);

  // The bound port; 0 before Start, kept after Stop (for "connection
  // refused" cases).
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  // Every request recorded so far, one JSON object per line, in file order.
  util::Result<std::vector<nlohmann::json>> Records() const;

  // The stats object: from GET /stats while running, from the stats file
  // written on exit after Stop.
  util::Result<nlohmann::json> Stats() const;

  // Waits up to `limit` until the stub has received at least `n`
  // notifications (counted on arrival, before any delayed reply); false
  // when it has not by then.
  bool WaitForNotifications(int n, std::chrono::milliseconds limit) const;

  // Sends SIGTERM and waits (up to 10 s, then SIGKILL) for the process.
  // Returns its exit status; an error if it died by a signal or hung. When
  // it is not running, returns the status of the last Stop (0 if none).
  util::Result<int> Stop();

  bool running() const { return pid_ > 0; }

 private:
  std::string binary_;
  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int exit_status_ = 0;
};

}  // namespace testenv

// The sitestub binary this test target was built with ("" when there is none).
// A macro because the path is a compile definition of test targets only.
#ifdef FORUMSYNC_SITESTUB_BIN
#define FORUMSYNC_SITESTUB_BINARY std::string(FORUMSYNC_SITESTUB_BIN)
#else
#define FORUMSYNC_SITESTUB_BINARY std::string()
#endif

// Skips the current test when this target was built without sitestub.
#define FORUMSYNC_SKIP_WITHOUT_SITESTUB() \
  if (FORUMSYNC_SITESTUB_BINARY.empty()) GTEST_SKIP() << "sitestub was not built"

// Declares `testenv::SitestubProcess var` for the built sitestub (not yet
// started), or skips the current test when there is none.
#define FORUMSYNC_REQUIRE_SITESTUB(var) \
  FORUMSYNC_SKIP_WITHOUT_SITESTUB();    \
  ::testenv::SitestubProcess var(FORUMSYNC_SITESTUB_BINARY)
