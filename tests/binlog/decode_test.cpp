// Decoder tests on byte sequences written from the published MySQL/MariaDB
// binlog formats: event framing and checksums, TABLE_MAP, row events v1/v2
// and compressed, every column type, binary JSON, position bookkeeping.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lib/binlog/client.h"
#include "lib/binlog/event.h"
#include "lib/binlog/json.h"
#include "lib/binlog/position.h"
#include "lib/binlog/rows.h"
#include "lib/binlog/schema.h"
#include "lib/binlog/table_map.h"
#include "tests/binlog/bytes.h"

namespace binlog {
namespace {

// Builds binlog bytes by hand and checks what the decoder makes of them, from single event headers
// up to whole row images, then the position, filter and address helpers. Row tests take one path:
// a TableMap gives types and metadata, MakeColumnCodecs turns these plus signedness flags into
// codecs, and RowsDecoder applies the codecs to a body that starts at the post-header. In the B
// byte builder, le writes little-endian and be big-endian, and both orders occur within one event.
// The shared state is the process time zone, set once before the first test of the suite.
class DecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // TIMESTAMP columns hold epoch seconds, so their expected text depends on the local zone:
    // 1709214356 is 2024-02-29 13:45:56 in UTC alone. The last argument makes setenv replace a
    // zone the machine already has.
    setenv("TZ", "UTC", 1);
    // The C library may keep a zone it read earlier, so the new TZ has to be loaded explicitly
    // before times are converted.
    tzset();
  }
};

TEST_F(DecodeTest, Crc32MatchesTheStandardCheckValue) {
  std::string s = "123456789";
  // This is the well-known check result of the CRC-32 that zlib uses; the Castagnoli variant would
  // give 0xE3069283 for the same nine digits.
  EXPECT_EQ(Crc32(ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size())), 0xCBF43926u);
}

TEST_F(DecodeTest, EventFramingVerifiesChecksumAndSize) {
  Bytes ev = Event(kXidEvent, B().le(42, 8).v, 500);
  auto h = ParseEventHeader(ev);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->type, kXidEvent);
  EXPECT_EQ(h->log_pos, 500u);
  auto body = EventBody(ev, ChecksumAlg::kCrc32);
  ASSERT_TRUE(body);
  // The body comes back without header and trailing checksum: an event of 19 + 8 + 4 = 31 bytes
  // leaves the 8 bytes of the transaction number.
  EXPECT_EQ(body->size(), 8u);

  Bytes corrupt = ev;
  // The flipped bit lies in the body, past the header, so the size field still agrees and the
  // checksum is what has to catch it.
  corrupt[kEventHeaderSize + 2] ^= 1;
  auto bad = EventBody(corrupt, ChecksumAlg::kCrc32);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("checksum mismatch"), std::string::npos);

  Bytes cut(ev.begin(), ev.end() - 1);
  EXPECT_FALSE(ParseEventHeader(cut));  // size field disagrees
  EXPECT_FALSE(ParseEventHeader(Bytes(ev.begin(), ev.begin() + 10)));
}

TEST_F(DecodeTest, FormatDescriptionGivesChecksumAndPostHeaders) {
  auto fd = ParseFormatDescription(FormatDescriptionEvent("10.11.19-MariaDB-log", 1));
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(fd->checksum, ChecksumAlg::kCrc32);
  EXPECT_EQ(fd->server_version, "10.11.19-MariaDB-log");
  // Ten bytes are the table id (6), the flags (2) and the extra-data length (2); TABLE_MAP below
  // has the first two and so 8. The second argument is the fallback, given as 0 here to show that
  // the number comes from the event's own table.
  EXPECT_EQ(fd->PostHeaderLen(kWriteRowsV2, 0), 10);
  EXPECT_EQ(fd->PostHeaderLen(kTableMapEvent, 0), 8);
  EXPECT_EQ(fd->PostHeaderLen(kMariaGtidEvent, 19), 19);  // zero in the table: fallback

  auto off = ParseFormatDescription(FormatDescriptionEvent("8.0.36", 0));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->checksum, ChecksumAlg::kOff);

  Bytes corrupt = FormatDescriptionEvent("8.0.36", 1);
  // The byte hit is the fourth character of the version text, after the two-byte format version.
  // The text still reads as a string, so the failure must come from the checksum, which this
  // parser checks itself because the event is what announces the algorithm.
  corrupt[kEventHeaderSize + 5] ^= 0x40;
  EXPECT_FALSE(ParseFormatDescription(corrupt));
}

TEST_F(DecodeTest, RotateAndQueryAndGtid) {
  // The file name has no length or terminator: it is whatever follows the eight position bytes.
  // The five-byte body below ends inside the position.
  auto rot = ParseRotate(B().le(4, 8).str("mysql-bin.000002").v);
  ASSERT_TRUE(rot);
  EXPECT_EQ(rot->position, 4u);
  EXPECT_EQ(rot->next_file, "mysql-bin.000002");
  EXPECT_FALSE(ParseRotate(B().le(4, 5).v));

  // Post-header of 4 + 4 + 1 + 2 + 2 = 13 bytes: thread, execution time, schema length 2, error
  // code, status-variable length 3. Then come the variables "abc", the schema with its zero byte,
  // and the statement up to the end. A wrong variable length would shift both schema and
  // statement.
  Bytes q = B().le(7, 4).le(0, 4).u8(2).le(0, 2).le(3, 2).str("abc").str("db").u8(0).str("BEGIN").v;
  auto query = ParseQuery(q, 13);
  ASSERT_TRUE(query) << query.error().message();
  EXPECT_EQ(query->schema, "db");
  EXPECT_EQ(query->query, "BEGIN");
  EXPECT_TRUE(IsBeginQuery(query->query));
  EXPECT_TRUE(IsEndQuery("COMMIT"));
  // The end of a group is recognised by the whole word, not by the prefix "COMMIT".
  EXPECT_FALSE(IsEndQuery("COMMITTED_TABLE"));
  EXPECT_FALSE(IsBeginQuery("ALTER TABLE t ADD c INT"));

  // The body carries sequence 77, domain 0 and flags 1, whose lowest bit means standalone. The
  // server id is not in the body, so the caller passes 9 from the event header, and the text is
  // domain-server-sequence.
  auto mg = ParseMariaGtid(B().le(77, 8).le(0, 4).u8(1).le(0, 6).v, 9);
  ASSERT_TRUE(mg);
  EXPECT_EQ(mg->text, "0-9-77");
  EXPECT_TRUE(mg->standalone);
  // The 16 id bytes are written big-endian, group by group, so that they read in the order of the
  // printed UUID; the transaction number 23 after them is little-endian.
  Bytes sid = B().u8(1).be(0x3E11FA47, 4).be(0x71CA, 2).be(0x11E1, 2).be(0x9E33, 2).be(0xC80AA9429562, 6).le(23, 8).v;
  auto my = ParseMysqlGtid(sid);
  ASSERT_TRUE(my);
  EXPECT_EQ(my->text, "3e11fa47-71ca-11e1-9e33-c80aa9429562:23");
}

TEST_F(DecodeTest, TableMapWithMysql8OptionalMetadata) {
  // INT, VARCHAR(300), DECIMAL(10,2), CHAR(4), DATETIME(3), BLOB
  B body;
  body.le(0x0000DEADBEEF, 6).le(1, 2).u8(2).str("db").u8(0).u8(5).str("users").u8(0).u8(6);
  body.u8(kTypeLong).u8(kTypeVarchar).u8(kTypeNewDecimal).u8(kTypeString).u8(kTypeDateTime2).u8(kTypeBlob);
  // Metadata has no per-column framing, so the parser must know how much each type takes: INT
  // none, VARCHAR two bytes little-endian, DECIMAL and CHAR two bytes with the first one as the
  // high byte, DATETIME(3) and BLOB one. That is why 10, 2 becomes 0x0A02 while 300 is read low
  // byte first. One wrong width would misplace the columns that follow.
  Bytes meta = B().le(300, 2).u8(10).u8(2).u8(0xFE).u8(4).u8(3).u8(2).v;
  body.u8(static_cast<uint8_t>(meta.size())).raw(meta).u8(0b111110);
  body.u8(1).u8(1).u8(0x80);  // optional metadata: SIGNEDNESS, ignored
  auto m = ParseTableMap(body.v, 8);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->table_id, 0xDEADBEEFu);
  EXPECT_EQ(m->schema, "db");
  EXPECT_EQ(m->table, "users");
  ASSERT_EQ(m->types.size(), 6u);
  EXPECT_EQ(m->meta, (std::vector<uint16_t>{0, 300, 0x0A02, 0xFE04, 3, 2}));

  // The names and the column count end at byte 20, so 24 bytes hold four of the six column types.
  Bytes cut(body.v.begin(), body.v.begin() + 24);
  EXPECT_FALSE(ParseTableMap(cut, 8));
}

// A one-column table and a v1 WRITE_ROWS body carrying `value` bytes.
struct ValueCase {
  std::string name;
  uint8_t type;
  uint16_t meta;  // as TABLE_MAP carries it
  // Signedness is not part of the type byte, so it travels beside the map and reaches the codecs
  // as a flag.
  bool is_unsigned;
  Bytes value;
  util::Value want;
};

// Frames one or more row images with table id 7, flags 1, the column count and a bitmap of present
// columns. The bitmap takes (ncols + 7) / 8 bytes, so 1 and 3 columns need one byte and 9 would
// need two. It marks all columns as present; partial images have to be built by hand.
Bytes WriteRowsV1(const Bytes& image, size_t ncols = 1) {
  B b;
  b.le(7, 6).le(1, 2).u8(ncols);
  for (size_t i = 0; i < (ncols + 7) / 8; ++i) b.u8(0xff);
  return b.raw(image).v;
}

// Runs codec creation and decoding as one step and returns the failure of whichever breaks first.
// The default post-header length 8 covers table id and flags of v1 events; v2 bodies need 10 for
// the extra-data length. The decoder is new on each call, so cases cannot influence one another.
util::Result<std::vector<util::Row>> DecodeOne(uint8_t ev_type, const Bytes& body, const TableMap& map,
                                               std::vector<bool> unsigned_flags, uint8_t phl = 8) {
  auto codecs = MakeColumnCodecs(map, unsigned_flags);
  if (!codecs) return util::Fail(codecs.error());
  RowsDecoder dec;
  std::vector<util::Row> rows;
  if (auto st = dec.Decode(ev_type, body, phl, *codecs, rows); !st) return util::Fail(st.error());
  return rows;
}

// Packed TIME for the fsp 1-2 binary form, as the server encodes it.
Bytes Time2Fsp2(bool negative, uint64_t h, uint64_t m, uint64_t s, uint64_t micros) {
  // Hours, minutes and seconds are packed into 12, 6 and 6 bits above 24 bits of microseconds.
  // 01:02:03 gives 4096 + 128 + 3 = 4227.
  int64_t packed = static_cast<int64_t>(((h << 12 | m << 6 | s) << 24) + micros);
  if (negative) packed = -packed;
  // For -01:02:03.50 the shift rounds down to -4228, one below the negated seconds, because of the
  // fraction. A decoder has to undo this, or the time would come out one second off.
  int64_t intpart = packed >> 24;           // floor
  // The remainder keeps the sign, unlike the shift above: -500000 / 10000 is -50, stored as the
  // byte 0xCE.
  int64_t frac = (packed % (1 << 24)) / 10000;  // sign of packed
  // The bias 0x800000 keeps the stored number positive and lets negative times sort below positive
  // ones by bytes: 0x800000 - 4228 is 0x7FEF7C.
  return B().be(static_cast<uint64_t>(0x800000 + intpart), 3).u8(static_cast<uint8_t>(frac)).v;
}

uint64_t PackedDateTime(uint64_t y, uint64_t mo, uint64_t d, uint64_t h, uint64_t mi, uint64_t s) {
  // Months run from 0 to 12, hence the factor 13: 2024-02 becomes 26314. Five bits of day follow,
  // then 17 bits of time: 5 for hours, 6 for minutes, 6 for seconds. The column cases add the sign
  // bit 0x8000000000 themselves, and the JSON case shifts by 24 to append microseconds.
  return ((y * 13 + mo) << 5 | d) << 17 | h << 12 | mi << 6 | s;
}

TEST_F(DecodeTest, EveryColumnTypeDecodesToItsValueKind) {
  // Longer than 65535, so the third byte of the length prefix is not zero and has to be read.
  std::string big(70000, 'x');
  // For kTypeString the high metadata byte names the real type: 0xF701 is an ENUM stored in one
  // byte. 0xCEFC hides two length bits there, inverted: (0xCE & 0x30) ^ 0x30 gives 0x30, so the
  // maximum is 0x300 + 0xFC = 1020 bytes and the value has a two-byte length. DECIMAL(10,2) keeps
  // eight digits in four bytes and two in one, with the top bit flipped; 0x800004D2, 0x38 is
  // 1234.56, and a negative number has all bits inverted. DATETIME(3) stores four fraction digits,
  // so 1230 means .123.
  std::vector<ValueCase> cases = {
      {"tinyint min", kTypeTiny, 0, false, {0x80}, int8_t{-128}},
      {"tinyint unsigned max", kTypeTiny, 0, true, {0xff}, uint8_t{255}},
      {"smallint min", kTypeShort, 0, false, {0x00, 0x80}, int16_t{-32768}},
      {"smallint unsigned max", kTypeShort, 0, true, {0xff, 0xff}, uint16_t{65535}},
      {"mediumint -1", kTypeInt24, 0, false, {0xff, 0xff, 0xff}, int32_t{-1}},
      {"mediumint min", kTypeInt24, 0, false, {0x00, 0x00, 0x80}, int32_t{-8388608}},
      {"mediumint unsigned above 2^23", kTypeInt24, 0, true, {0x00, 0x00, 0x80}, uint32_t{8388608}},
      {"mediumint unsigned max", kTypeInt24, 0, true, {0xff, 0xff, 0xff}, uint32_t{16777215}},
      {"int min", kTypeLong, 0, false, B().le(0x80000000, 4).v, int32_t{INT32_MIN}},
      {"int unsigned max", kTypeLong, 0, true, B().le(0xffffffff, 4).v, uint32_t{UINT32_MAX}},
      {"bigint min", kTypeLongLong, 0, false, B().le(0x8000000000000000, 8).v, int64_t{INT64_MIN}},
      {"bigint unsigned max", kTypeLongLong, 0, true, B().le(UINT64_MAX, 8).v, uint64_t{UINT64_MAX}},
      {"year 0", kTypeYear, 0, false, {0}, int64_t{0}},
      {"year 2024", kTypeYear, 0, false, {124}, int64_t{2024}},
      {"float", kTypeFloat, 4, false, B().le(0x3FC00000, 4).v, 1.5f},
      {"double", kTypeDouble, 8, false, B().le(0xC002000000000000, 8).v, -2.25},
      {"decimal(10,2)", kTypeNewDecimal, 0x0A02, false, {0x80, 0x00, 0x04, 0xD2, 0x38}, 1234.56},
      {"decimal(10,2) negative", kTypeNewDecimal, 0x0A02, false, {0x7F, 0xFF, 0xFB, 0x2D, 0xC7}, -1234.56},
      {"decimal(19,9)", kTypeNewDecimal, 0x1309, false,
       B().u8(0x81).be(234567890, 4).be(123456789, 4).v, 1234567890.123456789},
      {"enum", kTypeString, 0xF701, false, {0x02}, int64_t{2}},
      {"set", kTypeString, 0xF802, false, {0x05, 0x00}, int64_t{5}},
      {"bit(12)", kTypeBit, 0x0104, false, {0x0A, 0xBC}, int64_t{0xABC}},
      {"varchar(10)", kTypeVarchar, 10, false, B().u8(3).str("abc").v, std::string("abc")},
      {"varchar(300)", kTypeVarchar, 300, false, B().le(2, 2).str("hi").v, std::string("hi")},
      {"char(4)", kTypeString, 0xFE04, false, B().u8(2).str("ok").v, std::string("ok")},
      {"char(255) utf8mb4", kTypeString, 0xCEFC, false, B().le(2, 2).str("xy").v, std::string("xy")},
      {"blob", kTypeBlob, 2, false, {0x03, 0x00, 0x01, 0x02, 0x03}, util::Bytes{"\x01\x02\x03"}},
      {"empty text", kTypeBlob, 2, false, {0x00, 0x00}, util::Bytes{""}},
      {"large mediumtext", kTypeBlob, 3, false, B().le(big.size(), 3).str(big).v, util::Bytes{big}},
      {"json", kTypeJson, 4, false, B().le(2, 4).u8(0x04).u8(0x01).v, util::Bytes{"true"}},
      {"date", kTypeDate, 0, false, B().le(2024 << 9 | 2 << 5 | 29, 3).v, std::string("2024-02-29")},
      {"time old", kTypeTime, 0, false, B().le(static_cast<uint32_t>(-102030) & 0xffffff, 3).v,
       std::string("-10:20:30")},
      {"datetime old", kTypeDateTime, 0, false, B().le(20240229134556, 8).v,
       std::string("2024-02-29 13:45:56")},
      {"timestamp zero", kTypeTimestamp, 0, false, B().le(0, 4).v, std::string("0000-00-00 00:00:00")},
      {"timestamp(6)", kTypeTimestamp2, 6, false, B().be(1709214356, 4).be(123456, 3).v,
       std::string("2024-02-29 13:45:56.123456")},
      {"timestamp(0)", kTypeTimestamp2, 0, false, B().be(1709214356, 4).v,
       std::string("2024-02-29 13:45:56")},
      {"datetime(0)", kTypeDateTime2, 0, false,
       B().be(0x8000000000 + PackedDateTime(2024, 2, 29, 13, 45, 56), 5).v,
       std::string("2024-02-29 13:45:56")},
      {"datetime(3)", kTypeDateTime2, 3, false,
       B().be(0x8000000000 + PackedDateTime(1999, 12, 31, 23, 59, 59), 5).be(1230, 2).v,
       std::string("1999-12-31 23:59:59.123")},
      {"time(0) max", kTypeTime2, 0, false, B().be(0x800000 + (838 << 12 | 59 << 6 | 59), 3).v,
       std::string("838:59:59")},
      {"time(0) negative", kTypeTime2, 0, false, B().be(0x800000 - (1 << 12 | 2 << 6 | 3), 3).v,
       std::string("-01:02:03")},
      {"time(2) negative fraction", kTypeTime2, 2, false, Time2Fsp2(true, 1, 2, 3, 500000),
       std::string("-01:02:03.50")},
      {"time(2)", kTypeTime2, 2, false, Time2Fsp2(false, 1, 2, 3, 250000), std::string("01:02:03.25")},
      {"time(6)", kTypeTime2, 6, false,
       B().be(0x800000000000 + ((uint64_t{12 << 12 | 34 << 6 | 56} << 24) + 654321), 6).v,
       std::string("12:34:56.654321")},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    TableMap map;
    map.types = {c.type};
    map.meta = {c.meta};
    Bytes image = B().u8(0).raw(c.value).v;  // NULL bitmap, value
    auto rows = DecodeOne(kWriteRowsV1, WriteRowsV1(image), map, {c.is_unsigned});
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    ASSERT_EQ((*rows)[0].size(), 1u);
    // The wanted values are written with exact types, so the signed and unsigned cases state the
    // expected width and kind as well as the number.
    EXPECT_EQ((*rows)[0][0], c.want) << util::ToText((*rows)[0][0]);

    // One byte short of the value: an error, never a value.
    if (!c.value.empty()) {
      // The value ends the image, so the missing byte is always its last one. For a one-byte value
      // the NULL bitmap alone remains, which must still count as a broken row rather than as no
      // rows.
      Bytes cut(image.begin(), image.end() - 1);
      auto bad = DecodeOne(kWriteRowsV1, WriteRowsV1(cut), map, {c.is_unsigned});
      EXPECT_FALSE(bad);
    }
  }
}

TableMap ThreeColumns() {  // INT UNSIGNED, VARCHAR(20), BIGINT
  // VARCHAR(20) fits a one-byte length prefix, since its maximum is below 256. The two integers
  // need no metadata, and the map does not say that the first is unsigned: callers pass that, and
  // with empty flags it decodes as int32_t.
  TableMap map;
  map.table_id = 7;
  map.types = {kTypeLong, kTypeVarchar, kTypeLongLong};
  map.meta = {0, 20, 0};
  return map;
}

TEST_F(DecodeTest, MultiRowUpdateV1WithPartialImagesAndNulls) {
  // Before images: all columns; after images: columns 1 and 3 only.
  B b;
  // An update has two column bitmaps after the count, one for before images and one for after
  // images. Bits count from the lowest: 0b101 leaves out column 2.
  b.le(7, 6).le(1, 2).u8(3).u8(0b111).u8(0b101);
  // row 1: before (5, "ab", NULL) after (6, -, 9)
  b.u8(0b100).le(5, 4).u8(2).str("ab");
  b.u8(0b00).le(6, 4).le(9, 8);
  // row 2: before (NULL, "", 1) after (NULL, -, NULL)
  b.u8(0b001).u8(0).le(1, 8);
  // The NULL bitmap covers just the columns present in the image, so here bit 0 is column 1 and
  // bit 1 is column 3. A bitmap indexed by table column would misread the second bit. No value
  // bytes follow.
  b.u8(0b11);
  auto rows = DecodeOne(kUpdateRowsV1, b.v, ThreeColumns(), {true, false, false});
  ASSERT_TRUE(rows) << rows.error().message();
  // Each updated row gives two entries, before and then after. NULL and a column missing from the
  // image both come out as Absent, so the result cannot tell them apart.
  std::vector<util::Row> want = {
      {uint32_t{5}, std::string("ab"), util::Absent{}},
      {uint32_t{6}, util::Absent{}, int64_t{9}},
      {util::Absent{}, std::string(""), int64_t{1}},
      {util::Absent{}, util::Absent{}, util::Absent{}},
  };
  EXPECT_EQ(*rows, want);
}

TEST_F(DecodeTest, DeleteRowsV2SkipsExtraData) {
  B b;
  // The extra-data length 6 counts its own two bytes, so the four bytes after it are skipped and
  // the column count follows.
  b.le(7, 6).le(1, 2).le(6, 2).le(0xAABBCCDD, 4).u8(3).u8(0b111);
  b.u8(0).le(1, 4).u8(1).str("a").le(2, 8);
  b.u8(0).le(3, 4).u8(1).str("b").le(4, 8);
  auto rows = DecodeOne(kDeleteRowsV2, b.v, ThreeColumns(), {false, false, false}, 10);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  // The second row comes out right only if the first one was consumed to the exact byte, since
  // nothing separates rows.
  EXPECT_EQ((*rows)[1], (util::Row{int32_t{3}, std::string("b"), int64_t{4}}));
  EXPECT_EQ(RowsAction(kDeleteRowsV2), "delete");
  EXPECT_EQ(RowsAction(kWriteRowsCompressedV1), "insert");

  Bytes bad_extra = b.v;
  bad_extra[8] = 1;  // extra-data length below its own two bytes
  EXPECT_FALSE(DecodeOne(kDeleteRowsV2, bad_extra, ThreeColumns(), {}, 10));
}

TEST_F(DecodeTest, CompressedRowsV1) {
  // The compressed part holds the row images alone, 1 + 4 + 1 + 3 + 8 = 17 bytes; post-header,
  // column count and bitmap stay plain.
  Bytes plain = B().u8(0).le(11, 4).u8(3).str("xyz").le(12, 8).v;
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  Bytes z(libdeflate_zlib_compress_bound(c, plain.size()));
  // The buffer was sized for the worst case, so it is cut to the bytes really written; leftovers
  // would become part of the event.
  z.resize(libdeflate_zlib_compress(c, plain.data(), plain.size(), z.data(), z.size()));
  libdeflate_free_compressor(c);
  B b;
  // In 0x81 the high bit marks the compressed form and the low bits say that one length byte
  // follows. That byte is the unpacked size 17, and the zlib stream fills the rest.
  b.le(7, 6).le(1, 2).u8(3).u8(0b111).u8(0x81).be(plain.size(), 1).raw(z);
  auto rows = DecodeOne(kWriteRowsCompressedV1, b.v, ThreeColumns(), {});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<util::Row>{{int32_t{11}, std::string("xyz"), int64_t{12}}}));

  Bytes corrupt = b.v;
  // The third byte from the end belongs to the four-byte Adler-32 trailer of the zlib stream. The
  // rows would still unpack correctly, so this checks that a failed stream checksum is not
  // ignored.
  corrupt[corrupt.size() - 3] ^= 0xff;
  EXPECT_FALSE(DecodeOne(kWriteRowsCompressedV1, corrupt, ThreeColumns(), {}));
}

TEST_F(DecodeTest, BadRowInputIsAnErrorNamingTheColumn) {
  TableMap vector_col;
  vector_col.types = {242};
  vector_col.meta = {0};
  // A type without a codec fails here, before row bytes are looked at. Columns are numbered from
  // one in messages, so index 0 is "column 1".
  auto unknown = MakeColumnCodecs(vector_col, {});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("column 1"), std::string::npos);
  EXPECT_NE(unknown.error().message().find("type 242"), std::string::npos);

  // Column count differs from the table map.
  auto mismatch = DecodeOne(kWriteRowsV1, WriteRowsV1(B().u8(0).le(1, 4).v, 1), ThreeColumns(), {});
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message().find("table map 3"), std::string::npos);

  // VARCHAR length running past the event.
  Bytes img = B().u8(0).le(1, 4).u8(200).str("ab").le(1, 8).v;
  // The INT decodes first, then the length 200 meets the 10 bytes left, so the error has to name
  // column 2 and its type.
  auto trunc = DecodeOne(kWriteRowsV1, WriteRowsV1(img, 3), ThreeColumns(), {});
  ASSERT_FALSE(trunc);
  EXPECT_NE(trunc.error().message().find("column 2 (VARCHAR)"), std::string::npos);

  // Empty column bitmaps: images of no bytes must not loop for ever.
  Bytes empty = B().le(7, 6).le(1, 2).u8(3).u8(0).str("xyz").v;
  // With no column present a row takes zero bytes, so the three bytes left over would never be
  // used up.
  auto none = DecodeOne(kWriteRowsV1, empty, ThreeColumns(), {});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("empty column bitmaps"), std::string::npos);

  // Corrupt DECIMAL digit group.
  TableMap dec;
  dec.types = {kTypeNewDecimal};
  dec.meta = {0x0A02};
  // With the sign bit flipped back, the first four bytes give 2147483647, which is more than the
  // eight integer digits of DECIMAL(10,2) can hold.
  auto bad_dec = DecodeOne(kWriteRowsV1, WriteRowsV1(B().u8(0).raw({0xFF, 0xFF, 0xFF, 0xFF, 0x38}).v), dec, {});
  EXPECT_FALSE(bad_dec);
}

struct JsonCase {
  std::string name;
  Bytes doc;
  std::string want;
};

TEST_F(DecodeTest, BinaryJsonToText) {
  // Offsets count from the byte after the type byte. In the "object" case, count and size take 4
  // bytes, two key entries 8 and two value entries 6, so the keys lie at 18 and 19, the string at
  // 20, and the size is 22. Small values sit in the entry itself: an int16 in the small format,
  // also an int32 in the large one with its four-byte slots. An empty document reads as null, and
  // a whole double keeps its ".0".
  std::vector<JsonCase> cases = {
      {"empty", {}, "null"},
      {"true", {0x04, 0x01}, "true"},
      {"int16", {0x05, 0xFE, 0xFF}, "-2"},
      {"uint64 max", B().u8(0x0A).le(UINT64_MAX, 8).v, "18446744073709551615"},
      {"double", B().u8(0x0B).le(0x400C000000000000, 8).v, "3.5"},
      {"integral double", B().u8(0x0B).le(0x4000000000000000, 8).v, "2.0"},
      {"string escapes", B().u8(0x0C).u8(5).str("a\"b\n\x01").v, "\"a\\\"b\\n\\u0001\""},
      {"object",
       B().u8(0x00).le(2, 2).le(22, 2).le(18, 2).le(1, 2).le(19, 2).le(1, 2).u8(0x05).le(1, 2)
           .u8(0x0C).le(20, 2).str("ab").u8(1).str("x").v,
       "{\"a\": 1, \"b\": \"x\"}"},
      {"array",
       B().u8(0x02).le(3, 2).le(21, 2).u8(0x04).le(1, 2).u8(0x04).le(0, 2).u8(0x0B).le(13, 2)
           .le(0x400C000000000000, 8).v,
       "[true, null, 3.5]"},
      {"nested", B().u8(0x00).le(1, 2).le(19, 2).le(11, 2).le(1, 2).u8(0x02).le(12, 2).str("o")
                     .le(1, 2).le(7, 2).u8(0x05).le(2, 2).v,
       "{\"o\": [2]}"},
      {"large array with inlined int32", B().u8(0x03).le(1, 4).le(13, 4).u8(0x07).le(-5, 4).v, "[-5]"},
      {"opaque decimal", {0x0F, 0xF6, 0x07, 0x0A, 0x02, 0x80, 0x00, 0x04, 0xD2, 0x38}, "1234.56"},
      {"opaque datetime",
       B().u8(0x0F).u8(kTypeDateTime).u8(8).le((PackedDateTime(2024, 2, 29, 13, 45, 56) << 24) + 500000, 8).v,
       "\"2024-02-29 13:45:56.500000\""},
      {"opaque blob", B().u8(0x0F).u8(kTypeBlob).u8(3).str("abc").v, "\"base64:type252:YWJj\""},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Text is appended, so each case needs a string of its own.
    std::string out;
    auto st = AppendJsonText(c.doc, out);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(out, c.want);
  }
  // The object case declares 64 bytes where four follow the type byte, so declared sizes have to
  // be checked against the document before they are used.
  std::vector<Bytes> bad = {
      {0x04},                                          // literal without value
      {0x00, 0x01, 0x00, 0x40, 0x00},                  // object size beyond the document
      B().u8(0x0C).u8(9).str("ab").v,                  // string longer than the document
      {0x0E, 0x00},                                    // unknown type
  };
  for (const Bytes& b : bad) {
    std::string out;
    EXPECT_FALSE(AppendJsonText(b, out));
  }
}

// log_pos is where the event ends, so it starts at log_pos - size; the tracker tests depend on
// this when they pick their numbers.
EventHeader Header(uint8_t type, uint32_t log_pos, uint32_t size, uint16_t flags = 0) {
  EventHeader h;
  h.type = type;
  h.log_pos = log_pos;
  h.event_size = size;
  h.flags = flags;
  return h;
}

TEST_F(DecodeTest, PositionTrackerFollowsArtificialAndZeroPositions) {
  PositionTracker t({"bin.000001", 4});
  t.Rotate("bin.000001", 4);
  EXPECT_FALSE(t.Advance(Header(kFormatDescriptionEvent, 0, 120)));  // resend: no move
  EXPECT_EQ(t.position().offset, 4u);
  // The position is taken from the header, not added up: from 4 it goes to 100, although the event
  // has only 20 bytes.
  t.Advance(Header(kMariaGtidEvent, 100, 20));
  t.BeginGroup(true);
  t.Advance(Header(kTableMapEvent, 150, 50));
  t.Advance(Header(kWriteRowsV1, 200, 50));
  t.Advance(Header(kWriteRowsV1, 0, 30));  // zero position inside the group: computed
  EXPECT_EQ(t.position().offset, 230u);
  // An artificial event is not in the log file, so its 40 bytes must not be added, unlike the 30
  // bytes of the row event with position zero before it.
  t.Advance(Header(kRotateEvent, 0, 40, kArtificialEventFlag));
  EXPECT_EQ(t.position().offset, 230u);
  // Also without a position: 230 + 31 = 261. The event that closes the group is counted before
  // EndGroup, so the position lies behind the whole group.
  t.Advance(Header(kXidEvent, 0, 31));
  t.EndGroup();
  EXPECT_EQ(t.position(), (BinlogPosition{"bin.000001", 261}));
  // Outside a group a resume continues right here, with nothing replayed.
  EXPECT_EQ(t.PrepareResume(), (BinlogPosition{"bin.000001", 261}));
  // Advance returns true for an event already delivered before a resume. This one starts at 261,
  // right where the resume began, so it is new.
  EXPECT_FALSE(t.Advance(Header(kMariaGtidEvent, 300, 39)));
}

TEST_F(DecodeTest, PositionTrackerResumesAtGroupStartAndSuppressesDelivered) {
  PositionTracker t({"bin.000001", 80});
  t.Advance(Header(kMariaGtidEvent, 100, 20));
  t.BeginGroup(true);
  t.Advance(Header(kTableMapEvent, 150, 50));
  t.Advance(Header(kWriteRowsV1, 200, 50));  // delivered, then the link breaks
  // Rows cannot be decoded from the middle of a group, as they need the TABLE_MAP before them. So
  // the resume goes back to the start of the GTID event, 100 - 20 = 80, while the tracker
  // remembers that everything up to 200 was delivered.
  BinlogPosition resume = t.PrepareResume();
  EXPECT_EQ(resume, (BinlogPosition{"bin.000001", 80}));
  // The primary replays: artificial rotate, FORMAT_DESCRIPTION, then the group.
  t.Rotate("bin.000001", 80);
  EXPECT_FALSE(t.Advance(Header(kRotateEvent, 0, 40, kArtificialEventFlag)));
  EXPECT_FALSE(t.Advance(Header(kFormatDescriptionEvent, 0, 120)));
  EXPECT_TRUE(t.Advance(Header(kMariaGtidEvent, 100, 20)));
  t.BeginGroup(true);
  EXPECT_TRUE(t.Advance(Header(kTableMapEvent, 150, 50)));
  // Breaks again during the replay: the earlier limit stays.
  EXPECT_EQ(t.PrepareResume().offset, 80u);
  // The second break came at 150, below the remembered 200. Had the limit dropped to 150, the row
  // event ending at 200 would be delivered twice.
  EXPECT_TRUE(t.Advance(Header(kMariaGtidEvent, 100, 20)));
  t.BeginGroup(true);
  EXPECT_TRUE(t.Advance(Header(kTableMapEvent, 150, 50)));
  EXPECT_TRUE(t.Advance(Header(kWriteRowsV1, 200, 50)));
  EXPECT_FALSE(t.Advance(Header(kWriteRowsV1, 260, 60)));  // new: delivered
  EXPECT_FALSE(t.Advance(Header(kXidEvent, 291, 31)));
}

TEST_F(DecodeTest, TableFilterAnchoring) {
  struct Case {
    std::vector<std::string> patterns;
    std::string key;
    bool pass;
  };
  // Patterns are searched for anywhere in "schema.table" unless they anchor themselves, one match
  // is enough, and an empty list lets the key through.
  std::vector<Case> cases = {
      {{}, "any.thing", true},
      {{"db\\.t"}, "xdb.tt", true},
      {{"^db\\.t$"}, "db.t", true},
      {{"^db\\.t$"}, "xdb.t", false},
      {{"^db\\.t$"}, "db.tt", false},
      {{"^db\\.a$", "member"}, "forum.pre_common_member", true},
      {{"^db\\.a$", "member"}, "forum.thread", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto f = TableFilter::Create(c.patterns);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Pass(c.key), c.pass);
  }
  // One invalid pattern makes the whole filter fail, even next to a valid one, and the message
  // quotes the pattern at fault.
  auto bad = TableFilter::Create({"ok", "(unclosed"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("\"(unclosed\""), std::string::npos);
}

TEST_F(DecodeTest, HostPort) {
  std::string host;
  uint16_t port = 0;
  ASSERT_TRUE(ParseHostPort("127.0.0.1:3306", host, port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 3306);
  // The brackets keep the colons of an IPv6 address apart from the one before the port and are not
  // part of the resulting host.
  ASSERT_TRUE(ParseHostPort("[::1]:3307", host, port));
  EXPECT_EQ(host, "::1");
  // In order: no colon, empty port, empty host, port zero, one above the 16-bit maximum, and
  // digits followed by a letter, which a lenient number parser would take as 33.
  for (std::string_view bad : {"db", "db:", ":3306", "db:0", "db:65536", "db:33a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHostPort(bad, host, port));
  }
}

// A TABLE_MAP as MariaDB 10.11 writes it with binlog_row_metadata=FULL, for
//   (a TINYINT UNSIGNED, b YEAR, c SMALLINT UNSIGNED, d BIT(3), e MEDIUMINT UNSIGNED,
//    f ENUM('x','y'), g INT UNSIGNED, h SET('p','q'), i BIGINT UNSIGNED, j FLOAT UNSIGNED,
//    k DOUBLE UNSIGNED, l DECIMAL(5,2) UNSIGNED, m CHAR(3) CHARACTER SET latin1,
//    n VARCHAR(5) CHARACTER SET gbk, o TEXT CHARACTER SET big5, p BLOB, q BINARY(2),
//    r VARBINARY(4), s JSON, t GEOMETRY, u DATE, v DATETIME, w TIMESTAMP NULL, x TIME,
//    y INT UNSIGNED, z VARCHAR(3)) DEFAULT CHARSET=utf8mb4
// YEAR has a signedness bit and BIT none; GEOMETRY has a collation, ENUM and
// SET none.
TEST(TableMapMetadataTest, CapturedFullMetadata) {
  const std::string hex =
      "1200000000000100016d000174001a010d021009fe03fe080405f6fe0ffcfcfe"
      "0ffcff0a121113030f1b0300f701f80104080502fe030a000202fe0204000404"
      "0000000c00ffffff030102ffc00309081c013f3f3f2e3f2d0701000434016101"
      "620163016401650166016701680169016a016b016c016d016e016f0170017101"
      "720173017401750176017701780179017a0a012d050502017001710605020178"
      "0179";
  Bytes body;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) body.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  auto m = ParseTableMap(body, 8);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->types.size(), 26u);
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'z'; ++c) names.emplace_back(1, c);
  EXPECT_EQ(m->names, names);
  std::vector<bool> want_unsigned(26, false);
  // Signedness bits exist for numeric columns only and are packed without gaps. A column wrongly
  // counted in or out would shift the flags of those after it, which is why numeric and other
  // types alternate in the table.
  for (char c : std::string("abcegijkly")) want_unsigned[static_cast<size_t>(c - 'a')] = true;
  EXPECT_EQ(m->unsigned_, want_unsigned);
  // Zero stands for a column without a collation, such as the numbers and dates.
  std::vector<uint32_t> want_coll(26, 0);
  // latin1_swedish_ci, gbk_chinese_ci, big5_chinese_ci, binary x3, utf8mb4_bin (JSON),
  // binary (GEOMETRY), utf8mb4_general_ci
  std::vector<std::pair<char, uint32_t>> colls = {{'m', 8}, {'n', 28}, {'o', 1}, {'p', 63}, {'q', 63},
                                                  {'r', 63}, {'s', 46}, {'t', 63}, {'z', 45}};
  for (auto [c, id] : colls) want_coll[static_cast<size_t>(c - 'a')] = id;
  EXPECT_EQ(m->collations, want_coll);

  // Cut inside the names: an error, not a short list.
  Bytes cut(body.begin(), body.end() - 60);
  EXPECT_FALSE(ParseTableMap(cut, 8));
}

// CHAR/VARCHAR text with a converter becomes UTF-8; without one, and BLOB/TEXT
// always, the bytes stay as they are.
TEST(CharsetDecodeTest, TextColumnsInOtherSetsBecomeUtf8) {
  // The codec keeps a plain pointer to this converter, so it has to live until decoding is done.
  auto gbk = util::CharsetConverter::Open("gbk");
  ASSERT_TRUE(gbk) << gbk.error().message();
  TableMap map;
  map.types = {kTypeVarchar, kTypeVarchar, kTypeBlob};
  map.meta = {20, 20, 2};
  auto codecs = MakeColumnCodecs(map, {});
  ASSERT_TRUE(codecs);
  (*codecs)[0].to_utf8 = &*gbk;
  const std::string raw = "\xC4\xE3\xBA\xC3";  // "ni hao" in GBK
  // The same four bytes go into all three columns, so differences in the result come from the
  // codecs. The BLOB has a two-byte length because its metadata is 2.
  Bytes image = B().u8(0).u8(4).str(raw).u8(4).str(raw).le(4, 2).str(raw).v;
  RowsDecoder dec;
  std::vector<util::Row> rows;
  ASSERT_TRUE(dec.Decode(kWriteRowsV1, WriteRowsV1(image, 3), 8, *codecs, rows));
  ASSERT_EQ(rows.size(), 1u);
  // Two characters of two bytes in GBK become two of three bytes in UTF-8, so the length on the
  // wire says nothing about the length of the result.
  EXPECT_EQ(rows[0][0], util::Value(std::string("\xE4\xBD\xA0\xE5\xA5\xBD")));
  EXPECT_EQ(rows[0][1], util::Value(raw));
  EXPECT_EQ(rows[0][2], util::Value(util::Bytes{raw}));
}

}  // namespace
}  // namespace binlog
