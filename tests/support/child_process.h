// A program running in the background for the length of a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/util/error.h"

namespace testenv {

// Move-only; the destructor kills (SIGKILL) and reaps a child still running.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;

  // Spawns `argv` with `env` added to this process's environment; standard
  // output and error go to `output_file` (appended).
  util::Status Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& output_file);

  // Sends `sig` to the child.
  void Signal(int sig) const;

  // Waits up to `limit` for the child to end; its exit status (or 128 +
  // signal number), or nullopt when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds limit);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// SIGKILLs process `pid`, which need not be our child (a server started
// detached), and waits up to `limit` until it no longer runs: gone, or a
// zombie until whoever adopted it reaps it. False when the signal could not
// be sent.
bool KillAndWaitGone(pid_t pid, std::chrono::milliseconds limit);

// Polls `pred` every `poll` (20 ms unless a costly `pred` asks for a gentler
// pace) for up to `limit`; true once it holds.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit,
             std::chrono::milliseconds poll = std::chrono::milliseconds(20));

}  // namespace testenv

#include <thread>

template <class Pred>
bool testenv::WaitFor(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
}
