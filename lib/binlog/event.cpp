/*
 * Turns the raw bytes of binlog events into structs, and refuses an event whose required part is
 * cut short. An event passes through in layers: ParseEventHeader checks the size field, EventBody
 * verifies and strips the checksum, and the parsers for each type read the body that is left.
 * ParseFormatDescription takes the whole event instead, because it is what tells which checksum
 * algorithm and post-header lengths apply to the events after it. Nothing is kept between calls,
 * so the caller has to carry that description forward.
 */
#include "lib/binlog/event.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <tuple>

namespace binlog {
namespace {

// Servers from MySQL 5.6.1 and MariaDB 5.3 end FORMAT_DESCRIPTION with the
// checksum algorithm byte and a 4-byte checksum.
bool HasChecksumTrailer(std::string_view version) {
  // Versions compare as number triples: "10.6.12-MariaDB" gives (10, 6, 12), at or above (5, 3,
  // 0). Two numbers are enough, with patch then 0; text with fewer counts as a server that writes
  // the trailer.
  int major = 0, minor = 0, patch = 0;
  std::string v(version.substr(0, version.find('\0')));
  if (std::sscanf(v.c_str(), "%d.%d.%d", &major, &minor, &patch) < 2) return true;
  auto t = std::tie(major, minor, patch);
  if (v.find("MariaDB") != std::string::npos) return t >= std::make_tuple(5, 3, 0);
  return t >= std::make_tuple(5, 6, 1);
}

// `word` must be in upper case, since only the query's letters are folded. The word has to end at
// a blank, a semicolon or the end of the text, so "begin;" matches BEGIN and "BEGINNING" does not.
bool StartsWithWord(std::string_view q, std::string_view word) {
  while (!q.empty() && (q.front() == ' ' || q.front() == '\n' || q.front() == '\t')) q.remove_prefix(1);
  if (q.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = q[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return q.size() == word.size() || q[word.size()] == ' ' || q[word.size()] == ';' ||
         q[word.size()] == '\n' || q[word.size()] == '\t';
}

}  // namespace

util::Result<EventHeader> ParseEventHeader(ByteSpan event) {
  if (event.size() < kEventHeaderSize) {
    return BadData("truncated event header (" + std::to_string(event.size()) + " bytes)");
  }
  // The size check above covers all the reads below, 4 + 1 + 4 + 4 + 4 + 2 = 19 bytes, so no ok()
  // test follows them.
  ByteReader r(event);
  EventHeader h;
  h.timestamp = r.U32();
  h.type = r.U8();
  h.server_id = r.U32();
  h.event_size = r.U32();
  h.log_pos = r.U32();
  h.flags = r.U16();
  if (h.event_size != event.size()) {
    return BadData("event size " + std::to_string(h.event_size) + " does not match the " +
                      std::to_string(event.size()) + " bytes received");
  }
  return h;
}

uint32_t Crc32(ByteSpan bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

util::Result<ByteSpan> EventBody(ByteSpan event, ChecksumAlg alg) {
  size_t trailer = alg == ChecksumAlg::kCrc32 ? kChecksumSize : 0;
  if (event.size() < kEventHeaderSize + trailer) return BadData("truncated event");
  if (alg == ChecksumAlg::kCrc32) {
    // The checksum covers everything before its own four bytes, the common header included.
    size_t n = event.size() - kChecksumSize;
    uint32_t want = static_cast<uint32_t>(LoadLE(event.data() + n, 4));
    uint32_t got = Crc32(event.first(n));
    if (want != got) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "checksum mismatch (event says %08x, computed %08x)", want, got);
      return BadData(buf);
    }
  }
  return event.subspan(kEventHeaderSize, event.size() - kEventHeaderSize - trailer);
}

util::Result<FormatDescription> ParseFormatDescription(ByteSpan event) {
  // 57 is the fixed part read below: version 2, server version 50, creation time 4 and header
  // length 1.
  if (event.size() < kEventHeaderSize + 57) return BadData("truncated FORMAT_DESCRIPTION event");
  ByteReader r(event.subspan(kEventHeaderSize));
  FormatDescription fd;
  fd.binlog_version = r.U16();
  std::string_view version = r.Text(50);
  fd.server_version.assign(version.substr(0, version.find('\0')));
  r.Skip(4);  // creation time
  uint8_t header_len = r.U8();
  if (fd.binlog_version != 4 || header_len != kEventHeaderSize) {
    return BadData("unsupported binlog version " + std::to_string(fd.binlog_version));
  }
  // What is left is the post-header length table and, where the server writes them, the algorithm
  // byte and the checksum. With 45 bytes left and that trailer, the table is 45 - 5 = 40 bytes.
  size_t lens = r.remaining();
  if (HasChecksumTrailer(fd.server_version)) {
    if (lens < 1 + kChecksumSize) return BadData("truncated FORMAT_DESCRIPTION event");
    lens -= 1 + kChecksumSize;
    uint8_t alg = event[event.size() - 1 - kChecksumSize];
    if (alg == 1) {
      fd.checksum = ChecksumAlg::kCrc32;
    } else if (alg != 0 && alg != 0xff) {  // 0xff: undefined, written by old servers
      return BadData("unsupported binlog checksum algorithm " + std::to_string(alg));
    }
  }
  ByteSpan table = r.Bytes(lens);
  // The table has no entry for type 0, so its first byte belongs to type 1. The second condition
  // keeps the index inside the 256 entries however long the table is.
  for (size_t i = 0; i < table.size() && i + 1 < fd.post_header_len.size(); ++i) {
    fd.post_header_len[i + 1] = table[i];
  }
  // The algorithm is known only after the parsing above, so the event's own checksum is verified
  // last; the body returned here is not needed.
  if (fd.checksum == ChecksumAlg::kCrc32) {
    if (auto body = EventBody(event, fd.checksum); !body) return util::Fail(body.error());
  }
  return fd;
}

util::Result<RotateEvent> ParseRotate(ByteSpan body) {
  ByteReader r(body);
  RotateEvent e;
  e.position = r.U64();
  if (!r.ok()) return BadData("truncated ROTATE event");
  e.next_file.assign(AsText(r.Rest()));
  if (e.next_file.empty()) return BadData("ROTATE event without a file name");
  return e;
}

util::Result<QueryEvent> ParseQuery(ByteSpan body, uint8_t post_header_len) {
  ByteReader r(body);
  r.Skip(8);  // thread id, execution time
  uint8_t schema_len = r.U8();
  r.Skip(2);  // error code
  uint16_t status_len = r.U16();
  // The fixed fields take 8 + 1 + 2 + 2 = 13 bytes. The length must be tested before the
  // subtraction below, which is unsigned and would wrap for a smaller value.
  if (!r.ok() || post_header_len < 13) return BadData("truncated QUERY event");
  r.Skip(post_header_len - 13u);
  QueryEvent q;
  // The status variables: the session's flags, then its sql_mode, as the
  // server writes them first (Q_FLAGS2_CODE, Q_SQL_MODE_CODE); the rest is
  // not needed, and codes of unknown length end the reading.
  ByteReader status(r.Bytes(status_len));
  for (bool more = true; more && status.remaining() > 0;) {
    switch (status.U8()) {
      case 0:  // Q_FLAGS2_CODE
        status.Skip(4);
        break;
      case 1: {  // Q_SQL_MODE_CODE
        constexpr uint64_t kNoBackslashEscapes = uint64_t{1} << 21;
        const uint64_t mode = status.U64();
        // A mode that is cut short leaves the default, escapes on, instead of failing the event.
        if (status.ok()) q.backslash_escapes = (mode & kNoBackslashEscapes) == 0;
        more = false;
        break;
      }
      default:
        more = false;
    }
  }
  q.schema = r.Text(schema_len);
  r.Skip(1);  // NUL after the schema
  if (!r.ok()) return BadData("truncated QUERY event");
  q.query = AsText(r.Rest());
  return q;
}

bool IsBeginQuery(std::string_view query) {
  return StartsWithWord(query, "BEGIN") || StartsWithWord(query, "XA START");
}

bool IsEndQuery(std::string_view query) {
  return StartsWithWord(query, "COMMIT") || StartsWithWord(query, "ROLLBACK") ||
         StartsWithWord(query, "XA END") || StartsWithWord(query, "XA COMMIT") ||
         StartsWithWord(query, "XA ROLLBACK") || StartsWithWord(query, "XA PREPARE");
}

util::Result<GtidEvent> ParseMariaGtid(ByteSpan body, uint32_t server_id) {
  ByteReader r(body);
  uint64_t seq = r.U64();
  uint32_t domain = r.U32();
  uint8_t flags = r.U8();
  if (!r.ok()) return BadData("truncated GTID event");
  GtidEvent g;
  const MariaGtid id{domain, server_id, seq};
  g.gtid = id;
  g.text = ToString(id);
  g.standalone = (flags & 0x01) != 0;  // FL_STANDALONE
  // After the commit id (FL_GROUP_COMMIT_ID) or the XA transaction's id
  // (FL_PREPARED_XA, FL_COMPLETED_XA), where the event goes on: the extra
  // flags. An event cut short there is one without them, as older servers
  // write.
  if ((flags & 0x02) != 0) r.Skip(8);
  // Either XA flag brings the same id: 4 bytes of format, two length bytes, then both texts.
  // Lengths 3 and 2 skip 4 + 2 + 5 = 11 bytes in all.
  if ((flags & 0xc0) != 0) {
    r.Skip(4);  // format id
    const size_t gtrid = r.U8(), bqual = r.U8();
    r.Skip(gtrid + bqual);
  }
  if (r.ok() && r.remaining() > 0) {
    const uint8_t extra = r.U8();
    // The tests run in order, so if several of these bits were set the first would win.
    if ((extra & 0x02) != 0) g.alter = GtidEvent::AlterPart::kStart;          // FL_START_ALTER_E1
    else if ((extra & 0x04) != 0) g.alter = GtidEvent::AlterPart::kCommit;    // FL_COMMIT_ALTER_E1
    else if ((extra & 0x08) != 0) g.alter = GtidEvent::AlterPart::kRollback;  // FL_ROLLBACK_ALTER_E1
  }
  return g;
}

util::Result<GtidEvent> ParseMysqlGtid(ByteSpan body) {
  ByteReader r(body);
  r.Skip(1);  // flags: may the transaction have changed non-transactional tables
  ByteSpan sid = r.Bytes(16);
  uint64_t gno = r.U64();
  if (!r.ok()) return BadData("truncated GTID event");
  // rpl_gno is signed; 2^63-1 is MySQL's own "none".
  if (gno == 0 || gno >= static_cast<uint64_t>(INT64_MAX)) {
    return BadData("GTID event with transaction number " + std::to_string(gno));
  }
  MysqlGtid id;
  // The reads were checked above, so `sid` holds the full 16 bytes that the copy needs.
  std::copy(sid.begin(), sid.end(), id.sid.bytes.begin());
  id.gno = gno;
  GtidEvent g;
  g.gtid = id;
  g.text = ToString(id);
  return g;
}

util::Result<std::vector<MariaGtid>> ParseGtidList(ByteSpan body) {
  ByteReader r(body);
  // The count's top four bits are flags (which of them a server wrote says
  // nothing to a reader of the list).
  const uint32_t count = r.U32() & 0x0fffffffu;
  // Each entry takes 16 bytes, so 40 remaining bytes allow a count of at most 2. Testing this
  // before the vector is made keeps a wrong count from asking for a huge allocation, and lets the
  // loop read without further checks.
  if (!r.ok() || count > r.remaining() / 16) return BadData("truncated GTID_LIST event");
  std::vector<MariaGtid> out(count);
  for (MariaGtid& g : out) {
    g.domain = r.U32();
    g.server_id = r.U32();
    g.seq = r.U64();
  }
  return out;
}

util::Result<MysqlGtidSet> ParsePreviousGtids(ByteSpan body) {
  auto set = MysqlGtidSet::Decode(body);
  if (!set) return util::Fail(set.error().Context("PREVIOUS_GTIDS event"));
  return set;
}

}  // namespace binlog
