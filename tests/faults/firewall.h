// Packet filter rules and a rate limit on loopback, for link faults. They act
// only inside the network namespace that scripts/test-faults runs the suite
// in (FORUMSYNC_FAULTS_NETNS=1); elsewhere the cases that need them skip.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/util/error.h"
#include "tests/support/run_command.h"

namespace faults {

// True inside the suite's own network namespace, where rules cannot touch
// anything else on the machine.
inline bool OwnNetworkNamespace() {
  const char* v = std::getenv("FORUMSYNC_FAULTS_NETNS");
  return v != nullptr && std::string(v) == "1";
}

// Runs system tool `argv[0]` (looked up where Debian keeps them) with the
// rest of `argv`; its standard error becomes the failure.
inline util::Status RunTool(std::vector<std::string> argv) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    if (std::filesystem::exists(dir + argv[0])) {
      argv[0] = dir + argv[0];
      break;
    }
  }
  testenv::CommandResult r = testenv::RunCommand(argv);
  if (r.exit_status == 0) return {};
  std::string cmd;
  for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return util::Fail(cmd + ": exit " + std::to_string(r.exit_status) + ": " + r.err);
}

// One iptables rule, deleted again when the guard goes. Move-only.
class FirewallRule {
 public:
  // Appends `rule` (chain first: {"INPUT", "-p", "tcp", ...}).
  static util::Result<FirewallRule> Add(std::vector<std::string> rule) {
    std::vector<std::string> argv = {"iptables", "-w", "-A"};
    argv.insert(argv.end(), rule.begin(), rule.end());
    if (auto s = RunTool(argv); !s) return util::Fail(s.error());
    return FirewallRule(std::move(rule));
  }
  FirewallRule(FirewallRule&& o) noexcept : rule_(std::exchange(o.rule_, {})) {}
  FirewallRule& operator=(FirewallRule&&) = delete;
  ~FirewallRule() { Remove(); }

  // Deletes the rule now.
  void Remove() {
    if (rule_.empty()) return;
    std::vector<std::string> argv = {"iptables", "-w", "-D"};
    argv.insert(argv.end(), rule_.begin(), rule_.end());
    (void)RunTool(argv);
    rule_.clear();
  }

 private:
  explicit FirewallRule(std::vector<std::string> rule) : rule_(std::move(rule)) {}
  std::vector<std::string> rule_;
};

// Drops a share `probability` (1 = all) of the packets to and from TCP port
// `port` on loopback, both ways.
inline util::Result<std::vector<FirewallRule>> DropPort(uint16_t port, double probability = 1.0) {
  std::vector<FirewallRule> rules;
  for (const char* dir : {"--dport", "--sport"}) {
    std::vector<std::string> rule = {"INPUT", "-p", "tcp", dir, std::to_string(port)};
    if (probability < 1.0) {
      rule.insert(rule.end(), {"-m", "statistic", "--mode", "random", "--probability", std::to_string(probability)});
    }
    rule.insert(rule.end(), {"-j", "DROP"});
    auto r = FirewallRule::Add(std::move(rule));
    if (!r) return util::Fail(r.error());
    rules.push_back(std::move(*r));
  }
  return rules;
}

// A token-bucket rate limit on the loopback device, removed with the guard.
class LoopbackRateLimit {
 public:
  // `rate` in tc's notation ("2mbit"). The bucket holds more than one
  // loopback packet (up to 64 KiB), or larger packets would never pass.
  static util::Result<LoopbackRateLimit> Set(const std::string& rate) {
    if (auto s = RunTool({"tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate, "burst", "160kb", "latency",
                          "500ms"});
        !s) {
      return util::Fail(s.error());
    }
    return LoopbackRateLimit();
  }
  LoopbackRateLimit(LoopbackRateLimit&& o) noexcept : set_(std::exchange(o.set_, false)) {}
  LoopbackRateLimit& operator=(LoopbackRateLimit&&) = delete;
  ~LoopbackRateLimit() {
    if (set_) (void)RunTool({"tc", "qdisc", "del", "dev", "lo", "root"});
  }

 private:
  LoopbackRateLimit() = default;
  bool set_ = true;
};

}  // namespace faults
