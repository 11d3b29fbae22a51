// TABLE_MAP events: which table a table id stands for in the row events that
// follow, with each column's binlog type and type metadata. Layout:
// https://mariadb.com/kb/en/table_map_event/. The optional metadata after the
// NULL bitmap (binlog_row_metadata=MINIMAL or FULL) gives signedness and
// character sets, and with FULL the column names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/binlog/packet.h"
#include "lib/util/error.h"

namespace binlog {

// Column types as the binlog writes them (MySQL enum_field_types).
enum ColumnType : uint8_t {
  kTypeDecimal = 0,
  kTypeTiny = 1,
  kTypeShort = 2,
  kTypeLong = 3,
  kTypeFloat = 4,
  kTypeDouble = 5,
  kTypeNull = 6,
  kTypeTimestamp = 7,
  kTypeLongLong = 8,
  kTypeInt24 = 9,
  kTypeDate = 10,
  kTypeTime = 11,
  kTypeDateTime = 12,
  kTypeYear = 13,
  kTypeNewDate = 14,
  kTypeVarchar = 15,
  kTypeBit = 16,
  kTypeTimestamp2 = 17,
  kTypeDateTime2 = 18,
  kTypeTime2 = 19,
  kTypeJson = 245,
  kTypeNewDecimal = 246,
  kTypeEnum = 247,
  kTypeSet = 248,
  kTypeTinyBlob = 249,
  kTypeMediumBlob = 250,
  kTypeLongBlob = 251,
  kTypeBlob = 252,
  kTypeVarString = 253,
  kTypeString = 254,
  kTypeGeometry = 255,
};

struct TableMap {
  uint64_t table_id = 0;
  std::string schema;
  std::string table;
  std::vector<uint8_t> types;  // one binlog type per column
  std::vector<uint16_t> meta;  // type metadata per column (0 when the type has none);
                               // two-byte metadata of STRING/ENUM/SET keeps byte 0 high

  // Optional metadata; each vector is empty when the server did not write it.
  std::vector<bool> unsigned_;         // per column; numeric columns only can be true
  std::vector<uint32_t> collations;    // per column; 0 for columns without a character set
  std::vector<std::string> names;      // per column

  // Same table layout (column count, types, metadata) as `other`.
  bool SameLayout(const TableMap& other) const {
    return types == other.types && meta == other.meta;
  }
};

// The type a column really has: STRING metadata hides ENUM and SET.
uint8_t RealColumnType(uint8_t type, uint16_t meta);

// Columns the optional metadata gives a signedness bit, as MariaDB writes it:
// the integer types, YEAR, DECIMAL, FLOAT and DOUBLE (not BIT).
bool IsNumericColumn(uint8_t real_type);

// Columns the optional metadata gives a collation, as MariaDB writes it: CHAR,
// VARCHAR, the BLOB/TEXT types and GEOMETRY (ENUM and SET have metadata of
// their own).
bool IsCharacterColumn(uint8_t real_type);

// Reads the optional metadata TLVs `data` into `m` (whose types and meta are
// set); unknown fields are skipped.
util::Status ParseOptionalMetadata(ByteSpan data, TableMap& m);

// Table id from the post-header of TABLE_MAP and row events: 6 bytes, or 4
// when the server announces a 6-byte post-header (pre-5.1.4 layouts).
inline uint64_t ReadTableId(ByteReader& r, uint8_t post_header_len) {
  return post_header_len == 6 ? r.LE(4) : r.LE(6);
}

// Parses a TABLE_MAP event body (as EventBody returns it).
util::Result<TableMap> ParseTableMap(ByteSpan body, uint8_t post_header_len);

// Name of a binlog column type for error texts ("type 42" when unknown).
std::string ColumnTypeName(uint8_t type);

}  // namespace binlog
