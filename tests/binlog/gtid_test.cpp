// GTIDs and GTID positions in the servers' text and wire forms, checked
// against byte sequences of the published layouts: the text forms both ways,
// the MySQL set's binary encoding, COM_BINLOG_DUMP_GTID, COM_REGISTER_SLAVE,
// and the GTID events of both servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/binlog/dump_request.h"
#include "lib/binlog/event.h"
#include "lib/binlog/gtid.h"
#include "tests/binlog/bytes.h"

namespace binlog {
namespace {

// The MySQL Reference Manual's example source uuid ("GTID Format and
// Storage") and a second one for sets of two sources.
constexpr std::string_view kUuidA = "3e11fa47-71ca-11e1-9e33-c80aa9429562";
constexpr std::string_view kUuidB = "2174b383-5441-11e8-b90a-c80aa9429562";

Uuid U(std::string_view text) {
  auto u = ParseUuid(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : Uuid{};
}

TEST(MariaPositionTest, TextBothWays) {
  struct Case {
    std::string text;
    std::string canonical;  // what ToString gives back
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"0-1-100", "0-1-100"},
      {"0-1-100,1-2-5", "0-1-100,1-2-5"},
      {" 1-2-5 , 0-1-100 ", "0-1-100,1-2-5"},  // by domain, spaces dropped
      {"4294967295-4294967295-18446744073709551615", "4294967295-4294967295-18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    auto p = MariaPosition::Parse(c.text);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->ToString(), c.canonical);
    auto again = MariaPosition::Parse(p->ToString());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *p);
  }
}

TEST(MariaPositionTest, BadTextIsNamed) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"0-1", "\"0-1\" is not a MariaDB GTID"},
      {"0-1-100,", "\"\" is not a MariaDB GTID"},
      {"0-1-x", "\"0-1-x\" is not a MariaDB GTID"},
      {"0-1--5", "\"0-1--5\" is not a MariaDB GTID"},
      {"0-4294967296-1", "\"0-4294967296-1\" is not a MariaDB GTID"},
      {"0-1-100,0-2-200", "names domain 0 twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    auto p = MariaPosition::Parse(c.text);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(util::ErrorKind::kBadData));
    EXPECT_NE(p.error().message().find(c.error), std::string::npos) << p.error().message();
  }
  // gtid_binlog_state lists one GTID per domain and server: repeats kept.
  auto state = ParseMariaGtids("0-1-100,0-2-200");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size(), 2u);
}

TEST(MysqlGtidSetTest, TextBothWays) {
  const std::string a(kUuidA), b(kUuidB);
  struct Case {
    std::string text;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {a + ":1-5", a + ":1-5"},
      {"3E11FA47-71CA-11E1-9E33-C80AA9429562:23", a + ":23"},
      {"3E11FA4771CA11E19E33C80AA9429562:1-5:11-18", a + ":1-5:11-18"},
      {a + ":11-18:1-5", a + ":1-5:11-18"},  // sorted
      {a + ":1-5:6-9:9-12", a + ":1-12"},    // adjacent and overlapping joined
      {a + ":3:1-2", a + ":1-3"},
      // gtid_executed as the server prints it: a newline after each comma.
      {a + ":1-5,\n" + b + ":1-3", b + ":1-3," + a + ":1-5"},
      {" " + b + " : 1 - 3 ", b + ":1-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    auto s = MysqlGtidSet::Parse(c.text);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->ToString(), c.canonical);
    auto again = MysqlGtidSet::Parse(s->ToString());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *s);
  }
}

TEST(MysqlGtidSetTest, BadTextIsNamed) {
  const std::string a(kUuidA);
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"3e11fa47:1-5", "\"3e11fa47\" is not a uuid"},
      {"3e11fa47-71ca-11e1-9e33-c80aa942956g:1", "is not a uuid"},
      {a, "a uuid without transaction numbers"},
      {a + ":0-5", "\"0-5\" is not an interval of transaction numbers from 1 up"},
      {a + ":5-1", "\"5-1\" is not an interval"},
      {a + ":1-x", "\"1-x\" is not a transaction number or interval"},
      {a + ":replicate:1-5", "\"replicate\" is a GTID tag"},
      {a + ":1-5,", "\"\" is not a uuid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    auto s = MysqlGtidSet::Parse(c.text);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(util::ErrorKind::kBadData));
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
  }
}

TEST(MysqlGtidSetTest, ContainsAndMinus) {
  const std::string a(kUuidA), b(kUuidB);
  struct Case {
    std::string set;
    std::string other;
    bool contains;      // other within set
    std::string minus;  // set - other
  };
  const std::vector<Case> cases = {
      {a + ":1-10", a + ":3-5", true, a + ":1-2:6-10"},
      {a + ":1-10", a + ":1-10", true, ""},
      {a + ":1-10", a + ":10-11", false, a + ":1-9"},
      {a + ":1-10", b + ":1", false, a + ":1-10"},
      {a + ":1-3:7-9", a + ":2:8", true, a + ":1:3:7:9"},
      {a + ":1-3:7-9", a + ":4-6", false, a + ":1-3:7-9"},
      {"", "", true, ""},
      {a + ":1-5," + b + ":1-3", b + ":1-3", true, a + ":1-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set + " / " + c.other);
    auto set = MysqlGtidSet::Parse(c.set);
    auto other = MysqlGtidSet::Parse(c.other);
    ASSERT_TRUE(set && other);
    EXPECT_EQ(set->Contains(*other), c.contains);
    EXPECT_EQ(set->Minus(*other).ToString(), c.minus);
  }
  MysqlGtidSet s;
  s.Add(MysqlGtid{U(kUuidA), 1});
  s.Add(MysqlGtid{U(kUuidA), 2});
  s.Add(MysqlGtid{U(kUuidA), 4});
  EXPECT_EQ(s.ToString(), a + ":1-2:4");
  s.Add(MysqlGtid{U(kUuidA), 3});
  EXPECT_EQ(s.ToString(), a + ":1-4");
  EXPECT_TRUE(s.Contains(MysqlGtid{U(kUuidA), 3}));
  EXPECT_FALSE(s.Contains(MysqlGtid{U(kUuidA), 5}));
}

// The binary form, "format 0" (untagged) of MySQL's GTID library
// documentation (Gtid_set_header: tsid count in the low six bytes, format 0
// in the top byte; then each uuid, its interval count and [start, end)
// pairs, 8-byte little-endian): the set 2174b383-...:1-3,3e11fa47-...:1-5:11-18.
const Bytes kTwoSourceSet = {
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x74, 0xb3, 0x83, 0x54, 0x41, 0x11, 0xe8,
    0xb9, 0x0a, 0xc8, 0x0a, 0xa9, 0x42, 0x95, 0x62, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x3e, 0x11, 0xfa, 0x47, 0x71, 0xca, 0x11, 0xe1, 0x9e, 0x33, 0xc8, 0x0a, 0xa9, 0x42, 0x95, 0x62,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

TEST(MysqlGtidSetTest, BinaryFormBothWays) {
  auto set = MysqlGtidSet::Parse(std::string(kUuidA) + ":1-5:11-18," + std::string(kUuidB) + ":1-3");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Encode(), kTwoSourceSet);
  auto decoded = MysqlGtidSet::Decode(kTwoSourceSet);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, *set);
  // The empty set: a count of 0 and nothing else.
  EXPECT_EQ(MysqlGtidSet().Encode(), Bytes(8, 0));
  auto empty = MysqlGtidSet::Decode(Bytes(8, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(MysqlGtidSetTest, BadBinaryFormIsNamed) {
  Bytes truncated(kTwoSourceSet.begin(), kTwoSourceSet.end() - 3);
  Bytes trailing = kTwoSourceSet;
  trailing.push_back(0);
  Bytes tagged = kTwoSourceSet;
  tagged[0] = 1;   // format 1: version in the first and the last byte
  tagged[7] = 1;
  Bytes backwards = kTwoSourceSet;
  backwards[40] = 0x00;  // the first interval's end before its start
  Bytes huge_count = B().le(1, 8).raw(Bytes(16, 0xaa)).le(1ull << 40, 8).v;
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short", Bytes(5, 0), "truncated (5 bytes)"},
      {"truncated", truncated, "truncated"},
      {"trailing", trailing, "1 bytes after the last interval"},
      {"tagged", tagged, "tagged GTIDs (format 1)"},
      {"backwards", backwards, "has the interval [1, 0)"},
      {"huge interval count", huge_count, "truncated intervals of aaaaaaaa-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MysqlGtidSet::Decode(c.bytes);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(util::ErrorKind::kBadData));
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
  }
}

// COM_BINLOG_DUMP_GTID as MySQL's client/server protocol documentation lays
// it out (page "Binlog Dump Commands": command 0x1e, flags, server-id,
// binlog-filename-len, binlog-filename, binlog-pos, and with
// BINLOG_THROUGH_GTID data-size and data), framed as a packet (3-byte
// length, sequence 0): replica 7001 asking for everything after
// 3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5, the Reference Manual's example
// set, without a file name, from position 4.
const Bytes kDumpGtidPacket = {
    0x47, 0x00, 0x00, 0x00, 0x1e, 0x04, 0x00, 0x59, 0x1b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x3e, 0x11, 0xfa, 0x47, 0x71, 0xca, 0x11, 0xe1, 0x9e, 0x33, 0xc8, 0x0a, 0xa9,
    0x42, 0x95, 0x62, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

TEST(DumpRequestTest, BinlogDumpGtidMatchesTheDocumentedLayout) {
  auto set = MysqlGtidSet::Parse("3E11FA47-71CA-11E1-9E33-C80AA9429562:1-5");
  ASSERT_TRUE(set);
  const Bytes args = BinlogDumpGtidArgs(7001, *set);
  B packet;
  packet.le(args.size() + 1, 3).u8(0).u8(kComBinlogDumpGtid).raw(args);
  EXPECT_EQ(packet.v, kDumpGtidPacket);

  // A file and position, and the non-blocking flag, where asked.
  const Bytes with_file = BinlogDumpGtidArgs(2, MysqlGtidSet(), 0x01, "binlog.000007", 120);
  const Bytes want = B().le(0x05, 2).le(2, 4).le(13, 4).str("binlog.000007").le(120, 8).le(8, 4).le(0, 8).v;
  EXPECT_EQ(with_file, want);
}

TEST(DumpRequestTest, RegisterReplicaAndMariaConnect) {
  // COM_REGISTER_SLAVE after its command byte: server-id, hostname, user,
  // password (1-byte lengths), port, rank, master-id.
  const Bytes want = B().le(7001, 4).u8(2).str("vm").u8(0).u8(0).le(0, 2).le(0, 4).le(0, 4).v;
  EXPECT_EQ(RegisterReplicaArgs(7001, "vm", 0), want);
  EXPECT_EQ(RegisterReplicaArgs(1, std::string(300, 'h'), 0).size(), 4u + 1 + 255 + 1 + 1 + 2 + 4 + 4);

  auto p = MariaPosition::Parse("1-2-5,0-1-100");
  ASSERT_TRUE(p);
  EXPECT_EQ(MariaGtidConnectSql(*p),
            "SET @slave_connect_state = '0-1-100,1-2-5', @slave_gtid_strict_mode = 1, "
            "@slave_gtid_ignore_duplicates = 0");
  EXPECT_EQ(MariaGtidConnectSql(MariaPosition()),
            "SET @slave_connect_state = '', @slave_gtid_strict_mode = 1, @slave_gtid_ignore_duplicates = 0");
}

// The examples of MariaDB's replication protocol documentation, as
// mysqlbinlog showed them: GTID_EVENT "GTID 0-10124-9884 trans" (flags 0x0c)
// and "GTID 0-10124-9883 ddl" (flags 0x29: standalone), and GTID_LIST_EVENT
// "Gtid list [0-10124-3584]"; each with its CRC32.
const Bytes kMariaGtidTrans = {
    0xec, 0xd5, 0x26, 0x5a, 0xa2, 0x8c, 0x27, 0x00, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x8c, 0x02, 0x00,
    0x00, 0x08, 0x00, 0x9c, 0x26, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x37, 0xd3, 0xc8, 0x23,
};
const Bytes kMariaGtidDdl = {
    0xeb, 0xcc, 0x26, 0x5a, 0xa2, 0x8c, 0x27, 0x00, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x17, 0x02, 0x00,
    0x00, 0x08, 0x00, 0x9b, 0x26, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x29,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x8e, 0x66, 0x9a, 0x30,
};
const Bytes kMariaGtidList = {
    0xa4, 0x85, 0x9e, 0x59, 0xa3, 0x8c, 0x27, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x24, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x8c, 0x27, 0x00, 0x00, 0x00,
    0x0e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xa8, 0xf0, 0xd8, 0xb6,
};

// A GTID_LOG_EVENT laid out as MySQL's source documentation describes
// Gtid_event (post-header: flags, SID, GNO, logical timestamp type 2,
// last_committed, sequence_number; body: 7-byte immediate commit timestamp
// without original, packed transaction length 300, server version 80036),
// for the Reference Manual's example GTID 3E11FA47-71CA-11E1-9E33-C80AA9429562:23;
// 79 bytes with its CRC32.
const Bytes kMysqlGtidLogEvent = {
    0x00, 0xf1, 0x53, 0x65, 0x21, 0x01, 0x00, 0x00, 0x00, 0x4f, 0x00, 0x00, 0x00, 0x21, 0x05, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x3e, 0x11, 0xfa, 0x47, 0x71, 0xca, 0x11, 0xe1, 0x9e, 0x33, 0xc8, 0x0a,
    0xa9, 0x42, 0x95, 0x62, 0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x16, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x22, 0x20,
    0x18, 0x24, 0x0a, 0x06, 0xfc, 0x2c, 0x01, 0xa4, 0x38, 0x01, 0x00, 0x95, 0xfd, 0x4f, 0x26,
};

// The two parts of an ALTER that MariaDB 10.11 wrote with
// binlog_alter_two_phase=ON (GTID 0-77-4 START ALTER, 0-77-5 COMMIT ALTER
// of 0-77-4), with their CRC32s.
const Bytes kMariaStartAlter = {
    0x71, 0x4e, 0x3a, 0x6b, 0xa2, 0x4d, 0x00, 0x00, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x73, 0x03, 0x00,
    0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x29,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x42, 0xfe, 0x0a, 0x2c,
};
const Bytes kMariaCommitAlter = {
    0x71, 0x4e, 0x3a, 0x6b, 0xa2, 0x4d, 0x00, 0x00, 0x00, 0x2d, 0x00, 0x00, 0x00, 0x09, 0x04, 0x00,
    0x00, 0x08, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x29,
    0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xfc, 0xc5, 0xd6, 0x22,
};

TEST(GtidEventTest, DocumentedEventsDecode) {
  struct Case {
    std::string name;
    Bytes event;
    uint8_t type;
    std::string gtid;
    bool standalone;
    GtidEvent::AlterPart alter = GtidEvent::AlterPart::kNone;
  };
  const std::vector<Case> cases = {
      {"MariaDB transaction", kMariaGtidTrans, kMariaGtidEvent, "0-10124-9884", false},
      {"MariaDB DDL", kMariaGtidDdl, kMariaGtidEvent, "0-10124-9883", true},
      {"MySQL", kMysqlGtidLogEvent, kMysqlGtidEvent, "3e11fa47-71ca-11e1-9e33-c80aa9429562:23", false},
      {"MariaDB START ALTER", kMariaStartAlter, kMariaGtidEvent, "0-77-4", true, GtidEvent::AlterPart::kStart},
      {"MariaDB COMMIT ALTER", kMariaCommitAlter, kMariaGtidEvent, "0-77-5", true, GtidEvent::AlterPart::kCommit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ParseEventHeader(c.event);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->type, c.type);
    auto body = EventBody(c.event, ChecksumAlg::kCrc32);
    ASSERT_TRUE(body) << body.error().message();
    auto g = c.type == kMariaGtidEvent ? ParseMariaGtid(*body, h->server_id) : ParseMysqlGtid(*body);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->text, c.gtid);
    EXPECT_EQ(ToString(g->gtid), c.gtid);
    EXPECT_EQ(g->standalone, c.standalone);
    EXPECT_EQ(g->alter, c.alter);
  }

  auto h = ParseEventHeader(kMariaGtidList);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, kMariaGtidListEvent);
  auto body = EventBody(kMariaGtidList, ChecksumAlg::kCrc32);
  ASSERT_TRUE(body) << body.error().message();
  auto list = ParseGtidList(*body);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(ToString((*list)[0]), "0-10124-3584");
}

TEST(GtidEventTest, BadEventsAreNamed) {
  Bytes zero_gno(kMysqlGtidLogEvent.begin() + kEventHeaderSize, kMysqlGtidLogEvent.end() - kChecksumSize);
  for (int i = 17; i < 25; ++i) zero_gno[i] = 0;
  Bytes list_short = B().le(2, 4).le(0, 4).le(1, 4).le(5, 8).v;  // says two, holds one
  struct Case {
    std::string name;
    util::Status status;
    std::string error;
  };
  std::vector<Case> cases;
  {
    auto g = ParseMysqlGtid(zero_gno);
    cases.push_back({"MySQL GNO 0", g ? util::Status() : util::Fail(g.error()), "transaction number 0"});
  }
  {
    auto g = ParseMysqlGtid(Bytes(10, 1));
    cases.push_back({"MySQL truncated", g ? util::Status() : util::Fail(g.error()), "truncated GTID event"});
  }
  {
    auto g = ParseMariaGtid(Bytes(8, 1), 1);
    cases.push_back({"MariaDB truncated", g ? util::Status() : util::Fail(g.error()), "truncated GTID event"});
  }
  {
    auto l = ParseGtidList(list_short);
    cases.push_back({"list truncated", l ? util::Status() : util::Fail(l.error()), "truncated GTID_LIST event"});
  }
  {
    auto p = ParsePreviousGtids(Bytes(kTwoSourceSet.begin(), kTwoSourceSet.end() - 1));
    cases.push_back({"previous truncated", p ? util::Status() : util::Fail(p.error()), "PREVIOUS_GTIDS event: "});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.status);
    EXPECT_TRUE(c.status.error().Is(util::ErrorKind::kBadData));
    EXPECT_NE(c.status.error().message().find(c.error), std::string::npos) << c.status.error().message();
  }
  auto prev = ParsePreviousGtids(kTwoSourceSet);
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->ToString(), std::string(kUuidB) + ":1-3," + std::string(kUuidA) + ":1-5:11-18");
}

TEST(GtidPositionTest, ApplyMovesTheRightKind) {
  auto maria = GtidPosition::Parse("mariadb", "0-1-100");
  auto mysql = GtidPosition::Parse("mysql", std::string(kUuidA) + ":1-5");
  ASSERT_TRUE(maria && mysql);
  struct Case {
    std::string name;
    GtidPosition start;
    Gtid gtid;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"MariaDB, same domain", *maria, MariaGtid{0, 2, 101}, "0-2-101"},
      {"MariaDB, new domain", *maria, MariaGtid{1, 2, 7}, "0-1-100,1-2-7"},
      {"MariaDB, MySQL GTID", *maria, MysqlGtid{U(kUuidA), 6}, "0-1-100"},
      {"MySQL, next", *mysql, MysqlGtid{U(kUuidA), 6}, std::string(kUuidA) + ":1-6"},
      {"MySQL, anonymous", *mysql, std::monostate{}, std::string(kUuidA) + ":1-5"},
      {"unknown", GtidPosition(), MariaGtid{0, 1, 1}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GtidPosition p = c.start;
    p.Apply(c.gtid);
    EXPECT_EQ(p.ToString(), c.after);
    EXPECT_EQ(p.known(), c.start.known());
  }
  // One GTID, as a checkpoint keeps the transaction's.
  struct One {
    std::string flavor, text, back;  // back: "" for an error
  };
  const std::vector<One> ones = {
      {"mariadb", "0-1-443", "0-1-443"},
      {"mariadb", "", ""},
      {"mysql", "3E11FA47-71CA-11E1-9E33-C80AA9429562:23", "3e11fa47-71ca-11e1-9e33-c80aa9429562:23"},
      {"mysql", std::string(kUuidA) + ":0", ""},
      {"mysql", std::string(kUuidA), ""},
      {"mariadb", "0-1", ""},
  };
  for (const One& o : ones) {
    SCOPED_TRACE(o.flavor + " " + o.text);
    auto g = ParseGtid(o.flavor, o.text);
    if (o.back.empty() && !o.text.empty()) {
      ASSERT_FALSE(g);
      EXPECT_TRUE(g.error().Is(util::ErrorKind::kBadData));
      continue;
    }
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(ToString(*g), o.back);
  }
  auto bad = GtidPosition::Parse("postgres", "");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("unknown server kind \"postgres\""), std::string::npos);
  auto empty = GtidPosition::Parse("mariadb", "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->known());
  EXPECT_EQ(empty->flavor(), "mariadb");
}

}  // namespace
}  // namespace binlog
