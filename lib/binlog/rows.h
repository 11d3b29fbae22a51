// WRITE/UPDATE/DELETE row events (v1 as MariaDB writes them, v2 with MySQL's
// extra-data header, and MariaDB's zlib-compressed forms) decoded into typed
// row images. Layout: https://mariadb.com/kb/en/rows_event_v1v2-rows_compressed_event_v1/
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/binlog/packet.h"
#include "lib/binlog/table_map.h"
#include "lib/util/charset.h"
#include "lib/util/error.h"
#include "lib/util/value.h"

struct libdeflate_decompressor;

namespace binlog {

// How one column is decoded: binlog type (STRING's real type resolved),
// length or precision metadata, the signedness, and for CHAR/VARCHAR text in
// a character set other than UTF-8 the converter to UTF-8 (null: kept as is).
struct ColumnCodec {
  uint8_t type = 0;
  uint16_t meta = 0;
  bool is_unsigned = false;
  util::CharsetConverter* to_utf8 = nullptr;  // owned by whoever made the codecs
};

// Codecs for the columns of `map`; `unsigned_flags[i]` is column i's
// signedness (missing entries count as signed). Fails on a column type the
// decoder does not know, naming the column.
util::Result<std::vector<ColumnCodec>> MakeColumnCodecs(const TableMap& map,
                                                        const std::vector<bool>& unsigned_flags);

// True for every row event type the decoder handles.
bool IsRowsEvent(uint8_t type);

// Action word of a row event type: "insert", "update" or "delete".
std::string_view RowsAction(uint8_t type);

// The table id of a row event body, read without decoding anything else, so
// that rows of filtered tables cost nothing.
util::Result<uint64_t> RowsTableId(uint8_t type, ByteSpan body, uint8_t post_header_len);

// Decodes row events. Keeps a zlib decompressor and a scratch buffer between
// events. Not thread-safe.
class RowsDecoder {
 public:
  RowsDecoder();
  ~RowsDecoder();
  RowsDecoder(RowsDecoder&&) noexcept;
  RowsDecoder& operator=(RowsDecoder&&) noexcept;

  // Decodes the row images of `body` (an event of `type`, as EventBody returns
  // it) into `rows`, one util::Row of columns.size() values per image; an
  // update yields before and after images in turn. Columns missing from the
  // event's column bitmap and NULL columns are util::Absent. Rows already in
  // `rows` are reused to save allocations. `disposable`: `body` is read once
  // and freed after, so the pages a long value came from may be given back
  // while it is copied (they read as zeros afterwards).
  util::Status Decode(uint8_t type, ByteSpan body, uint8_t post_header_len,
                      std::span<const ColumnCodec> columns, std::vector<util::Row>& rows,
                      bool disposable = false);

  // The columns (by index) missing from at least one image of the last
  // event Decode read: none in a full row image; with binlog_row_image
  // MINIMAL or NOBLOB the columns the server left out, which read as
  // util::Absent like NULLs. Valid until the next Decode.
  std::span<const uint32_t> absent() const { return absent_; }

  // Inflates MariaDB's compressed payload framing (one byte 0x80 | size of
  // the length, the plain length big-endian, a zlib stream), used by
  // compressed row and query events. The result lives until the next call.
  util::Result<ByteSpan> Inflate(ByteSpan data);

  // Frees what one very large event left behind: text and byte values in
  // `rows` whose buffers grew past kKeepBytes, and a scratch buffer as big.
  // Smaller buffers stay for the next event, which then allocates nothing.
  // Call after the decoded rows (and any Inflate result) are done with.
  void ReleaseLarge(std::vector<util::Row>& rows);

  // Buffers up to this size are kept between events.
  static constexpr size_t kKeepBytes = size_t{1} << 20;

 private:
  // Fills absent_ from an event's column bitmaps.
  void NoteAbsent(ByteSpan present, ByteSpan present_after, size_t ncols);

  struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const;
  };
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> inflater_;
  std::vector<uint8_t> scratch_;
  std::vector<uint32_t> absent_;
  bool large_ = false;  // an event past kKeepBytes was decoded since ReleaseLarge
};

}  // namespace binlog
