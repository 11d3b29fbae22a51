/*
 * Fuzzes the config file chain of Base64, XXTEA and parser, either by reading the input as a
 * config file or by encrypting it and checking that it comes back the same.
 */
#include <cstdlib>
#include <string>
#include <string_view>

#include "node/config/config.h"
#include "node/config/crypt.h"
#include "tests/fuzz/targets.h"

namespace fuzz {
namespace {

// The key the corpus files were encrypted with.
constexpr std::string_view kKey = "fuzz-config-key!";

void ReadChain(std::string_view text) {
  auto cipher = config::Base64Decode(text);
  if (!cipher) return;
  const std::string plain = config::XxteaDecrypt(*cipher, kKey);
  if (plain.empty()) return;
  (void)config::ParseConfig(plain, "fuzz.conf");
}

}  // namespace

int ConfigChain(std::span<const uint8_t> data) {
  if (data.empty()) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1);
  // The lowest bit of the first byte picks the direction: 0x30 reads, 0x31 writes.
  if ((data[0] & 1) == 0) {
    ReadChain(rest);
    return 0;
  }
  // The writer's side: what config-crypt writes must read back unchanged.
  const std::string text = config::Base64Encode(config::XxteaEncrypt(rest, kKey));
  auto cipher = config::Base64Decode(text);
  // Aborting is how a mismatch reaches the fuzzer as a crash.
  if (!cipher) std::abort();
  const std::string plain = config::XxteaDecrypt(*cipher, kKey);
  if (plain != rest) std::abort();
  if (!plain.empty()) (void)config::ParseConfig(plain, "fuzz.conf");
  return 0;
}

}  // namespace fuzz
