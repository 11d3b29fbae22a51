// Text forms of the binary DECIMAL and temporal encodings that both row
// images and binary JSON use (MySQL's own text forms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/binlog/packet.h"

namespace binlog {

// Bytes a binary DECIMAL(precision, scale) value takes, or 0 when the pair is
// invalid (precision 1..65, scale 0..min(precision, 30)).
size_t DecimalBinarySize(int precision, int scale);

// Appends the decimal text ("-12.340") of `bin`, which must hold exactly
// DecimalBinarySize(precision, scale) bytes. Returns false on a digit group out
// of range (corrupt data).
bool AppendDecimalText(ByteSpan bin, int precision, int scale, std::string& out);

// Appends `v` in decimal, zero-padded to `width` digits.
void AppendPadded(std::string& out, uint64_t v, int width);

// Appends "." and the first `fsp` (1..6) digits of `micros`; nothing when fsp is 0.
void AppendFraction(std::string& out, uint32_t micros, int fsp);

// "YYYY-MM-DD HH:MM:SS" (plus fraction) from a packed datetime
// (((year*13+month)<<5|day)<<17 | hour<<12 | minute<<6 | second) and microseconds.
void AppendPackedDateTime(std::string& out, uint64_t ymdhms, uint32_t micros, int fsp);

// "[-]HH:MM:SS" (plus fraction) from hour<<12|minute<<6|second and microseconds.
void AppendPackedTime(std::string& out, bool negative, uint64_t hms, uint32_t micros, int fsp);

}  // namespace binlog
