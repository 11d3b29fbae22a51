// Global transaction ids and the positions made of them, in the servers' text
// and wire forms:
// - MariaDB: a GTID is domain-server-seq; a position is the last GTID of each
//   domain ("0-1-100,1-2-5", as gtid_binlog_pos and @slave_connect_state
//   write it). https://mariadb.com/kb/en/gtid/
// - MySQL: a GTID is uuid:number; a position is the set of every transaction
//   executed ("3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5:7,..."), on the wire
//   as the binary encoding COM_BINLOG_DUMP_GTID and PREVIOUS_GTIDS_LOG_EVENT
//   carry. https://dev.mysql.com/doc/refman/8.0/en/replication-gtids-concepts.html
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/util/error.h"

namespace binlog {

// One MariaDB transaction id.
struct MariaGtid {
  uint32_t domain = 0;
  uint32_t server_id = 0;
  uint64_t seq = 0;
  bool operator==(const MariaGtid&) const = default;
};

// "domain-server-seq".
std::string ToString(const MariaGtid& g);

// Parses a comma-separated list of "domain-server-seq" (spaces around items
// allowed; empty text: none), in the order given. Fails (kBadData) naming the
// item that is not one. gtid_binlog_state lists several GTIDs of one domain
// (one per server), so repeats are kept.
util::Result<std::vector<MariaGtid>> ParseMariaGtids(std::string_view text);

// A MariaDB GTID position: the last transaction of each replication domain.
class MariaPosition {
 public:
  // Parses "0-1-100,1-2-5" (empty: a position before any transaction). Fails
  // (kBadData) on an item that is no GTID or a domain named twice.
  static util::Result<MariaPosition> Parse(std::string_view text);

  // The transaction `g` committed: it becomes its domain's last.
  void Update(const MariaGtid& g);
  // The last GTID of `domain`, or null when the position has none there.
  const MariaGtid* Find(uint32_t domain) const;
  // Every domain's last GTID, by domain.
  std::span<const MariaGtid> gtids() const { return gtids_; }
  bool empty() const { return gtids_.empty(); }
  // "0-1-100,1-2-5", by domain; "" when empty.
  std::string ToString() const;
  // Appends that text to `out` (no allocation where `out` has the room).
  void AppendTo(std::string& out) const;

  bool operator==(const MariaPosition&) const = default;

 private:
  std::vector<MariaGtid> gtids_;  // by domain, one each
};

// A MySQL server or transaction source uuid.
struct Uuid {
  std::array<uint8_t, 16> bytes{};
  auto operator<=>(const Uuid&) const = default;
};

// Parses 32 hexadecimal digits, dashed as 8-4-4-4-12 or not at all.
util::Result<Uuid> ParseUuid(std::string_view text);
// Lower-case, dashed: "3e11fa47-71ca-11e1-9e33-c80aa9429562".
std::string ToString(const Uuid& u);

// One MySQL transaction id.
struct MysqlGtid {
  Uuid sid;
  uint64_t gno = 0;
  bool operator==(const MysqlGtid&) const = default;
};

// "uuid:gno".
std::string ToString(const MysqlGtid& g);

// A set of MySQL transaction ids: for each source uuid, the numbers as
// closed intervals, sorted and merged.
class MysqlGtidSet {
 public:
  struct Interval {
    uint64_t first = 0;  // >= 1
    uint64_t last = 0;   // >= first
    bool operator==(const Interval&) const = default;
  };

  // Parses MySQL's text form: "uuid:1-5:7,uuid2:3"; whitespace (the server
  // puts a newline after each comma) may surround every part; empty text is
  // the empty set. Fails (kBadData) naming what is wrong: a bad uuid, an
  // interval whose end comes before its start, a number 0, a GTID tag (MySQL
  // 8.4's uuid:tag:n, which this client does not follow).
  static util::Result<MysqlGtidSet> Parse(std::string_view text);

  // Decodes the binary form (format 0, untagged): an 8-byte count of uuids,
  // then for each its 16 bytes, an 8-byte count of intervals and each as
  // 8-byte start and end (end exclusive), all little-endian. Fails
  // (kBadData) when truncated, when bytes follow, or on the tagged formats.
  static util::Result<MysqlGtidSet> Decode(std::span<const uint8_t> bytes);

  // Adds one transaction; adds an interval; adds every transaction of `other`.
  void Add(const MysqlGtid& g);
  void Add(const Uuid& sid, Interval iv);
  void Add(const MysqlGtidSet& other);

  bool Contains(const MysqlGtid& g) const;
  // Whether every transaction of `other` is in this set.
  bool Contains(const MysqlGtidSet& other) const;
  // The transactions of this set that `other` lacks.
  MysqlGtidSet Minus(const MysqlGtidSet& other) const;

  bool empty() const { return sids_.empty(); }
  // Uuids in ascending order, each followed by its intervals ("a:1-5:7,b:3");
  // "" when empty.
  std::string ToString() const;
  // Appends that text to `out` (no allocation where `out` has the room).
  void AppendTo(std::string& out) const;
  // The binary form Decode reads.
  std::vector<uint8_t> Encode() const;

  bool operator==(const MysqlGtidSet&) const = default;

 private:
  std::vector<Interval>& IntervalsOf(const Uuid& sid);
  const std::vector<Interval>* Find(const Uuid& sid) const;

  std::vector<std::pair<Uuid, std::vector<Interval>>> sids_;  // by uuid; no empty lists
};

// The transaction id a GTID event gave: MariaDB's, MySQL's, or none (MySQL's
// anonymous transactions, with gtid_mode OFF).
using Gtid = std::variant<std::monostate, MariaGtid, MysqlGtid>;

// "" for none.
std::string ToString(const Gtid& g);
// Appends that text to `out`.
void AppendTo(const Gtid& g, std::string& out);

// Parses one GTID as `flavor` writes it ("0-1-100", "uuid:23"); "" is none.
// Fails (kBadData) naming the text.
util::Result<Gtid> ParseGtid(std::string_view flavor, std::string_view text);

// A server's GTID position at one place of its binlog, MariaDB's or MySQL's;
// or unknown (a server without GTIDs, or a place whose position nobody read).
// A known position may be empty: the place before any transaction.
class GtidPosition {
 public:
  GtidPosition() = default;
  explicit GtidPosition(MariaPosition p) : v_(std::move(p)) {}
  explicit GtidPosition(MysqlGtidSet s) : v_(std::move(s)) {}

  // Parses `text` as `flavor` ("mariadb": MariaPosition, "mysql":
  // MysqlGtidSet) writes it. Fails (kBadData) as their parsers do, and on
  // another flavor.
  static util::Result<GtidPosition> Parse(std::string_view flavor, std::string_view text);

  bool known() const { return !std::holds_alternative<std::monostate>(v_); }
  const MariaPosition* maria() const { return std::get_if<MariaPosition>(&v_); }
  const MysqlGtidSet* mysql() const { return std::get_if<MysqlGtidSet>(&v_); }
  // "mariadb", "mysql", or "" when unknown.
  std::string_view flavor() const;

  // The transaction `g` committed after this place: the position moves past
  // it. A GTID of the other flavor, or none, changes nothing; so does any
  // GTID while the position is unknown.
  void Apply(const Gtid& g);

  // The text form of the flavor ("" when unknown or empty).
  std::string ToString() const;
  // Appends that text to `out` (no allocation where `out` has the room).
  void AppendTo(std::string& out) const;

  bool operator==(const GtidPosition&) const = default;

 private:
  std::variant<std::monostate, MariaPosition, MysqlGtidSet> v_;
};

}  // namespace binlog
