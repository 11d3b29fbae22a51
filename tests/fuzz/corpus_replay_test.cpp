// Every seed and every input a fuzzer once failed on goes through its target
// again in the ordinary (and sanitizer) builds, so a fixed finding stays fixed
// without clang or libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/targets.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  int (*entry)(std::span<const uint8_t>);
};

constexpr Target kTargets[] = {
    {"row_events", RowEvents},
    {"ddl_statements", DdlStatements},
    {"config_chain", ConfigChain},
    {"api_resp", ApiResp},
};

std::vector<uint8_t> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FuzzCorpusReplay, EverySeedAndRegressionInputRunsClean) {
  const fs::path root = fs::path(FORUMSYNC_SOURCE_DIR) / "tests" / "fuzz";
  for (const Target& t : kTargets) {
    size_t seeds = 0;
    for (const char* kind : {"corpus", "regressions"}) {
      const fs::path dir = root / kind / t.name;
      if (!fs::is_directory(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
        SCOPED_TRACE(entry.path().string());
        const std::vector<uint8_t> input = ReadBytes(entry.path());
        EXPECT_EQ(t.entry(input), 0);
        if (std::string(kind) == "corpus") ++seeds;
      }
    }
    // A target without seeds would pass here and start every fuzz run blind.
    EXPECT_GE(seeds, 3u) << t.name;
  }
}

}  // namespace
}  // namespace fuzz
