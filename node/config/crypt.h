// Base64 and XXTEA as used by the encrypted configuration file.
#pragma once

#include <string>
#include <string_view>

#include "lib/util/base64.h"
#include "lib/util/error.h"

namespace config {

// The file's Base64 layer (CR and LF skipped when decoding).
using util::Base64Decode;
using util::Base64Encode;

// XXTEA (Corrected Block TEA) over little-endian 32-bit words with a 16-byte
// key. XxteaDecrypt returns the plaintext whose length is the last deciphered
// word, or an empty string when that length is out of range (and always for
// inputs of fewer than two words). XxteaEncrypt is its inverse.
// REQUIRES: key.size() == 16.
std::string XxteaDecrypt(std::string_view cipher, std::string_view key);
std::string XxteaEncrypt(std::string_view plain, std::string_view key);

}  // namespace config
