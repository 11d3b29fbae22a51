// Row-image decoding alone, in process, on one core: WRITE/UPDATE row events
// of the Discuz member and thread tables (column layouts of
// shared/reference/discuz-x3-forum-tables.sql), encoded as MariaDB writes
// them (v1 row events, utf8 CHAR columns).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/binlog/event.h"
#include "lib/binlog/rows.h"
#include "lib/binlog/table_map.h"

namespace {

using binlog::ColumnCodec;
using binlog::TableMap;

// Column kinds of the reference layouts: integer widths and CHAR(n).
struct Col {
  char kind;  // T tinyint, S smallint, M mediumint, I int, C char
  // Width in characters, not bytes: MapOf and AppendImage multiply it by 3 for utf8. It stays 0
  // for the integer kinds.
  int chars = 0;
  // Not part of the table map MapOf builds; BM_Decode hands it to MakeColumnCodecs as a separate
  // list of flags.
  bool is_unsigned = false;
};

// Column order matters, since the map, the flags and the row images are all built by walking this
// list. Its 23 columns need 3 bitmap bytes.
std::vector<Col> MemberLayout() {
  return {{'M', 0, true}, {'C', 40},       {'C', 15},       {'C', 32}, {'T'},          {'T'},
          {'T'},          {'T'},           {'T'},           {'S', 0, true}, {'I', 0, true}, {'C', 20},
          {'I', 0, true}, {'I'},           {'T'},           {'C', 4},  {'S', 0, true}, {'S', 0, true},
          {'T'},          {'T'},           {'T'},           {'T', 0, true}, {'T'}};
}

// 42 columns, so 6 bitmap bytes, and many more small integers per row than text.
std::vector<Col> ThreadLayout() {
  std::vector<Col> c = {{'M', 0, true}, {'M', 0, true}, {'S', 0, true}, {'S', 0, true}, {'S', 0, true},
                        {'T', 0, true}, {'S'},          {'C', 15},       {'M', 0, true}, {'C', 80},
                        {'I', 0, true}, {'I', 0, true}, {'C', 15},       {'I', 0, true}, {'M', 0, true}};
  for (int i = 0; i < 7; ++i) c.push_back({'T'});
  c.push_back({'M', 0, true});
  c.push_back({'T', 0, true});
  for (int i = 0; i < 3; ++i) c.push_back({'S'});
  c.push_back({'I', 0, true});
  c.push_back({'S', 0, true});
  c.push_back({'T'});
  c.push_back({'M'});
  c.push_back({'M'});
  c.push_back({'T'});
  c.push_back({'T'});
  c.push_back({'M'});
  c.push_back({'S'});
  c.push_back({'S'});
  // The one column in either layout whose byte limit (765) exceeds 255, so it alone exercises the
  // borrowed length bits and the two-byte length prefix.
  c.push_back({'C', 255});
  c.push_back({'I', 0, true});
  c.push_back({'C', 8});
  c.push_back({'I', 0, true});
  c.push_back({'S', 0, true});
  return c;
}

TableMap MapOf(const std::vector<Col>& cols) {
  TableMap m;
  for (const Col& c : cols) {
    switch (c.kind) {
      case 'T': m.types.push_back(binlog::kTypeTiny); m.meta.push_back(0); break;
      case 'S': m.types.push_back(binlog::kTypeShort); m.meta.push_back(0); break;
      case 'M': m.types.push_back(binlog::kTypeInt24); m.meta.push_back(0); break;
      case 'I': m.types.push_back(binlog::kTypeLong); m.meta.push_back(0); break;
      default: {
        // CHAR(n) utf8: up to 3n bytes; lengths above 255 borrow bits of byte 0.
        int len = c.chars * 3;
        // CHAR(255) gives len 765 = 0x2FD: its bits 0x200 shift down to 0x20 and turn type byte
        // 0xFE into 0xDE, so the metadata is 0xDEFD. CHAR(40) gives 120 = 0x78, borrows nothing
        // and yields 0xFE78.
        uint8_t b0 = static_cast<uint8_t>(binlog::kTypeString ^ ((len & 0x300) >> 4));
        m.types.push_back(binlog::kTypeString);
        m.meta.push_back(static_cast<uint16_t>(b0 << 8 | (len & 0xff)));
      }
    }
  }
  return m;
}

// Appends one row image: a NULL bitmap, then the values back to back. The bytes carry no type
// marks, so each width written here must agree with the type MapOf gives the same column. Equal
// seeds give equal bytes, which keeps runs comparable.
void AppendImage(std::vector<uint8_t>& out, const std::vector<Col>& cols, uint32_t seed) {
  for (size_t i = 0; i < (cols.size() + 7) / 8; ++i) out.push_back(0);  // no NULLs
  for (size_t i = 0; i < cols.size(); ++i) {
    uint32_t v = seed * 2654435761u + static_cast<uint32_t>(i) * 40503u;
    // Writes the low n bytes of x, lowest first, and drops the rest, so one 32-bit v serves every
    // integer width.
    auto le = [&out](uint32_t x, int n) {
      for (int k = 0; k < n; ++k) out.push_back(static_cast<uint8_t>(x >> (8 * k)));
    };
    switch (cols[i].kind) {
      case 'T': le(v, 1); break;
      case 'S': le(v, 2); break;
      case 'M': le(v, 3); break;
      case 'I': le(v, 4); break;
      default: {
        // Typical forum text: a short ASCII value well under the column width.
        size_t n = std::min<size_t>(static_cast<size_t>(cols[i].chars), 6 + v % 12);
        // The prefix width follows the column's byte limit, not the actual length: CHAR(40) may
        // reach 120 bytes and takes one byte, CHAR(255) may reach 765 and takes two, even for a
        // 6-byte value. The value itself is 6 to 17 characters, cut to the column width, so
        // CHAR(4) gets 4.
        int len_bytes = cols[i].chars * 3 > 255 ? 2 : 1;
        le(static_cast<uint32_t>(n), len_bytes);
        for (size_t k = 0; k < n; ++k) out.push_back(static_cast<uint8_t>('a' + (v + k) % 26));
      }
    }
  }
}

// A v1 row event body with `rows` images (pairs for an update).
std::vector<uint8_t> RowsBody(const std::vector<Col>& cols, int rows, bool update) {
  // Six bytes of table id (7), two of flags (1), then the column count. The count is a packed
  // integer, which fits in a single byte only up to 250 columns. The first 8 bytes are the
  // post-header whose length BM_Decode passes to Decode.
  std::vector<uint8_t> b = {7, 0, 0, 0, 0, 0, 1, 0, static_cast<uint8_t>(cols.size())};
  // The bitmaps of columns present, all set: one for an insert, two for an update (before and
  // after image).
  for (int k = 0; k < (update ? 2 : 1); ++k) {
    for (size_t i = 0; i < (cols.size() + 7) / 8; ++i) b.push_back(0xff);
  }
  for (int r = 0; r < rows; ++r) {
    AppendImage(b, cols, static_cast<uint32_t>(r));
    // The after image follows its before image directly. The offset of 1000 gives it other values
    // than the before image of the same row.
    if (update) AppendImage(b, cols, static_cast<uint32_t>(r) + 1000);
  }
  return b;
}

// The map, codecs and event body are built before the timed loop, so only Decode is measured.
void BM_Decode(benchmark::State& state, std::vector<Col> cols, bool update) {
  int rows_per_event = static_cast<int>(state.range(0));
  TableMap map = MapOf(cols);
  std::vector<bool> unsigned_flags;
  for (const Col& c : cols) unsigned_flags.push_back(c.is_unsigned);
  auto codecs = binlog::MakeColumnCodecs(map, unsigned_flags);
  if (!codecs) {
    state.SkipWithError(codecs.error().message().c_str());
    return;
  }
  uint8_t type = update ? binlog::kUpdateRowsV1 : binlog::kWriteRowsV1;
  std::vector<uint8_t> body = RowsBody(cols, rows_per_event, update);
  // The decoder and the rows vector live across iterations, so storage they keep is reused and the
  // figure is that of a long-running reader rather than of a first event.
  binlog::RowsDecoder decoder;
  std::vector<util::Row> rows;
  for (auto _ : state) {
    auto st = decoder.Decode(type, body, 8, *codecs, rows);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(rows.data());
  }
  // Row images: an update row is two images.
  state.SetItemsProcessed(state.iterations() * rows_per_event * (update ? 2 : 1));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

// One row per event shows the fixed cost of an event; twenty rows spread it and bring out the cost
// per row image.
BENCHMARK_CAPTURE(BM_Decode, member_insert, MemberLayout(), false)->Arg(1)->Arg(20);
BENCHMARK_CAPTURE(BM_Decode, member_update, MemberLayout(), true)->Arg(1)->Arg(20);
BENCHMARK_CAPTURE(BM_Decode, thread_insert, ThreadLayout(), false)->Arg(1)->Arg(20);
BENCHMARK_CAPTURE(BM_Decode, thread_update, ThreadLayout(), true)->Arg(1)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
