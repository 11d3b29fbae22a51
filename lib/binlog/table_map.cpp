/*
 * Decodes the body of a TABLE_MAP event into a TableMap: names, column types, per-type metadata
 * and whatever optional fields follow. ParseTableMap reads the fixed part in wire order and passes
 * the remaining bytes to ParseOptionalMetadata. That step needs types and meta already filled,
 * because its bitmaps and lists cover only columns of one kind, picked out by RealColumnType and
 * the two predicates. ColumnTypeName stands apart and gives type names for messages.
 */
#include "lib/binlog/table_map.h"

namespace binlog {

util::Result<TableMap> ParseTableMap(ByteSpan body, uint8_t post_header_len) {
  ByteReader r(body);
  TableMap m;
  m.table_id = ReadTableId(r, post_header_len);
  // A post-header of 8 skips 2 bytes here. Lengths of 6 or less skip 2 as well, which keeps the
  // subtraction from wrapping.
  r.Skip(post_header_len > 6 ? post_header_len - 6u : 2u);  // flags
  m.schema.assign(r.Text(r.U8()));
  // The name has a length byte before it and a NUL after it; the NUL is not counted in the length.
  r.Skip(1);
  m.table.assign(r.Text(r.U8()));
  r.Skip(1);
  uint64_t n = r.LenEnc();
  // Every column has one type byte, so a count above the bytes left cannot be right. Checking
  // before m.meta is sized keeps a corrupt count from asking for a huge allocation.
  if (!r.ok() || n > r.remaining()) return BadData("truncated TABLE_MAP event");
  ByteSpan types = r.Bytes(n);
  m.types.assign(types.begin(), types.end());
  uint64_t meta_len = r.LenEnc();
  // The metadata gets a reader of its own: an entry running past the block shows up in meta.ok()
  // instead of eating into the bitmap that follows.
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
        // Read high byte first, unlike the two-byte values above, so that the first wire byte
        // lands in the upper half, where RealColumnType looks for the real type.
        m.meta[i] = static_cast<uint16_t>(meta.BE(2));
        break;
      default:
        m.meta[i] = 0;
    }
  }
  if (!meta.ok()) return BadData("TABLE_MAP metadata shorter than its column types need");
  if (r.remaining() > 0) {
    if (auto st = ParseOptionalMetadata(r.Bytes(r.remaining()), m); !st) return util::Fail(st.error());
  }
  return m;
}

// ENUM and SET columns are written as STRING with their real type in the high byte of the
// metadata. Any other high byte leaves the type as it is.
uint8_t RealColumnType(uint8_t type, uint16_t meta) {
  if (type == kTypeString) {
    auto b0 = static_cast<uint8_t>(meta >> 8);
    if (b0 == kTypeEnum || b0 == kTypeSet) return b0;
  }
  return type;
}

// Decides which columns own a bit in the signedness bitmap. One type too many or too few here
// would shift the bits of all numeric columns after it.
bool IsNumericColumn(uint8_t real_type) {
  switch (real_type) {
    case kTypeTiny:
    case kTypeShort:
    case kTypeInt24:
    case kTypeLong:
    case kTypeLongLong:
    case kTypeYear:  // MariaDB gives YEAR a bit (always set); BIT gets none
    case kTypeNewDecimal:
    case kTypeFloat:
    case kTypeDouble: return true;
    default: return false;
  }
}

// Plays the same part for collations: the charset fields count only these columns, so the set must
// match the server's.
bool IsCharacterColumn(uint8_t real_type) {
  switch (real_type) {
    case kTypeString:
    case kTypeVarString:
    case kTypeVarchar:
    case kTypeBlob:
    case kTypeTinyBlob:
    case kTypeMediumBlob:
    case kTypeLongBlob:
    case kTypeGeometry: return true;  // MariaDB lists GEOMETRY, with the binary collation
    default: return false;
  }
}

namespace {

enum OptionalField : uint8_t {
  kSignedness = 1,
  kDefaultCharset = 2,
  kColumnCharset = 3,
  kColumnName = 4,
};

}  // namespace

// Reads a run of fields, each a type byte, a length and a value. The value is cut out into a
// reader of its own, so an unhandled field is passed over whole and a short one cannot read into
// the next.
util::Status ParseOptionalMetadata(ByteSpan data, TableMap& m) {
  const size_t n = m.types.size();
  std::vector<size_t> numeric, character;  // column numbers of each kind, in order
  for (size_t i = 0; i < n; ++i) {
    uint8_t real = RealColumnType(m.types[i], m.meta[i]);
    if (IsNumericColumn(real)) numeric.push_back(i);
    if (IsCharacterColumn(real)) character.push_back(i);
  }
  auto bad = [](std::string_view what) {
    return BadData("TABLE_MAP optional metadata: " + std::string(what));
  };
  ByteReader r(data);
  while (r.ok() && r.remaining() > 0) {
    uint8_t field = r.U8();
    uint64_t len = r.LenEnc();
    if (!r.ok() || len > r.remaining()) return bad("truncated field");
    ByteReader v(r.Bytes(len));
    switch (field) {
      case kSignedness: {
        // One bit per numeric column, rounded up to bytes: 9 numeric columns need 2 bytes.
        if (len * 8 < numeric.size()) return bad("signedness bitmap too short");
        ByteSpan bits = v.Bytes(len);
        m.unsigned_.assign(n, false);
        for (size_t k = 0; k < numeric.size(); ++k) {
          // Bits run from the top of each byte: k = 0 is mask 0x80 of byte 0, k = 9 is mask 0x40
          // of byte 1.
          m.unsigned_[numeric[k]] = (bits[k / 8] & (0x80u >> (k % 8))) != 0;
        }
        break;
      }
      case kDefaultCharset: {
        auto def = static_cast<uint32_t>(v.LenEnc());
        m.collations.assign(n, 0);
        for (size_t c : character) m.collations[c] = def;
        while (v.ok() && v.remaining() > 0) {
          // The index counts character columns, not table columns: for INT, VARCHAR, INT, TEXT,
          // index 1 means TEXT, column number 3. Columns without an entry keep the default set
          // above.
          uint64_t index = v.LenEnc();
          auto coll = static_cast<uint32_t>(v.LenEnc());
          if (!v.ok() || index >= character.size()) return bad("bad character set entry");
          m.collations[character[index]] = coll;
        }
        break;
      }
      case kColumnCharset: {
        // Columns that are not character columns stay at 0, which AddCharsets in stream.cpp treats
        // as no character set.
        m.collations.assign(n, 0);
        for (size_t c : character) m.collations[c] = static_cast<uint32_t>(v.LenEnc());
        break;
      }
      case kColumnName: {
        m.names.clear();
        m.names.reserve(n);
        for (size_t i = 0; i < n; ++i) m.names.emplace_back(v.Text(v.LenEnc()));
        break;
      }
      default: break;  // enum/set values, keys, visibility, geometry types
    }
    // The loops over columns do not check single reads; a value that ran out part way is caught
    // here, and the whole map is then refused.
    if (!v.ok()) return bad("field " + std::to_string(field) + " shorter than the columns need");
  }
  if (!r.ok()) return bad("truncated field");
  return {};
}

// Takes the type code alone, so an ENUM reads as "CHAR" unless the caller resolved it first. An
// unlisted code is given by number.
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
