// ASCII-only text helpers, for names that SQL and TOML compare without
// regard to letter case.
#pragma once

#include <string_view>

namespace util {

// Whether `a` and `b` are equal when ASCII letters are compared without
// case; other bytes (UTF-8 included) must match exactly.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

}  // namespace util
