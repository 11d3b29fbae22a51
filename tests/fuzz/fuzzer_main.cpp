// libFuzzer entry of one target, chosen by FORUMSYNC_FUZZ_ENTRY at build time.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FORUMSYNC_FUZZ_ENTRY(std::span<const uint8_t>(data, size));
}
