// argv and envp arrays for posix_spawn.
#pragma once

#include <string>
#include <vector>

namespace testenv {

// `argv` as given, and this process's environment with `env` ("NAME=value")
// entries added or overriding; the arrays live as long as this object.
class SpawnArgs {
 public:
  SpawnArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;

  char* const* argv() { return argp_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> vars_;
  std::vector<char*> argp_;
  std::vector<char*> envp_;
};

}  // namespace testenv
