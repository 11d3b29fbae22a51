/*
 * Turns packed binary DECIMAL and temporal values into text, appended to a string the caller owns.
 * The functions share no state beyond two constant tables, and all the digit output goes through
 * AppendPadded. The output is not cleared first, and a DECIMAL that fails partway leaves the text
 * written so far in it.
 */
#include "lib/binlog/column_value.h"

#include <array>
#include <charconv>

namespace binlog {
namespace {

// Bytes for 0..9 leftover decimal digits (nine digits pack into four bytes).
constexpr std::array<int, 10> kDigitBytes = {0, 1, 1, 2, 2, 3, 3, 4, 4, 4};
constexpr std::array<uint32_t, 10> kPow10 = {1,      10,      100,      1000,      10000,
                                             100000, 1000000, 10000000, 100000000, 1000000000};

}  // namespace

// DECIMAL(14,4) has ten integer digits, 4 + 1 bytes, and four fraction digits, 2 bytes: 7 in all.
size_t DecimalBinarySize(int precision, int scale) {
  if (precision < 1 || precision > 65 || scale < 0 || scale > 30 || scale > precision) return 0;
  int intg = precision - scale;
  return static_cast<size_t>(intg / 9 * 4 + kDigitBytes[intg % 9] + scale / 9 * 4 +
                             kDigitBytes[scale % 9]);
}

// The width is a minimum: a longer number is written whole, and width 0 gives the bare digits.
void AppendPadded(std::string& out, uint64_t v, int width) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  int len = static_cast<int>(res.ptr - buf);
  if (len < width) out.append(static_cast<size_t>(width - len), '0');
  out.append(buf, res.ptr);
}

bool AppendDecimalText(ByteSpan bin, int precision, int scale, std::string& out) {
  // Layout: big-endian groups of nine digits, leftover digits first for the
  // integer part and last for the fraction; the sign bit is inverted and a
  // negative value has every byte inverted.
  // https://dev.mysql.com/doc/dev/mysql-server/latest/ (decimal2bin)
  std::array<uint8_t, 40> buf{};
  if (bin.size() > buf.size() || bin.empty()) return false;
  // For DECIMAL(4,2), the bytes 7E CD have the top bit clear, so they are negative; inverted they
  // are 81 32, and flipping the sign bit leaves 01 32, which reads "-1.50".
  bool negative = (bin[0] & 0x80) == 0;
  for (size_t i = 0; i < bin.size(); ++i) buf[i] = negative ? static_cast<uint8_t>(~bin[i]) : bin[i];
  buf[0] ^= 0x80;
  int intg = precision - scale;
  const uint8_t* p = buf.data();
  auto take = [&p](int bytes) {
    uint64_t v = LoadBE(p, static_cast<size_t>(bytes));
    p += bytes;
    return v;
  };
  if (negative) out.push_back('-');
  size_t int_start = out.size();
  bool leading = true;  // skip leading zero groups of the integer part
  auto put_int = [&](uint64_t v, int digits) {
    // A group's bytes can hold more than its digits allow: two digits take one byte, which reaches
    // 255, so 100 and up is corrupt.
    if (v >= kPow10[digits]) return false;
    if (leading) {
      if (v == 0) return true;
      AppendPadded(out, v, 0);
      leading = false;
    } else {
      // Groups after the first nonzero one keep their zeros: 1 followed by 5 is 1000000005.
      AppendPadded(out, v, digits);
    }
    return true;
  };
  if (intg % 9 && !put_int(take(kDigitBytes[intg % 9]), intg % 9)) return false;
  for (int i = 0; i < intg / 9; ++i) {
    if (!put_int(take(4), 9)) return false;
  }
  // Reached with nothing written when the integer part is zero or has no digits, as in "0.50".
  if (out.size() == int_start) out.push_back('0');
  if (scale > 0) {
    out.push_back('.');
    for (int i = 0; i < scale / 9; ++i) {
      uint64_t v = take(4);
      if (v >= kPow10[9]) return false;
      AppendPadded(out, v, 9);
    }
    if (scale % 9) {
      uint64_t v = take(kDigitBytes[scale % 9]);
      if (v >= kPow10[scale % 9]) return false;
      AppendPadded(out, v, scale % 9);
    }
  }
  return true;
}

void AppendFraction(std::string& out, uint32_t micros, int fsp) {
  if (fsp <= 0) return;
  if (fsp > 6) fsp = 6;
  out.push_back('.');
  // Digits past fsp are cut, not rounded: 45678 microseconds at fsp 3 give ".045".
  AppendPadded(out, micros / kPow10[6 - fsp], fsp);
}

void AppendPackedDateTime(std::string& out, uint64_t ymdhms, uint32_t micros, int fsp) {
  uint64_t ymd = ymdhms >> 17;
  // Months count in base 13 so that month 0 of a zero date fits: 26315 is 2024 * 13 + 3, March
  // 2024.
  uint64_t ym = ymd >> 5;
  uint64_t hms = ymdhms & ((1u << 17) - 1);
  AppendPadded(out, ym / 13, 4);
  out.push_back('-');
  AppendPadded(out, ym % 13, 2);
  out.push_back('-');
  AppendPadded(out, ymd & 31, 2);
  out.push_back(' ');
  AppendPadded(out, hms >> 12, 2);
  out.push_back(':');
  AppendPadded(out, (hms >> 6) & 63, 2);
  out.push_back(':');
  AppendPadded(out, hms & 63, 2);
  AppendFraction(out, micros, fsp);
}

void AppendPackedTime(std::string& out, bool negative, uint64_t hms, uint32_t micros, int fsp) {
  if (negative) out.push_back('-');
  // Hours have ten bits here and may need three digits, as in "838:59:59".
  AppendPadded(out, (hms >> 12) & 1023, 2);
  out.push_back(':');
  AppendPadded(out, (hms >> 6) & 63, 2);
  out.push_back(':');
  AppendPadded(out, hms & 63, 2);
  AppendFraction(out, micros, fsp);
}

}  // namespace binlog
