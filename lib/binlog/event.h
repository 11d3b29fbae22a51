// Binlog event framing: the common v4 header, CRC32 checksums and the
// non-row events the client follows (FORMAT_DESCRIPTION, ROTATE, QUERY, GTID,
// XID). Layouts: https://mariadb.com/kb/en/2-binlog-event-header/ and
// https://dev.mysql.com/doc/dev/mysql-server/latest/page_protocol_replication_binlog_event.html
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/binlog/gtid.h"
#include "lib/binlog/packet.h"
#include "lib/util/error.h"

namespace binlog {

// Event type codes (MySQL log_event.h numbering; MariaDB's own from 160).
enum EventType : uint8_t {
  kQueryEvent = 2,
  kStopEvent = 3,
  kRotateEvent = 4,
  kFormatDescriptionEvent = 15,
  kXidEvent = 16,
  kTableMapEvent = 19,
  kWriteRowsV1 = 23,
  kUpdateRowsV1 = 24,
  kDeleteRowsV1 = 25,
  kHeartbeatEvent = 27,
  kWriteRowsV2 = 30,
  kUpdateRowsV2 = 31,
  kDeleteRowsV2 = 32,
  kMysqlGtidEvent = 33,
  kMysqlAnonymousGtidEvent = 34,
  kPreviousGtidsEvent = 35,
  kXaPrepareEvent = 38,
  kPartialUpdateRowsEvent = 39,
  kTransactionPayloadEvent = 40,
  kMariaGtidEvent = 162,
  kMariaGtidListEvent = 163,
  kQueryCompressedEvent = 165,
  kWriteRowsCompressedV1 = 166,
  kUpdateRowsCompressedV1 = 167,
  kDeleteRowsCompressedV1 = 168,
  kWriteRowsCompressedV2 = 169,
  kUpdateRowsCompressedV2 = 170,
  kDeleteRowsCompressedV2 = 171,
};

inline constexpr size_t kEventHeaderSize = 19;
inline constexpr size_t kChecksumSize = 4;
// Header flag of events the server makes up for the stream (the first ROTATE):
// they are not in the binlog and do not move the position.
inline constexpr uint16_t kArtificialEventFlag = 0x20;

enum class ChecksumAlg : uint8_t { kOff = 0, kCrc32 = 1 };

struct EventHeader {
  uint32_t timestamp = 0;
  uint8_t type = 0;
  uint32_t server_id = 0;
  uint32_t event_size = 0;  // whole event, header and checksum included
  uint32_t log_pos = 0;     // position after the event; 0 when not meaningful
  uint16_t flags = 0;
};

// Parses the 19-byte header of `event` (one whole event) and checks that its
// size field matches the bytes given.
util::Result<EventHeader> ParseEventHeader(ByteSpan event);

// CRC-32 (ISO-HDLC, as zlib) of `bytes`.
uint32_t Crc32(ByteSpan bytes);

// Verifies the trailing checksum of `event` under `alg` and returns the event
// body: the bytes after the common header, without the checksum.
util::Result<ByteSpan> EventBody(ByteSpan event, ChecksumAlg alg);

// What a FORMAT_DESCRIPTION event tells about the events that follow it.
struct FormatDescription {
  uint16_t binlog_version = 4;
  std::string server_version;
  ChecksumAlg checksum = ChecksumAlg::kOff;
  std::array<uint8_t, 256> post_header_len{};  // by event type; 0 = unknown

  // Post-header length of `type`, or `fallback` when the server gave none.
  uint8_t PostHeaderLen(uint8_t type, uint8_t fallback) const {
    return post_header_len[type] != 0 ? post_header_len[type] : fallback;
  }
};

// Parses a whole FORMAT_DESCRIPTION event and verifies its own checksum when
// it announces CRC32. Only binlog version 4 is accepted.
util::Result<FormatDescription> ParseFormatDescription(ByteSpan event);

struct RotateEvent {
  uint64_t position = 0;
  std::string next_file;
};
// `body` is the event body as EventBody returns it.
util::Result<RotateEvent> ParseRotate(ByteSpan body);

struct QueryEvent {
  std::string_view schema;  // default database of the statement
  std::string_view query;   // views into `body`
  // A backslash in a string escapes the next character: false where the
  // statement ran with sql_mode NO_BACKSLASH_ESCAPES.
  bool backslash_escapes = true;
};
util::Result<QueryEvent> ParseQuery(ByteSpan body, uint8_t post_header_len);

// True for statements that open a transaction group ("BEGIN", "XA START").
bool IsBeginQuery(std::string_view query);
// True for "COMMIT", "ROLLBACK" and the XA end statements.
bool IsEndQuery(std::string_view query);

struct GtidEvent {
  // MariaDB's two-phase ALTER (binlog_alter_two_phase): the statement comes
  // in a START ALTER group, rows written meanwhile with the old layout, and
  // again in a COMMIT ALTER (or ROLLBACK ALTER) group; only a COMMIT ALTER
  // group's statement has changed the table.
  enum class AlterPart : uint8_t { kNone, kStart, kCommit, kRollback };
  Gtid gtid;
  std::string text;         // "domain-server-seq" (MariaDB) or "uuid:seq" (MySQL)
  bool standalone = false;  // MariaDB: the group has no closing COMMIT/XID
  AlterPart alter = AlterPart::kNone;  // MariaDB, from the event's extra flags
};
// A MariaDB GTID_EVENT (https://mariadb.com/kb/en/gtid_event/): sequence,
// domain and flags; the server id is the event header's.
util::Result<GtidEvent> ParseMariaGtid(ByteSpan body, uint32_t server_id);
// A MySQL GTID_LOG_EVENT's post-header (flags, source uuid, transaction
// number; Gtid_event in MySQL's binlog event documentation). Fails on a
// transaction number outside 1..2^63-2.
util::Result<GtidEvent> ParseMysqlGtid(ByteSpan body);

// A MariaDB GTID_LIST_EVENT (https://mariadb.com/kb/en/gtid_list_event/):
// the binlog's GTID state where it was written (at the start of each binlog,
// and sent once after a GTID connect), one GTID per domain and server.
util::Result<std::vector<MariaGtid>> ParseGtidList(ByteSpan body);
// A MySQL PREVIOUS_GTIDS_LOG_EVENT: every transaction of the binlogs before
// this one, as an encoded GTID set.
util::Result<MysqlGtidSet> ParsePreviousGtids(ByteSpan body);

}  // namespace binlog
