// The binlog client against the real MariaDB server: SQL statements in,
// decoded row events out.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/binlog/test_util.h"

namespace binlog::testing {
namespace {

// Adds to ServerTest a recording handler and a factory for clients wired to it. The handler is a
// member of the fixture, so it outlives the clients and runners that a test body holds as locals.
class BinlogClientTest : public ServerTest {
 protected:
  // Returns null after recording a failure, because a fatal ASSERT cannot be used in a function
  // that returns a value. Callers therefore check the pointer with ASSERT_TRUE before they use it.
  std::unique_ptr<BinlogClient> NewClient(std::vector<std::string> patterns = {}) {
    BinlogSettings s = ClientSettings(srv_);
    s.include_table_regex = std::move(patterns);
    auto c = BinlogClient::Create(std::move(s));
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    (*c)->SetEventHandler(&handler_);
    return std::move(*c);
  }

  RecordingHandler handler_;
};

// One column of the table below: `type` goes into the CREATE, `literal` into the INSERT, and
// `want` names the exact C++ type the decoder has to produce, not just the number or text.
struct TypeCase {
  std::string type;      // column definition
  std::string literal;   // SQL value
  util::Value want;
};

// Puts every case into one row of one table, so a single insert event checks them all, and a value
// decoded with the wrong length also upsets the columns behind it.
TEST_F(BinlogClientTest, EveryColumnTypeRoundTrips) {
  // 200000 bytes do not fit a two-byte length (at most 65535). The alternating "axax..." makes a
  // shift by one byte visible, which a run of a single letter would hide.
  std::string large(200000, 'x');
  for (size_t i = 0; i < large.size(); i += 2) large[i] = 'a';
  // Mostly the ends of each range and the spots where decoding can slip. 8388609 is 0x800001: its
  // top bit of 24 is set, so the unsigned column must not extend the sign, while -1 in the signed
  // one must. An ENUM arrives as its 1-based index ('b' is 2), a SET as a bit mask (x is 1, z is
  // 4, together 5), and a BIT(64) with its top bit set as a negative int64_t. CHAR and VARCHAR
  // give std::string, the TEXT, BLOB and JSON columns util::Bytes, and NULL gives util::Absent.
  std::vector<TypeCase> cases = {
      {"TINYINT", "-128", int8_t{-128}},
      {"TINYINT", "127", int8_t{127}},
      {"TINYINT UNSIGNED", "255", uint8_t{255}},
      {"SMALLINT", "-32768", int16_t{-32768}},
      {"SMALLINT UNSIGNED", "65535", uint16_t{65535}},
      {"MEDIUMINT", "-8388608", int32_t{-8388608}},
      {"MEDIUMINT", "-1", int32_t{-1}},
      {"MEDIUMINT", "8388607", int32_t{8388607}},
      {"MEDIUMINT UNSIGNED", "8388609", uint32_t{8388609}},
      {"MEDIUMINT UNSIGNED", "16777215", uint32_t{16777215}},
      {"INT", "-2147483648", int32_t{INT32_MIN}},
      {"INT UNSIGNED", "4294967295", uint32_t{UINT32_MAX}},
      {"BIGINT", "-9223372036854775808", int64_t{INT64_MIN}},
      {"BIGINT UNSIGNED", "18446744073709551615", uint64_t{UINT64_MAX}},
      {"YEAR", "0", int64_t{0}},
      {"YEAR", "2155", int64_t{2155}},
      {"FLOAT", "1.5", 1.5f},
      {"DOUBLE", "-2.25e100", -2.25e100},
      {"DECIMAL(10,2)", "-1234.56", -1234.56},
      {"DECIMAL(30,10)", "12345678901234567890.0123456789", 12345678901234567890.0123456789},
      {"ENUM('a','b','c')", "'b'", int64_t{2}},
      {"SET('x','y','z')", "'x,z'", int64_t{5}},
      {"BIT(12)", "b'101010111100'", int64_t{0xABC}},
      {"BIT(64)", "b'1000000000000000000000000000000000000000000000000000000000000001'",
       static_cast<int64_t>(0x8000000000000001ULL)},
      {"CHAR(10)", "'h\xC3\xA9llo'", std::string("h\xC3\xA9llo")},
      {"CHAR(255)", "'wide'", std::string("wide")},
      {"VARCHAR(300)", "''", std::string("")},
      {"VARCHAR(20)", "'abc'", std::string("abc")},
      {"DATE", "'2024-02-29'", std::string("2024-02-29")},
      {"TIME", "'838:59:59'", std::string("838:59:59")},
      {"TIME(2)", "'-01:02:03.50'", std::string("-01:02:03.50")},
      {"DATETIME", "'1000-01-01 00:00:00'", std::string("1000-01-01 00:00:00")},
      {"DATETIME(6)", "'2024-02-29 13:45:56.123456'", std::string("2024-02-29 13:45:56.123456")},
      {"TIMESTAMP(3)", "'2024-02-29 13:45:56.789'", std::string("2024-02-29 13:45:56.789")},
      {"TINYTEXT", "''", util::Bytes{""}},
      {"TEXT", "'hello'", util::Bytes{"hello"}},
      {"BLOB", "x'00ff10'", util::Bytes{std::string("\x00\xff\x10", 3)}},
      {"MEDIUMBLOB", "'" + large + "'", util::Bytes{large}},
      {"LONGTEXT", "'long'", util::Bytes{"long"}},
      {"JSON", "'{\"a\": [1, 2]}'", util::Bytes{"{\"a\": [1, 2]}"}},
      {"INT", "NULL", util::Absent{}},
      {"VARCHAR(5)", "NULL", util::Absent{}},
  };
  std::string create = "CREATE TABLE " + T("types") + " (id INT PRIMARY KEY";
  std::string insert = "INSERT INTO " + T("types") + " VALUES (1";
  // Both statements grow in step, so case i is column c<i> in the table and value i + 1 in the
  // row, behind the id. The explicit NULL lets the cases with a NULL literal in.
  for (size_t i = 0; i < cases.size(); ++i) {
    create += ", c" + std::to_string(i) + " " + cases[i].type + " NULL";
    insert += ", " + cases[i].literal;
  }
  // Row images carry text in the column's character set.
  Exec(admin_.get(), create + ") DEFAULT CHARSET = utf8mb4");
  auto client = NewClient();
  ASSERT_TRUE(client);
  // The position is read before the INSERT is sent, so the row lies behind the starting point even
  // if the runner's thread connects later than the write.
  Runner run(*client, Now(*client));
  Exec(admin_.get(), insert + ")");
  ASSERT_TRUE(handler_.WaitFor([](const auto& ev) { return !ev.empty(); }));
  auto ev = handler_.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].table, T("types"));
  EXPECT_EQ(ev[0].action, "insert");
  ASSERT_EQ(ev[0].rows.size(), 1u);
  const util::Row& row = ev[0].rows[0];
  // Fatal, since the loop below indexes the row by the number of cases.
  ASSERT_EQ(row.size(), cases.size() + 1);
  EXPECT_EQ(ev[0].columns[0], "id");
  EXPECT_EQ(row[0], util::Value(int32_t{1}));
  for (size_t i = 0; i < cases.size(); ++i) {
    // Cut to 40 characters here and 80 below, so that a failure at the 200000-byte blob does not
    // flood the output.
    SCOPED_TRACE(cases[i].type + " = " + cases[i].literal.substr(0, 40));
    EXPECT_EQ(ev[0].columns[i + 1], "c" + std::to_string(i));
    EXPECT_EQ(row[i + 1], cases[i].want) << util::ToText(row[i + 1]).substr(0, 80);
  }
  EXPECT_TRUE(run.Stop());
}

// One statement gives one event here, with all its rows, and the events keep the order of the
// statements, also within a transaction.
TEST_F(BinlogClientTest, MultiRowInsertUpdateDeleteInOrder) {
  Exec(admin_.get(), "CREATE TABLE " + T("m") + " (id INT UNSIGNED PRIMARY KEY, name VARCHAR(20))");
  auto client = NewClient();
  ASSERT_TRUE(client);
  Runner run(*client, Now(*client));
  Exec(admin_.get(), "INSERT INTO " + T("m") + " VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  Exec(admin_.get(), "BEGIN");
  Exec(admin_.get(), "UPDATE " + T("m") + " SET name = CONCAT(name, '!') WHERE id <= 2");
  Exec(admin_.get(), "DELETE FROM " + T("m") + " WHERE id IN (1, 3)");
  Exec(admin_.get(), "COMMIT");
  ASSERT_TRUE(handler_.WaitFor([](const auto& ev) { return ev.size() >= 3; }));
  auto ev = handler_.events();
  ASSERT_EQ(ev.size(), 3u);
  using R = util::Row;
  EXPECT_EQ(ev[0].action, "insert");
  EXPECT_EQ(ev[0].rows, (std::vector<R>{{uint32_t{1}, std::string("a")},
                                        {uint32_t{2}, std::string("b")},
                                        {uint32_t{3}, std::string("c")}}));
  EXPECT_EQ(ev[1].action, "update");
  // An update lists two rows for each row changed, the image before and the image after: two
  // matching ids make four rows.
  EXPECT_EQ(ev[1].rows, (std::vector<R>{{uint32_t{1}, std::string("a")},
                                        {uint32_t{1}, std::string("a!")},
                                        {uint32_t{2}, std::string("b")},
                                        {uint32_t{2}, std::string("b!")}}));
  EXPECT_EQ(ev[2].action, "delete");
  // Row 1 is deleted as 'a!', not 'a': the image shows what the UPDATE earlier in the same
  // transaction left. Row 3 was outside that UPDATE and keeps 'c'.
  EXPECT_EQ(ev[2].rows, (std::vector<R>{{uint32_t{1}, std::string("a!")},
                                        {uint32_t{3}, std::string("c")}}));
  EXPECT_TRUE(run.Stop());
}

TEST_F(BinlogClientTest, FilterPassesOnlyMatchingTables) {
  for (const char* t : {"keep", "keep_more", "other"}) {
    Exec(admin_.get(), "CREATE TABLE " + T(t) + " (id INT)");
  }
  // Anchored on both ends: "keep_more" and "other" stay out.
  auto client = NewClient({"^" + db_->name() + "\\.keep$"});
  ASSERT_TRUE(client);
  Runner run(*client, Now(*client));
  // The table that passes is written last. Once its row has arrived the stream is past the other
  // two, so a count of one shows that they were dropped and are not merely late.
  Exec(admin_.get(), "INSERT INTO " + T("other") + " VALUES (1)");
  Exec(admin_.get(), "INSERT INTO " + T("keep_more") + " VALUES (2)");
  Exec(admin_.get(), "INSERT INTO " + T("keep") + " VALUES (3)");
  ASSERT_TRUE(handler_.WaitFor([](const auto& ev) { return !ev.empty(); }));
  auto ev = handler_.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].table, T("keep"));
  EXPECT_EQ(ev[0].rows[0][0], util::Value(int32_t{3}));
  EXPECT_TRUE(run.Stop());
}

// Rows of a table dropped before the client reads them: skipped when its
// layout cannot be known (the table was made before the stream's start and
// is gone from the server), and the stream goes on; read with the layout
// its CREATE in the stream gave otherwise.
TEST_F(BinlogClientTest, RowsOfADroppedTableAreSkipped) {
  struct Case {
    const char* name;
    bool created_in_stream;
    // Its length is also the number of events to wait for.
    std::vector<std::string> want;  // tables of the events received
  };
  const Case cases[] = {
      {"made before the start", false, {"after"}},
      {"made in the stream", true, {"gone", "after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A handler of its own for each round, so that events of the first case do not count in the
    // second. It replaces the fixture's, which NewClient has set.
    RecordingHandler handler;
    // The second round finds "after" left over from the first, hence the IF EXISTS.
    Exec(admin_.get(), "DROP TABLE IF EXISTS " + T("after") + ", " + T("gone"));
    Exec(admin_.get(), "CREATE TABLE " + T("after") + " (id INT)");
    if (!c.created_in_stream) Exec(admin_.get(), "CREATE TABLE " + T("gone") + " (id INT)");
    auto client = NewClient();
    ASSERT_TRUE(client);
    client->SetEventHandler(&handler);
    // Taken after the tables made in advance and before the CREATE below: this decides whether the
    // stream itself contains the CREATE of "gone".
    BinlogPosition from = Now(*client);
    // Written before the client starts, so that it reads them after the drop.
    if (c.created_in_stream) Exec(admin_.get(), "CREATE TABLE " + T("gone") + " (id INT)");
    Exec(admin_.get(), "INSERT INTO " + T("gone") + " VALUES (1)");
    Exec(admin_.get(), "DROP TABLE " + T("gone"));
    Exec(admin_.get(), "INSERT INTO " + T("after") + " VALUES (2)");
    Runner run(*client, from);
    ASSERT_TRUE(handler.WaitFor([&](const auto& ev) { return ev.size() >= c.want.size(); }));
    auto ev = handler.events();
    ASSERT_EQ(ev.size(), c.want.size());
    for (size_t i = 0; i < ev.size(); ++i) {
      EXPECT_EQ(ev[i].table, T(c.want[i]));
      // The last event is always the row 2 of "after"; an event before it can only be the row 1 of
      // "gone".
      EXPECT_EQ(ev[i].rows[0], (util::Row{int32_t(i == ev.size() - 1 ? 2 : 1)}));
    }
    EXPECT_TRUE(run.Stop());
  }
}

TEST_F(BinlogClientTest, HandlerErrorStopsTheStream) {
  Exec(admin_.get(), "CREATE TABLE " + T("h") + " (id INT)");
  auto client = NewClient();
  ASSERT_TRUE(client);
  // Set before the runner starts, so that the very first event is already refused.
  handler_.FailWith("pipeline refused");
  Runner run(*client, Now(*client));
  Exec(admin_.get(), "INSERT INTO " + T("h") + " VALUES (1)");
  // Join without a Stop: the run has to end by itself, through the handler's error.
  util::Status st = run.Join();
  ASSERT_FALSE(st);
  // Searched for as a part, which leaves the client free to add context around the handler's text.
  EXPECT_NE(st.error().message().find("pipeline refused"), std::string::npos);
}

// Nothing is written after the start, so Stop meets a stream that is waiting for data. Its result
// must be a success: a close asked for is no lost connection.
TEST_F(BinlogClientTest, CloseEndsABlockedRunWithoutError) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  Runner run(*client, Now(*client));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it block in fetch
  EXPECT_TRUE(run.Stop());
  // A run after Close returns at once.
  EXPECT_TRUE(client->RunFrom({}));
}

// Registered under its replica id, and acknowledging semi-sync transactions
// when the primary asks: a commit then counts as acknowledged, not timed out.
TEST_F(BinlogClientTest, RegistersAndAcknowledgesSemiSync) {
  Exec(admin_.get(), "CREATE TABLE " + T("s") + " (id INT)");
  // In milliseconds: a commit that gets no acknowledgement is held for 10 s before the primary
  // gives up on it.
  Exec(admin_.get(), "SET GLOBAL rpl_semi_sync_master_timeout = 10000");
  Exec(admin_.get(), "SET GLOBAL rpl_semi_sync_master_enabled = ON");
  // Switches semi-sync off on every way out, also when an ASSERT returns early; otherwise the
  // setting would stay on for the tests that follow. Declared before the client and the runner, it
  // is destroyed after them.
  struct Restore {
    st_mysql* c;
    ~Restore() { (void)Query(c, "SET GLOBAL rpl_semi_sync_master_enabled = OFF"); }
  } restore{admin_.get()};
  BinlogSettings s = ClientSettings(srv_);
  // Copied now, because `s` is moved into Create and the id is needed for the look-up among the
  // replicas at the end.
  uint32_t id = s.server_id;
  auto c = BinlogClient::Create(std::move(s));
  ASSERT_TRUE(c) << c.error().message();
  (*c)->SetEventHandler(&handler_);
  // The number of commits the primary counts as acknowledged, or -1 when the query gives no row.
  auto yes_tx = [&] {
    auto r = Query(admin_.get(), "SHOW GLOBAL STATUS LIKE 'Rpl_semi_sync_master_yes_tx'");
    return r && !r->empty() ? std::stoll((*r)[0][1].value_or("0")) : -1;
  };
  // The counter belongs to the whole server and is not reset here, so the test compares the
  // difference.
  long long before = yes_tx();
  Runner run(**c, Now(**c));
  // Wait until the primary counts us as a semi-sync replica.
  for (int i = 0; i < 100; ++i) {
    auto r = Query(admin_.get(), "SHOW GLOBAL STATUS LIKE 'Rpl_semi_sync_master_clients'");
    if (r && !r->empty() && (*r)[0][1] == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // With semi-sync in force this returns only after the acknowledgement or the time-out, so the
  // counter read below already includes the commit.
  Exec(admin_.get(), "INSERT INTO " + T("s") + " VALUES (1)");
  ASSERT_TRUE(handler_.WaitFor([](const auto& ev) { return !ev.empty(); }));
  EXPECT_EQ(yes_tx(), before + 1);
  auto hosts = Query(admin_.get(), "SHOW SLAVE HOSTS");
  ASSERT_TRUE(hosts);
  bool found = false;
  // The first column of SHOW SLAVE HOSTS is the server id a replica registered with. Other
  // replicas may be listed too, so one match is enough.
  for (const TextRow& h : *hosts) found |= h[0] == std::to_string(id);
  EXPECT_TRUE(found);
  EXPECT_TRUE(run.Stop());
}

// A protocol packet carries less than 16 MiB, so a larger event arrives in several pieces the
// client must join. Small events between the large ones show that it finds the next event's start
// again.
TEST_F(BinlogClientTest, EventLargerThanOneProtocolPacket) {
  auto old = Query(admin_.get(), "SELECT @@global.max_allowed_packet");
  ASSERT_TRUE(old);
  // 64 MiB leaves room for the UPDATE below, whose event carries the old and the new image, about
  // 40 MiB together.
  Exec(admin_.get(), "SET GLOBAL max_allowed_packet = 67108864");
  // Puts the former limit back on every way out, also after a failed ASSERT.
  struct Restore {
    st_mysql* c;
    std::string v;
    ~Restore() { (void)Query(c, "SET GLOBAL max_allowed_packet = " + v); }
  } restore{admin_.get(), *(*old)[0][0]};
  auto writer = mysql::Link::Open(AdminOptions(srv_));  // picks up the new limit
  ASSERT_TRUE(writer) << writer.error().message();
  Exec(admin_.get(), "CREATE TABLE " + T("big") + " (id INT, b LONGBLOB)");
  // Only this table: the events of tests running beside it on the server
  // would otherwise fall between these.
  auto client = NewClient({"^" + db_->name() + "\\.big$"});
  ASSERT_TRUE(client);
  Runner run(*client, Now(*client));
  const size_t kSize = 20u << 20;  // one row event above 16 MiB
  // REPEAT is evaluated on the server, so the statement stays short while the row image holds the
  // full 20 MiB. A result above max_allowed_packet would become NULL, which is why this goes
  // through `writer`: a session open before the change keeps the old limit.
  Exec(writer->get(), "INSERT INTO " + T("big") + " VALUES (1, REPEAT('z', " + std::to_string(kSize) + "))");
  Exec(admin_.get(), "INSERT INTO " + T("big") + " VALUES (2, 'small')");
  // The packet buffer the first event grew is given back between events;
  // an update with two such images and the events after it still arrive
  // whole.
  Exec(writer->get(), "UPDATE " + T("big") + " SET b = REPEAT('y', " + std::to_string(kSize) + ") WHERE id = 1");
  Exec(admin_.get(), "INSERT INTO " + T("big") + " VALUES (3, 'after')");
  ASSERT_TRUE(handler_.WaitFor([](const auto& ev) { return ev.size() >= 4; }));
  auto ev = handler_.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].rows[0][1], util::Value(util::Bytes{std::string(kSize, 'z')}));
  EXPECT_EQ(ev[1].rows[0][1], util::Value(util::Bytes{"small"}));
  // Fatal, because both images are indexed below: rows[0] is the old value, rows[1] the new one.
  ASSERT_EQ(ev[2].rows.size(), 2u);
  EXPECT_EQ(ev[2].action, "update");
  EXPECT_TRUE(ev[2].rows[0][1] == util::Value(util::Bytes{std::string(kSize, 'z')}));
  EXPECT_TRUE(ev[2].rows[1][1] == util::Value(util::Bytes{std::string(kSize, 'y')}));
  EXPECT_EQ(ev[3].rows[0][1], util::Value(util::Bytes{"after"}));
  EXPECT_TRUE(run.Stop());
}

TEST_F(BinlogClientTest, ColumnsRefreshAfterDdl) {
  Exec(admin_.get(), "CREATE TABLE " + T("d") + " (id INT)");
  auto client = NewClient();
  ASSERT_TRUE(client);
  Runner run(*client, Now(*client));
  Exec(admin_.get(), "INSERT INTO " + T("d") + " VALUES (1)");
  // Read before the ALTER here; rows that wait behind an ALTER are covered
  // in schema_itest.cpp.
  ASSERT_TRUE(handler_.WaitFor([](const auto& ev) { return !ev.empty(); }));
  // Changes the number of columns and the type of an existing one, so a stale layout would show in
  // either: the names would lack "name", or id would still decode as int32_t.
  Exec(admin_.get(), "ALTER TABLE " + T("d") + " ADD COLUMN name VARCHAR(10), MODIFY id INT UNSIGNED");
  Exec(admin_.get(), "INSERT INTO " + T("d") + " VALUES (2, 'x')");
  ASSERT_TRUE(handler_.WaitFor([](const auto& ev) { return ev.size() >= 2; }));
  auto ev = handler_.events();
  // The event read before the ALTER keeps the columns it was delivered with.
  EXPECT_EQ(ev[0].columns, (std::vector<std::string>{"id"}));
  EXPECT_EQ(ev[0].rows[0], (util::Row{int32_t{1}}));
  EXPECT_EQ(ev[1].columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(ev[1].rows[0], (util::Row{uint32_t{2}, std::string("x")}));
  EXPECT_TRUE(run.Stop());
}

// With heartbeats asked for well within the read time-out, an idle link
// outlives the time-out and is not taken for lost.
TEST_F(BinlogClientTest, HeartbeatsKeepAnIdleLinkAlive) {
  Exec(admin_.get(), "CREATE TABLE " + T("hb") + " (id INT)");
  testenv::TempDir dir;
  std::string log_path = dir.path() + "/binlog.log";
  // Declared before the client, which holds a pointer to it, so that it is destroyed after the
  // client.
  util::Logger log;
  log.SetOutputFd(open(log_path.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600));
  BinlogSettings s = ClientSettings(srv_);
  // Three heartbeats fit into the 1 s read time-out. The 2.5 s of idling below would exceed it
  // twice over without them.
  s.heartbeat_period = std::chrono::milliseconds(300);
  s.read_timeout = std::chrono::seconds(1);
  s.log = &log;
  auto c = BinlogClient::Create(std::move(s));
  ASSERT_TRUE(c) << c.error().message();
  (*c)->SetEventHandler(&handler_);
  Runner run(**c, Now(**c));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // idle past the time-out
  Exec(admin_.get(), "INSERT INTO " + T("hb") + " VALUES (1)");
  ASSERT_TRUE(handler_.WaitFor([](const auto& ev) { return !ev.empty(); }));
  EXPECT_TRUE(run.Stop());
  std::ifstream in(log_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The row's arrival alone proves little, since a client that had lost the link and reconnected
  // could deliver it too. The log tells the two apart.
  EXPECT_EQ(text.find("lost"), std::string::npos) << text;
}

TEST_F(BinlogClientTest, MasterPosition) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  BinlogPosition before = Now(*client);
  EXPECT_FALSE(before.file.empty());
  Exec(admin_.get(), "CREATE TABLE " + T("p") + " (id INT)");
  BinlogPosition after = Now(*client);
  // The CREATE is itself written to the binlog. The offset grows within a file, but may be smaller
  // after a rotation, in which case the file's name is the later one.
  EXPECT_TRUE(after.file > before.file || after.offset > before.offset);
}

// "localhost" names the configured port over TCP, not the library's default
// local socket: the look-up and the replication connection both get there.
TEST_F(BinlogClientTest, LocalhostConnectsOverTcp) {
  Exec(admin_.get(), "CREATE TABLE " + T("l") + " (id INT)");
  BinlogSettings s = ClientSettings(srv_);
  // Only the host's spelling differs from the other tests; the port stays that of the test server.
  s.addr = "localhost:" + std::to_string(srv_.port);
  auto c = BinlogClient::Create(std::move(s));
  ASSERT_TRUE(c) << c.error().message();
  (*c)->SetEventHandler(&handler_);
  Runner run(**c, Now(**c));
  Exec(admin_.get(), "INSERT INTO " + T("l") + " VALUES (7)");
  ASSERT_TRUE(handler_.WaitFor([](const auto& ev) { return !ev.empty(); }));
  EXPECT_EQ(handler_.events()[0].rows, (std::vector<util::Row>{{int32_t{7}}}));
  EXPECT_TRUE(run.Stop());
}

TEST_F(BinlogClientTest, CreateRefusesBadSettings) {
  BinlogSettings bad_addr = ClientSettings(srv_);
  // A host without a port.
  bad_addr.addr = "127.0.0.1";
  auto a = BinlogClient::Create(bad_addr);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message().find("not host:port"), std::string::npos);

  BinlogSettings bad_re = ClientSettings(srv_);
  // The group is never closed, so the expression does not compile. The error must quote the
  // pattern, which tells the operator which entry of the list to mend.
  bad_re.include_table_regex = {"forum\\.(member"};
  auto r = BinlogClient::Create(bad_re);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("forum\\.(member"), std::string::npos);
}

// Create asks the server for its format and refuses at once, before any stream is started.
TEST_F(BinlogClientTest, StatementFormatIsRefusedAtCreate) {
  Exec(admin_.get(), "SET GLOBAL binlog_format = 'STATEMENT'");
  auto c = BinlogClient::Create(ClientSettings(srv_));
  // Set back before the ASSERT: a failure there returns from the test and would leave the server
  // in STATEMENT format for the others.
  Exec(admin_.get(), "SET GLOBAL binlog_format = 'ROW'");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "binlog_format must be ROW, server has STATEMENT");
}

}  // namespace
}  // namespace binlog::testing
