// Request signing: the token never travels, only a digest over it does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace site {

// MD5 of `data` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

// The "sign" query value: MD5 of "hostname|token|rand|body_md5|time" (time in
// decimal Unix seconds) as 32 upper-case hexadecimal digits. `body_md5` is
// Md5Hex of the exact body bytes sent.
std::string Sign(std::string_view hostname, std::string_view token, std::string_view rand,
                 std::string_view body_md5, int64_t time);

}  // namespace site
