/*
 * Builds null-terminated argument and environment arrays, merging variables in a map keyed by name
 * so that a later entry replaces an earlier one.
 */
#include "tests/support/spawn_args.h"

#include <map>

extern char** environ;

namespace testenv {

SpawnArgs::SpawnArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env) : args_(argv) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    vars[s.substr(0, s.find('='))] = s;
  }
  for (const auto& s : env) vars[s.substr(0, s.find('='))] = s;
  vars_.reserve(vars.size());
  for (auto& [k, v] : vars) vars_.push_back(std::move(v));
  // Pointers are taken once vars_ is complete, as growth could move the strings.
  for (auto& v : vars_) envp_.push_back(v.data());
  envp_.push_back(nullptr);
  for (auto& a : args_) argp_.push_back(a.data());
  argp_.push_back(nullptr);
}

}  // namespace testenv
