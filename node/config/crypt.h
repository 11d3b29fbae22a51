// Base64 and XXTEA as used by the encrypted configuration file.
#pragma once

#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace config {

// RFC 4648 standard alphabet with "=" padding. CR and LF anywhere are
// skipped; any other character outside the alphabet or bad padding is an
// error that gives its offset.
util::Result<std::string> Base64Decode(std::string_view text);
std::string Base64Encode(std::string_view bytes);

// XXTEA (Corrected Block TEA) over little-endian 32-bit words with a 16-byte
// key. XxteaDecrypt returns the plaintext whose length is the last deciphered
// word, or an empty string when that length is out of range (and always for
// inputs of fewer than two words). XxteaEncrypt is its inverse.
// REQUIRES: key.size() == 16.
std::string XxteaDecrypt(std::string_view cipher, std::string_view key);
std::string XxteaEncrypt(std::string_view plain, std::string_view key);

}  // namespace config
