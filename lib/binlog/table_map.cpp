#include "lib/binlog/table_map.h"

namespace binlog {

util::Result<TableMap> ParseTableMap(ByteSpan body, uint8_t post_header_len) {
  ByteReader r(body);
  TableMap m;
  m.table_id = ReadTableId(r, post_header_len);
  r.Skip(post_header_len > 6 ? post_header_len - 6u : 2u);  // flags
  m.schema.assign(r.Text(r.U8()));
  r.Skip(1);
  m.table.assign(r.Text(r.U8()));
  r.Skip(1);
  uint64_t n = r.LenEnc();
  if (!r.ok() || n > r.remaining()) return BadData("truncated TABLE_MAP event");
  ByteSpan types = r.Bytes(n);
  m.types.assign(types.begin(), types.end());
  uint64_t meta_len = r.LenEnc();
  ByteReader meta(r.Bytes(meta_len));
  r.Skip((n + 7) / 8);  // NULL-able bitmap; the row images carry their own NULL bits
  if (!r.ok()) return BadData("truncated TABLE_MAP event");
  m.meta.resize(n);
  for (size_t i = 0; i < n; ++i) {
    switch (m.types[i]) {
      case kTypeFloat:
      case kTypeDouble:
      case kTypeBlob:
      case kTypeTinyBlob:
      case kTypeMediumBlob:
      case kTypeLongBlob:
      case kTypeGeometry:
      case kTypeJson:
      case kTypeTimestamp2:
      case kTypeDateTime2:
      case kTypeTime2:
        m.meta[i] = meta.U8();
        break;
      case kTypeVarchar:
      case kTypeVarString:
      case kTypeBit:
        m.meta[i] = meta.U16();
        break;
      case kTypeNewDecimal:
      case kTypeString:
      case kTypeEnum:
      case kTypeSet:
        m.meta[i] = static_cast<uint16_t>(meta.BE(2));
        break;
      default:
        m.meta[i] = 0;
    }
  }
  if (!meta.ok()) return BadData("TABLE_MAP metadata shorter than its column types need");
  return m;
}

std::string ColumnTypeName(uint8_t type) {
  switch (type) {
    case kTypeDecimal: return "DECIMAL (pre-5.0)";
    case kTypeTiny: return "TINYINT";
    case kTypeShort: return "SMALLINT";
    case kTypeLong: return "INT";
    case kTypeFloat: return "FLOAT";
    case kTypeDouble: return "DOUBLE";
    case kTypeNull: return "NULL";
    case kTypeTimestamp: return "TIMESTAMP";
    case kTypeLongLong: return "BIGINT";
    case kTypeInt24: return "MEDIUMINT";
    case kTypeDate: return "DATE";
    case kTypeTime: return "TIME";
    case kTypeDateTime: return "DATETIME";
    case kTypeYear: return "YEAR";
    case kTypeVarchar: return "VARCHAR";
    case kTypeBit: return "BIT";
    case kTypeTimestamp2: return "TIMESTAMP(fsp)";
    case kTypeDateTime2: return "DATETIME(fsp)";
    case kTypeTime2: return "TIME(fsp)";
    case kTypeJson: return "JSON";
    case kTypeNewDecimal: return "DECIMAL";
    case kTypeEnum: return "ENUM";
    case kTypeSet: return "SET";
    case kTypeBlob: return "BLOB";
    case kTypeVarString: return "VAR_STRING";
    case kTypeString: return "CHAR";
    case kTypeGeometry: return "GEOMETRY";
    default: return "type " + std::to_string(type);
  }
}

}  // namespace binlog
