// What the fuzzers found, each pinned by the behaviour that fixed it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/binlog/event.h"
#include "lib/binlog/rows.h"
#include "lib/binlog/table_map.h"

namespace fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

// A v1 row event body for table 7 with `ncols` columns, the given bitmaps
// (the second only for updates) and `images`.
Bytes RowsBody(uint8_t ncols, std::vector<uint8_t> bitmaps, const Bytes& images) {
  Bytes b = {7, 0, 0, 0, 0, 0, 1, 0, ncols};
  b.insert(b.end(), bitmaps.begin(), bitmaps.end());
  b.insert(b.end(), images.begin(), images.end());
  return b;
}

// Row images of no columns took no bytes, so a corrupt event whose column
// bitmap was all zeros made the decoder add empty rows until memory ran out.
TEST(FuzzFindings, EmptyColumnBitmapIsAnErrorNotAnEndlessLoop) {
  struct Case {
    std::string name;
    uint8_t type;
    std::vector<uint8_t> bitmaps;
    Bytes images;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"insert, no columns", binlog::kWriteRowsV1, {0x00}, {0x00, 0x01, 0x02}, false},
      {"delete, no columns, no data", binlog::kDeleteRowsV1, {0x00}, {}, false},
      {"update, no columns either side", binlog::kUpdateRowsV1, {0x00, 0x00}, {0x00, 0x01}, false},
      // Before image empty, after image with the column: odd, but finite.
      {"update, after image only", binlog::kUpdateRowsV1, {0x00, 0x01}, {0x00, 5, 0, 0, 0}, true},
      {"insert, one column", binlog::kWriteRowsV1, {0x01}, {0x00, 5, 0, 0, 0}, true},
  };
  binlog::TableMap map;
  map.types = {binlog::kTypeLong};
  map.meta = {0};
  auto codecs = binlog::MakeColumnCodecs(map, {false});
  ASSERT_TRUE(codecs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    binlog::RowsDecoder decoder;
    std::vector<util::Row> rows;
    auto st = decoder.Decode(c.type, RowsBody(1, c.bitmaps, c.images), 8, *codecs, rows);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    if (!c.ok && !st) {
      EXPECT_NE(st.error().message().find("empty column bitmaps"), std::string::npos);
    }
    EXPECT_LE(rows.size(), 2u);
  }
}

}  // namespace
}  // namespace fuzz
