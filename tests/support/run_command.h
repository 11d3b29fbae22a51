// Runs a program to completion for process-level tests.
#pragma once

#include <string>
#include <vector>

namespace testenv {

struct CommandResult {
  int exit_status = -1;  // exit code, or 128 + signal number
  std::string out;       // standard output
  std::string err;       // standard error
};

// Runs `argv` with `env` added to (or overriding) this process's environment
// and `input` on its standard input; waits for it to end.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         const std::string& input = "");

}  // namespace testenv
