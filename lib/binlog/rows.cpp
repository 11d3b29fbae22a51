/*
 * Turns the body of a binlog row event into typed rows. MakeColumnCodecs first checks a table
 * map's column types and rewrites their metadata into the form the value decoder expects. Decode
 * then reads the event header and column bitmaps, inflates a compressed payload into the decoder's
 * scratch buffer, and runs an ImageDecoder over the data until it is used up. That class moves one
 * cursor through the bytes, so each value must consume exactly its own length or the following
 * ones are misread. Rows, strings and buffers are reused from event to event, and ReleaseLarge
 * trims those that grew too big.
 */
#include "lib/binlog/rows.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <ctime>

#include "lib/binlog/event.h"
#include "lib/binlog/json.h"
#include "lib/binlog/column_value.h"

namespace binlog {
namespace {

// Largest row payload a compressed event may claim; the server's own limit
// (max_allowed_packet) is 1 GiB.
constexpr uint64_t kMaxUncompressed = uint64_t{1} << 30;

// Relies on the write, update and delete codes of each version being consecutive. Only these types
// carry the extra-data block that Decode skips.
bool IsV2(uint8_t type) {
  return (type >= kWriteRowsV2 && type <= kDeleteRowsV2) ||
         (type >= kWriteRowsCompressedV2 && type <= kDeleteRowsCompressedV2);
}

// One range covers both compressed versions, so the v1 and v2 compressed codes must stay adjacent.
bool IsCompressed(uint8_t type) {
  return type >= kWriteRowsCompressedV1 && type <= kDeleteRowsCompressedV2;
}

bool IsUpdate(uint8_t type) {
  return type == kUpdateRowsV1 || type == kUpdateRowsV2 || type == kUpdateRowsCompressedV1 ||
         type == kUpdateRowsCompressedV2;
}

// Makes `v` hold an empty string and returns it. A string left from an earlier row is cleared, not
// replaced, so its buffer is used again.
std::string& TextSlot(util::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) {
    s->clear();
    return *s;
  }
  return v.emplace<std::string>();
}

// The same reuse as TextSlot, for the byte-string alternative of the value.
std::string& BytesSlot(util::Value& v) {
  if (auto* b = std::get_if<util::Bytes>(&v)) {
    b->data.clear();
    return b->data;
  }
  return v.emplace<util::Bytes>().data;
}

// Scales a stored fraction to microseconds. Digits are stored in pairs, so an odd fsp has the
// width of the next even one: with fsp 3 the bytes 04 CE are 1230, times 100 gives 123000, or
// .123. With fsp 0 `p` is not read.
uint32_t FractionMicros(const uint8_t* p, int fsp) {
  switch (fsp) {
    case 1:
    case 2: return static_cast<uint32_t>(p[0]) * 10000;
    case 3:
    case 4: return static_cast<uint32_t>(LoadBE(p, 2)) * 100;
    case 5:
    case 6: return static_cast<uint32_t>(LoadBE(p, 3));
    default: return 0;
  }
}

// Formats in the time zone of this process, as localtime_r applies it. Zero seconds stands for the
// zero date and not for 1970, and still gets its fraction digits.
void AppendLocalTime(std::string& out, uint32_t seconds, uint32_t micros, int fsp) {
  if (seconds == 0) {
    out += "0000-00-00 00:00:00";
  } else {
    std::time_t t = seconds;
    std::tm tm{};
    localtime_r(&t, &tm);
    AppendPadded(out, static_cast<uint64_t>(tm.tm_year + 1900), 4);
    out.push_back('-');
    AppendPadded(out, static_cast<uint64_t>(tm.tm_mon + 1), 2);
    out.push_back('-');
    AppendPadded(out, static_cast<uint64_t>(tm.tm_mday), 2);
    out.push_back(' ');
    AppendPadded(out, static_cast<uint64_t>(tm.tm_hour), 2);
    out.push_back(':');
    AppendPadded(out, static_cast<uint64_t>(tm.tm_min), 2);
    out.push_back(':');
    AppendPadded(out, static_cast<uint64_t>(tm.tm_sec), 2);
  }
  AppendFraction(out, micros, fsp);
}

// Decodes the values of one row image at a time.
// Copies `v` into `out`. With `disposable` set the bytes of `v` are dead once
// copied (the event is read once and then freed): a long value is copied a
// slice at a time and the whole pages behind each slice are given back to
// the system (they read as zeros afterwards), so that a long value is not
// held twice over, in the event and in its copy.
// REQUIRES: `out` is empty (a slot just cleared).
void CopyOut(std::string_view v, std::string& out, bool disposable) {
  constexpr size_t kSlice = size_t{1} << 20;
  // Up to 2 MiB a single append is used, and the event's pages are left alone.
  if (!disposable || v.size() <= 2 * kSlice) {
    out.append(v.data(), v.size());  // cheaper than assign, which allows for overlap
    return;
  }
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(v.data());
  // Rounded up, because the first page may also hold bytes that come before the value. With 4 KiB
  // pages, a value at 0x1064 starts giving back at 0x2000. The mask needs the page size to be a
  // power of two.
  uintptr_t given = (start + page - 1) & ~(page - 1);  // first page not given back
  out.clear();
  // Reserving the full size keeps the appends below from reallocating, which would hold two copies
  // of the text for a while.
  out.reserve(v.size());
  for (size_t at = 0; at < v.size(); at += kSlice) {
    const size_t n = std::min(kSlice, v.size() - at);
    out.append(v.data() + at, n);
    // Rounded down, because the rest of that page is still to be copied or belongs to the next
    // value. In the example above the first slice ends at 0x101064, so pages up to 0x101000 are
    // released.
    const uintptr_t done = (start + at + n) & ~(page - 1);  // whole pages copied
    if (done > given) {
      // Only a hint; on failure the pages simply stay until the event is freed.
      (void)madvise(reinterpret_cast<void*>(given), done - given, MADV_DONTNEED);
      given = done;
    }
  }
}

// Cursor over the row data of one event. The column codecs and the data are borrowed and must
// outlive it. After a failure the cursor may stand in the middle of a value, so decoding cannot go
// on; error() then says what went wrong.
class ImageDecoder {
 public:
  ImageDecoder(std::span<const ColumnCodec> columns, ByteSpan data, bool disposable)
      : columns_(columns), p_(data.data()), end_(data.data() + data.size()), disposable_(disposable) {}

  bool AtEnd() const { return p_ >= end_; }
  const std::string& error() const { return error_; }

  // Decodes one image whose present columns are in `present` into `row`.
  bool Image(const uint8_t* present, size_t present_count, util::Row& row) {
    size_t n = columns_.size();
    row.resize(n);
    // The NULL bitmap has one bit for each present column, not for each table column: 3 present
    // columns out of 10 take one byte.
    size_t null_bytes = (present_count + 7) / 8;
    if (static_cast<size_t>(end_ - p_) < null_bytes) return Fail(0, "truncated NULL bitmap");
    const uint8_t* nulls = p_;
    p_ += null_bytes;
    if (present_count == n) {
      // Every column (a full row image, the usual case): no gaps to skip.
      for (size_t i = 0; i < n; ++i) {
        if (BitSet(nulls, i)) {
          row[i] = util::Absent{};
        } else if (!Value(i, row[i])) {
          return false;
        }
      }
      return true;
    }
    // Counts present columns only, and so indexes the NULL bitmap. If columns 0, 4 and 7 are
    // present, column 4 has NULL bit 1.
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!BitSet(present, i)) {
        row[i] = util::Absent{};
        continue;
      }
      if (BitSet(nulls, k++)) {
        row[i] = util::Absent{};
        continue;
      }
      if (!Value(i, row[i])) return false;
    }
    return true;
  }

 private:
  // Stores the message, with the column counted from 1, and returns false so that callers can
  // return the result directly.
  bool Fail(size_t col, std::string_view what) {
    error_ = "column " + std::to_string(col + 1);
    if (col < columns_.size()) error_ += " (" + ColumnTypeName(columns_[col].type) + ")";
    error_ += ": ";
    error_ += what;
    return false;
  }

  // Compares with the bytes left instead of computing p_ + n, which could overflow for a huge
  // length read from the event. It must come before each read.
  bool Need(size_t col, size_t n) {
    if (static_cast<size_t>(end_ - p_) >= n) return true;
    return Fail(col, "truncated row image");
  }

  // Length-prefixed bytes of `len_bytes` prefix bytes, left in the event.
  bool Span(size_t col, size_t len_bytes, std::string_view& out) {
    if (!Need(col, len_bytes)) return false;
    uint64_t len = LoadLE(p_, len_bytes);
    p_ += len_bytes;
    if (!Need(col, len)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    return true;
  }

  // Length-prefixed string of `len_bytes` prefix bytes.
  bool Counted(size_t col, size_t len_bytes, std::string& out) {
    std::string_view v;
    if (!Span(col, len_bytes, v)) return false;
    CopyOut(v, out, disposable_);
    return true;
  }

  // The width a template argument, so that the load is one instruction.
  template <size_t N, class S, class U>
  bool Int(size_t col, bool is_unsigned, util::Value& out) {
    if (!Need(col, N)) return false;
    uint64_t raw = LoadLE(p_, N);
    p_ += N;
    // The signedness selects the type stored in the value as well as the number: a one-byte 0xFF
    // becomes uint8_t 255 or int8_t -1.
    if (is_unsigned) out = static_cast<U>(raw);
    else out = static_cast<S>(raw);
    return true;
  }

  // Inlined into the image loop: a call per column cost a fifth of decoding.
  [[gnu::always_inline]] bool Value(size_t col, util::Value& out) {
    const ColumnCodec& c = columns_[col];
    switch (c.type) {
      case kTypeTiny: return Int<1, int8_t, uint8_t>(col, c.is_unsigned, out);
      case kTypeShort: return Int<2, int16_t, uint16_t>(col, c.is_unsigned, out);
      case kTypeLong: return Int<4, int32_t, uint32_t>(col, c.is_unsigned, out);
      case kTypeLongLong: return Int<8, int64_t, uint64_t>(col, c.is_unsigned, out);
      case kTypeInt24: {
        if (!Need(col, 3)) return false;
        auto raw = static_cast<uint32_t>(LoadLE(p_, 3));
        p_ += 3;
        if (c.is_unsigned) out = raw;
        else out = static_cast<int32_t>(raw << 8) >> 8;  // sign-extend 24 bits
        return true;
      }
      case kTypeYear: {
        if (!Need(col, 1)) return false;
        uint8_t y = *p_++;
        // The byte is an offset from 1900, so 124 is 2024; 0 is kept for the year 0000.
        out = static_cast<int64_t>(y == 0 ? 0 : 1900 + y);
        return true;
      }
      case kTypeFloat: {
        if (!Need(col, 4)) return false;
        auto bits = static_cast<uint32_t>(LoadLE(p_, 4));
        p_ += 4;
        out = std::bit_cast<float>(bits);
        return true;
      }
      case kTypeDouble: {
        if (!Need(col, 8)) return false;
        uint64_t bits = LoadLE(p_, 8);
        p_ += 8;
        out = std::bit_cast<double>(bits);
        return true;
      }
      case kTypeNewDecimal: {
        // Precision is in the high byte and scale in the low byte; MakeColumnCodecs has already
        // refused pairs without a valid size.
        int precision = c.meta >> 8, scale = c.meta & 0xff;
        size_t n = DecimalBinarySize(precision, scale);
        if (!Need(col, n)) return false;
        scratch_.clear();
        if (!AppendDecimalText(ByteSpan(p_, n), precision, scale, scratch_)) {
          return Fail(col, "corrupt DECIMAL value");
        }
        p_ += n;
        double d = 0;
        // The value goes through decimal text into a double, so digits beyond a double's precision
        // are rounded.
        std::from_chars(scratch_.data(), scratch_.data() + scratch_.size(), d);
        out = d;
        return true;
      }
      case kTypeEnum:
      case kTypeSet:
      case kTypeBit: {
        // MakeColumnCodecs has reduced the metadata of these types to a byte count of at most 8,
        // so the value fits in `raw`. BIT is stored big-endian, the other two little-endian. ENUM
        // and SET come out as their number, not as labels.
        size_t n = c.meta;
        if (!Need(col, n)) return false;
        uint64_t raw = c.type == kTypeBit ? LoadBE(p_, n) : LoadLE(p_, n);
        p_ += n;
        out = static_cast<int64_t>(raw);
        return true;
      }
      case kTypeVarchar:
      case kTypeVarString:
      case kTypeString: {
        // The metadata is the column's maximum length in bytes, and a maximum above 255 needs a
        // two-byte prefix. The maximum decides, not the value: a 3-byte text in a 400-byte column
        // still has two prefix bytes.
        if (!c.to_utf8) return Counted(col, c.meta > 255 ? 2 : 1, TextSlot(out));
        std::string_view raw;
        if (!Span(col, c.meta > 255 ? 2 : 1, raw)) return false;
        // The converter reads straight from the event, so only the converted text is stored.
        c.to_utf8->Append(TextSlot(out), raw);
        return true;
      }
      case kTypeBlob:
      case kTypeGeometry:
        // Here the metadata is the size of the length prefix itself, 1 to 4 bytes.
        return Counted(col, c.meta, BytesSlot(out));
      case kTypeJson: {
        if (!Need(col, c.meta)) return false;
        uint64_t len = LoadLE(p_, c.meta);
        p_ += c.meta;
        if (!Need(col, len)) return false;
        // JSON is rendered as text but kept in the byte-string alternative. The cursor moves past
        // the document only once it has been converted.
        std::string& text = BytesSlot(out);
        if (auto st = AppendJsonText(ByteSpan(p_, len), text); !st) {
          return Fail(col, st.error().message());
        }
        p_ += len;
        return true;
      }
      case kTypeDate: {
        if (!Need(col, 3)) return false;
        auto v = static_cast<uint32_t>(LoadLE(p_, 3));
        p_ += 3;
        std::string& s = TextSlot(out);
        // Day is in the low 5 bits, month in the next 4, year above: 1036399 is 2024 * 512 + 3 *
        // 32 + 15, or 2024-03-15.
        AppendPadded(s, v >> 9, 4);
        s.push_back('-');
        AppendPadded(s, (v >> 5) & 15, 2);
        s.push_back('-');
        AppendPadded(s, v & 31, 2);
        return true;
      }
      case kTypeTime: {
        if (!Need(col, 3)) return false;
        // A signed 24-bit number whose decimal digits are hhmmss. The sign is written and removed
        // before splitting, since % on a negative number gives negative parts: -123456 becomes
        // -12:34:56.
        int32_t v = static_cast<int32_t>(static_cast<uint32_t>(LoadLE(p_, 3)) << 8) >> 8;
        p_ += 3;
        std::string& s = TextSlot(out);
        if (v < 0) {
          s.push_back('-');
          v = -v;
        }
        AppendPadded(s, static_cast<uint64_t>(v / 10000), 2);
        s.push_back(':');
        AppendPadded(s, static_cast<uint64_t>(v / 100 % 100), 2);
        s.push_back(':');
        AppendPadded(s, static_cast<uint64_t>(v % 100), 2);
        return true;
      }
      case kTypeDateTime: {
        if (!Need(col, 8)) return false;
        uint64_t v = LoadLE(p_, 8);
        p_ += 8;
        // The decimal digits are YYYYMMDDhhmmss: 20240315123456 splits into 20240315 and 123456.
        uint64_t d = v / 1000000, t = v % 1000000;
        std::string& s = TextSlot(out);
        AppendPadded(s, d / 10000, 4);
        s.push_back('-');
        AppendPadded(s, d / 100 % 100, 2);
        s.push_back('-');
        AppendPadded(s, d % 100, 2);
        s.push_back(' ');
        AppendPadded(s, t / 10000, 2);
        s.push_back(':');
        AppendPadded(s, t / 100 % 100, 2);
        s.push_back(':');
        AppendPadded(s, t % 100, 2);
        return true;
      }
      case kTypeTimestamp: {
        if (!Need(col, 4)) return false;
        auto secs = static_cast<uint32_t>(LoadLE(p_, 4));
        p_ += 4;
        AppendLocalTime(TextSlot(out), secs, 0, 0);
        return true;
      }
      case kTypeTimestamp2: {
        int fsp = c.meta;
        // The fraction takes one byte per two digits, rounded up: 0, 1, 2 or 3 bytes for fsp 0,
        // 1-2, 3-4 and 5-6. FractionMicros relies on the same widths.
        size_t n = 4 + static_cast<size_t>((fsp + 1) / 2);
        if (!Need(col, n)) return false;
        auto secs = static_cast<uint32_t>(LoadBE(p_, 4));
        uint32_t micros = FractionMicros(p_ + 4, fsp);
        p_ += n;
        AppendLocalTime(TextSlot(out), secs, micros, fsp);
        return true;
      }
      case kTypeDateTime2: {
        // 40 bits: sign, year*13+month (17), day (5), hour (5), minute (6), second (6).
        int fsp = c.meta;
        size_t n = 5 + static_cast<size_t>((fsp + 1) / 2);
        if (!Need(col, n)) return false;
        // Stored with 0x8000000000 added, so that the bytes sort in time order; subtracting it
        // restores the sign.
        auto packed = static_cast<int64_t>(LoadBE(p_, 5)) - 0x8000000000LL;
        uint32_t micros = FractionMicros(p_ + 5, fsp);
        p_ += n;
        uint64_t mag = packed < 0 ? static_cast<uint64_t>(-packed) : static_cast<uint64_t>(packed);
        AppendPackedDateTime(TextSlot(out), mag, micros, fsp);
        return true;
      }
      case kTypeTime2: {
        // Integer part hour<<12|minute<<6|second offset by 0x800000; the
        // fraction of a negative time is stored as a borrow from it.
        int fsp = c.meta;
        size_t n = 3 + static_cast<size_t>((fsp + 1) / 2);
        if (!Need(col, n)) return false;
        int64_t intpart = static_cast<int64_t>(LoadBE(p_, 3)) - 0x800000;
        int64_t packed;
        if (fsp >= 5) {
          // With three fraction bytes, integer part and fraction form one 48-bit number, so a
          // single subtraction undoes the offset and no borrow needs handling.
          packed = static_cast<int64_t>(LoadBE(p_, 6)) - 0x800000000000LL;
        } else if (fsp >= 1) {
          int64_t frac = fsp <= 2 ? p_[3] : static_cast<int64_t>(LoadBE(p_ + 3, 2));
          int64_t base = fsp <= 2 ? 0x100 : 0x10000;
          // Undoes the borrow. For -1.50 s with fsp 2 the integer part reads -2 and the fraction
          // 206; they become -1 and 206 - 256 = -50, and the packed value is -(2^24 + 500000).
          if (intpart < 0 && frac != 0) {
            ++intpart;
            frac -= base;
          }
          // The fraction goes in the low 24 bits as microseconds, whatever its stored width, which
          // lets the code below split all precisions alike.
          packed = intpart * (int64_t{1} << 24) + frac * (fsp <= 2 ? 10000 : 100);
        } else {
          packed = intpart * (int64_t{1} << 24);
        }
        p_ += n;
        bool negative = packed < 0;
        uint64_t mag = negative ? static_cast<uint64_t>(-packed) : static_cast<uint64_t>(packed);
        AppendPackedTime(TextSlot(out), negative, mag >> 24,
                         static_cast<uint32_t>(mag % (1u << 24)), fsp);
        return true;
      }
      case kTypeNull:
        // Such a column takes no bytes in the image, so the cursor stays where it is.
        out = util::Absent{};
        return true;
      default:
        return Fail(col, "unsupported column type");
    }
  }

  std::span<const ColumnCodec> columns_;
  // The next unread byte; it never passes end_, because reads are checked first.
  const uint8_t* p_;
  const uint8_t* end_;
  bool disposable_;  // the data is read once and then freed
  // Holds DECIMAL text between formatting and parsing, and is reused so that each value need not
  // allocate.
  std::string scratch_;
  std::string error_;
};

// Whole bytes are counted at once and the last n % 8 bits singly, so padding bits after column n
// cannot add to the count. For n = 10 that is byte 0, then bits 8 and 9.
size_t CountBits(const uint8_t* bitmap, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < n / 8; ++i) count += static_cast<size_t>(std::popcount(bitmap[i]));
  for (size_t i = n / 8 * 8; i < n; ++i) count += BitSet(bitmap, i);
  return count;
}

}  // namespace

// `map` must have a metadata entry for each type. The codecs come back with to_utf8 null; a caller
// that wants text converted sets it afterwards. The range checks here are what ImageDecoder relies
// on when it uses the metadata as a size.
util::Result<std::vector<ColumnCodec>> MakeColumnCodecs(const TableMap& map,
                                                        const std::vector<bool>& unsigned_flags) {
  std::vector<ColumnCodec> out(map.types.size());
  for (size_t i = 0; i < out.size(); ++i) {
    ColumnCodec& c = out[i];
    c.type = map.types[i];
    c.meta = map.meta[i];
    c.is_unsigned = i < unsigned_flags.size() && unsigned_flags[i];
    auto bad = [&](std::string_view what) {
      return BadData("column " + std::to_string(i + 1) + ": " + std::string(what) + " " +
                        ColumnTypeName(map.types[i]));
    };
    switch (c.type) {
      case kTypeString:
      case kTypeEnum:
      case kTypeSet: {
        // CHAR keeps its real type and length in two bytes: ENUM and SET
        // travel as STRING with the real type in byte 0 and the pack length in
        // byte 1; CHAR lengths above 255 borrow two bits of byte 0.
        uint8_t b0 = static_cast<uint8_t>(c.meta >> 8), b1 = static_cast<uint8_t>(c.meta);
        if (b0 == kTypeEnum || b0 == kTypeSet) {
          c.type = b0;
          c.meta = b1;
          if ((b0 == kTypeEnum && (b1 < 1 || b1 > 2)) || (b0 == kTypeSet && (b1 < 1 || b1 > 8))) {
            return bad("bad pack length for");
          }
        } else if ((b0 & 0x30) != 0x30) {
          c.type = static_cast<uint8_t>(b0 | 0x30);
          // The two borrowed bits are stored inverted. For a CHAR of 1020 bytes b0 is 0xCE and b1
          // is 0xFC: the type becomes 0xCE | 0x30 = 0xFE, and the length 0x300 | 0xFC = 1020.
          c.meta = static_cast<uint16_t>(b1 | (((b0 & 0x30) ^ 0x30) << 4));
        } else {
          c.type = b0;
          c.meta = b1;
        }
        // Byte 0 comes from the event and can name another type, whose metadata would not have
        // been checked by its own case.
        if (c.type != kTypeString && c.type != kTypeEnum && c.type != kTypeSet) {
          return bad("unsupported real type in");
        }
        break;
      }
      case kTypeBit: {
        // The high byte counts full bytes and the low byte the bits left over: BIT(10) has 0x0102,
        // one byte and two bits, so 2 bytes. The metadata is replaced by this byte count.
        size_t bytes = static_cast<size_t>(c.meta >> 8) + ((c.meta & 0xff) != 0 ? 1 : 0);
        if (bytes > 8) return bad("oversized");
        c.meta = static_cast<uint16_t>(bytes);
        break;
      }
      case kTypeBlob:
      case kTypeGeometry:
      case kTypeJson:
        if (c.meta < 1 || c.meta > 4) return bad("bad length size for");
        break;
      case kTypeNewDecimal:
        // A size of 0 marks a precision and scale that cannot be decoded.
        if (DecimalBinarySize(c.meta >> 8, c.meta & 0xff) == 0) return bad("bad precision for");
        break;
      case kTypeTimestamp2:
      case kTypeDateTime2:
      case kTypeTime2:
        if (c.meta > 6) return bad("bad fractional precision for");
        break;
      case kTypeTiny:
      case kTypeShort:
      case kTypeLong:
      case kTypeLongLong:
      case kTypeInt24:
      case kTypeYear:
      case kTypeFloat:
      case kTypeDouble:
      case kTypeVarchar:
      case kTypeVarString:
      case kTypeDate:
      case kTypeTime:
      case kTypeDateTime:
      case kTypeTimestamp:
      case kTypeNull:
        break;
      default:
        return bad("unsupported column type");
    }
  }
  return out;
}

// The third range spans both compressed versions, the first two the plain ones.
bool IsRowsEvent(uint8_t type) {
  return (type >= kWriteRowsV1 && type <= kDeleteRowsV1) ||
         (type >= kWriteRowsV2 && type <= kDeleteRowsV2) ||
         (type >= kWriteRowsCompressedV1 && type <= kDeleteRowsCompressedV2);
}

// Any type not listed yields "delete", so check with IsRowsEvent first.
std::string_view RowsAction(uint8_t type) {
  switch (type) {
    case kWriteRowsV1:
    case kWriteRowsV2:
    case kWriteRowsCompressedV1:
    case kWriteRowsCompressedV2:
      return "insert";
    case kUpdateRowsV1:
    case kUpdateRowsV2:
    case kUpdateRowsCompressedV1:
    case kUpdateRowsCompressedV2:
      return "update";
    default:
      return "delete";
  }
}

util::Result<uint64_t> RowsTableId(uint8_t type, ByteSpan body, uint8_t post_header_len) {
  (void)type;
  ByteReader r(body);
  uint64_t id = ReadTableId(r, post_header_len);
  // One check after the read is enough to catch a body that is too short for the id.
  if (!r.ok()) return BadData("truncated row event");
  return id;
}

void RowsDecoder::DecompressorDeleter::operator()(libdeflate_decompressor* d) const {
  libdeflate_free_decompressor(d);
}

RowsDecoder::RowsDecoder() = default;
RowsDecoder::~RowsDecoder() = default;
// A moved-from decoder has no decompressor; Inflate allocates a new one if it is used again.
RowsDecoder::RowsDecoder(RowsDecoder&&) noexcept = default;
RowsDecoder& RowsDecoder::operator=(RowsDecoder&&) noexcept = default;

// `data` must not point into an earlier result, because scratch_ is resized before the stream is
// read.
util::Result<ByteSpan> RowsDecoder::Inflate(ByteSpan data) {
  if (data.empty() || (data[0] & 0xf0) != 0x80) return BadData("bad compressed payload header");
  size_t len_bytes = data[0] & 0x07;
  if (len_bytes < 1 || len_bytes > 4 || data.size() < 1 + len_bytes) {
    return BadData("bad compressed payload header");
  }
  // The bytes 82 01 2C mean a two-byte length of 300, with the zlib stream starting at offset 3.
  uint64_t plain = LoadBE(data.data() + 1, len_bytes);
  // Checked before the buffer is sized, since four length bytes could otherwise make a corrupt
  // event ask for almost 4 GiB.
  if (plain > kMaxUncompressed) return BadData("compressed payload claims an oversized length");
  if (!inflater_) {
    inflater_.reset(libdeflate_alloc_decompressor());
    if (!inflater_) return util::Fail("out of memory for the zlib decompressor");
  }
  scratch_.resize(plain);
  size_t got = 0;
  ByteSpan z = data.subspan(1 + len_bytes);
  auto res = libdeflate_zlib_decompress(inflater_.get(), z.data(), z.size(), scratch_.data(),
                                        scratch_.size(), &got);
  // libdeflate reports success for a stream shorter than the buffer when it is given `got`, so the
  // size is compared too. A longer stream fails for lack of space.
  if (res != LIBDEFLATE_SUCCESS || got != plain) return BadData("corrupt compressed payload");
  return ByteSpan(scratch_.data(), plain);
}

void RowsDecoder::ReleaseLarge(std::vector<util::Row>& rows) {
  // Tested before large_, because Inflate can be called on its own and grows the buffer without
  // setting that flag. Swapping with an empty vector frees the memory, which clear() would keep.
  if (scratch_.capacity() > kKeepBytes) std::vector<uint8_t>().swap(scratch_);
  // No value can be longer than the event data it came from.
  if (!large_) return;
  large_ = false;
  for (util::Row& row : rows) {
    for (util::Value& v : row) {
      std::string* s = std::get_if<std::string>(&v);
      if (s == nullptr) {
        if (auto* b = std::get_if<util::Bytes>(&v)) s = &b->data;
      }
      if (s != nullptr && s->capacity() > kKeepBytes) std::string().swap(*s);
    }
  }
}

// Out of line: full images, the usual case, never come here.
[[gnu::noinline]] void RowsDecoder::NoteAbsent(ByteSpan present, ByteSpan present_after, size_t ncols) {
  for (size_t i = 0; i < ncols; ++i) {
    // A column missing from either image is listed once, and the indexes come out in ascending
    // order.
    if (!BitSet(present.data(), i) || !BitSet(present_after.data(), i)) absent_.push_back(static_cast<uint32_t>(i));
  }
}

// Errors found before the first image leave `rows` as it was, still holding the previous event's
// rows, so check the status before using it.
util::Status RowsDecoder::Decode(uint8_t type, ByteSpan body, uint8_t post_header_len,
                                 std::span<const ColumnCodec> columns,
                                 std::vector<util::Row>& rows, bool disposable) {
  ByteReader r(body);
  ReadTableId(r, post_header_len);
  r.U16();  // flags
  if (IsV2(type)) {
    uint16_t extra = r.U16();  // counts its own two bytes
    if (extra < 2) return BadData("bad extra-data length in row event");
    // The length includes its own field: 2 means there is nothing to skip, 10 skips 8 bytes.
    r.Skip(extra - 2u);
  }
  uint64_t ncols = r.LenEnc();
  if (!r.ok()) return BadData("truncated row event header");
  // Besides catching a stale table map, this bounds the bitmap length and ensures that each bitmap
  // index has a codec.
  if (ncols != columns.size()) {
    return BadData("row event has " + std::to_string(ncols) + " columns, table map " +
                      std::to_string(columns.size()));
  }
  size_t bitmap_len = (ncols + 7) / 8;
  ByteSpan present = r.Bytes(bitmap_len);
  // An update has a second bitmap for its after images. Other types alias the first, so the code
  // below needs no special case.
  ByteSpan present_after = IsUpdate(type) ? r.Bytes(bitmap_len) : present;
  if (!r.ok()) return BadData("truncated row event bitmaps");
  ByteSpan data = r.Rest();

  if (IsCompressed(type)) {
    auto plain = Inflate(data);
    if (!plain) return util::Fail(plain.error());
    // From here `data` points into scratch_, so Inflate must not be called again until the images
    // are decoded.
    data = *plain;
  }
  // Uses the inflated size, and keeps an earlier true value so that one large event is remembered
  // until ReleaseLarge runs.
  large_ = large_ || data.size() > kKeepBytes;

  size_t before_count = CountBits(present.data(), ncols);
  size_t after_count = IsUpdate(type) ? CountBits(present_after.data(), ncols) : before_count;
  // Images of no columns take no bytes: the loop below would add empty rows
  // for ever. Servers always send at least the key.
  if (before_count == 0 && after_count == 0) return BadData("row event with empty column bitmaps");
  absent_.clear();
  if (before_count < ncols || after_count < ncols) [[unlikely]] {
    NoteAbsent(present, present_after, ncols);
  }
  // Inflated data lives in the scratch buffer, which is ours to discard.
  ImageDecoder dec(columns, data, disposable || IsCompressed(type));
  // Counts images, not changed rows: in an error for an update, "row 3" is the before image of the
  // second change.
  size_t n = 0;
  auto next = [&]() -> util::Row& {
    // Existing rows are overwritten first, so their buffers are reused. The returned reference is
    // good only until the next call, which may reallocate the vector.
    if (n == rows.size()) rows.emplace_back();
    return rows[n++];
  };
  while (!dec.AtEnd()) {
    if (!dec.Image(present.data(), before_count, next())) {
      // Keeps the images decoded so far and the partly filled failing one, and drops leftovers of
      // an earlier event.
      rows.resize(n);
      return BadData("row " + std::to_string(n) + ": " + dec.error());
    }
    if (IsUpdate(type) && !dec.Image(present_after.data(), after_count, next())) {
      rows.resize(n);
      return BadData("row " + std::to_string(n) + ": " + dec.error());
    }
  }
  rows.resize(n);
  if (n == 0) return BadData("row event without rows");
  return {};
}

}  // namespace binlog
