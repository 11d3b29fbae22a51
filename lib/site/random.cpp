#include "lib/site/random.h"

#include <chrono>
#include <cstdint>
#include <random>

namespace site {
namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";

std::mt19937_64 SeededGenerator() {
  const auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  uint32_t entropy[4] = {};
  try {
    std::random_device rd;
    for (auto& e : entropy) e = rd();
  } catch (...) {
    // No entropy source: the clock (and the thread's stack address) still
    // separate threads.
    entropy[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&entropy));
  }
  std::seed_seq seq{entropy[0], entropy[1], entropy[2], entropy[3], static_cast<uint32_t>(ns),
                    static_cast<uint32_t>(ns >> 32)};
  return std::mt19937_64(seq);
}

}  // namespace

std::string getRandom(size_t l) {
  thread_local std::mt19937_64 gen = SeededGenerator();
  // uniform_int_distribution rejects the biased tail, so all 36 are equally likely.
  std::uniform_int_distribution<int> pick(0, 35);
  std::string out(l, '0');
  for (char& c : out) c = kAlphabet[pick(gen)];
  return out;
}

}  // namespace site
