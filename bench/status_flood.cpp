// How long the status endpoint takes to answer /healthz while it is flooded:
// idle connections that never send a byte, and slow clients that send a
// request a byte a second and never finish it (driven by
// bench/status_flood.sh, which starts replicate with [monitor] listen).
//
//   status_flood PORT [IDLE SLOW]...   default: 1000 0  0 2  1000 5
//
// For each pair: opens the connections, waits 2 s (the slow clients are then
// inside their requests), then times PROBES (default 10; STATUS_FLOOD_PROBES)
// GETs of /healthz one after the other, each on a new connection and given
// 60 s at most, and prints min / median / max and how many got no answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_flood.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc < 2 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: status_flood PORT [IDLE SLOW]...\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  std::vector<std::pair<size_t, size_t>> floods;
  for (int i = 2; i + 1 < argc; i += 2) floods.emplace_back(std::atoi(argv[i]), std::atoi(argv[i + 1]));
  if (floods.empty()) floods = {{1000, 0}, {0, 2}, {1000, 5}};
  const char* probes_env = std::getenv("STATUS_FLOOD_PROBES");
  const int probes = probes_env ? std::atoi(probes_env) : 10;
  testenv::RaiseDescriptorLimit(4096);

  std::printf("%-6s %-5s %-10s %-10s %-10s %-10s %s\n", "idle", "slow", "connected", "min_ms", "median_ms", "max_ms",
              "unanswered");
  for (const auto& [idle, slow] : floods) {
    testenv::HttpFlood flood(port, idle, slow, 1s);
    std::this_thread::sleep_for(2s);  // a measurement's setup, not a test: let the slow clients get going
    std::vector<double> ms;
    int unanswered = 0;
    for (int i = 0; i < probes; ++i) {
      const testenv::TimedReply r = testenv::TimedGet(port, "/healthz", 60s);
      if (r.status == 0) {
        ++unanswered;
        ms.push_back(60'000);
      } else {
        ms.push_back(static_cast<double>(r.took.count()) / 1000);
      }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-6zu %-5zu %-10zu %-10.1f %-10.1f %-10.1f %d\n", idle, slow, flood.connected(), ms.front(),
                ms[ms.size() / 2], ms.back(), unanswered);
    std::fflush(stdout);
  }
  return 0;
}
