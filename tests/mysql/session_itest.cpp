// The forum database session against a real server: value typing, raw
// queries into a map, binding, connection failures, the pool bound and
// recovery from a killed connection.
#include "lib/mysql/session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tests/mysql/scratch_db.h"
#include "tests/support/test_env.h"

namespace {

using util::Absent;
using util::Bytes;
using util::Value;

using DbSession = scratch::DbTest;

// One row with a column per type checks both typings. Most integer columns sit at the end of their
// range, so reading one with the wrong width or sign changes the value instead of passing by luck.
TEST_F(DbSession, ValueTypingFollowsColumnMetadata) {
  ASSERT_NO_FATAL_FAILURE(Open(R"sql(
    CREATE TABLE t (
      ti TINYINT NOT NULL, tiu TINYINT UNSIGNED NOT NULL, tin TINYINT NULL,
      si SMALLINT NOT NULL, siu SMALLINT UNSIGNED NOT NULL, siun SMALLINT UNSIGNED NULL,
      yr YEAR NOT NULL, yrn YEAR NULL,
      mi MEDIUMINT NOT NULL, miu MEDIUMINT UNSIGNED NOT NULL, min_ MEDIUMINT NULL,
      i INT NOT NULL, iu INT UNSIGNED NOT NULL, iun INT UNSIGNED NULL,
      bi BIGINT NOT NULL, biu BIGINT UNSIGNED NOT NULL, bin BIGINT NULL,
      c CHAR(4) NOT NULL, vc VARCHAR(200) NOT NULL, tx MEDIUMTEXT NOT NULL, vcn VARCHAR(5) NULL,
      bl BLOB NOT NULL, vb VARBINARY(8) NOT NULL,
      f FLOAT NOT NULL, d DOUBLE NOT NULL, fn FLOAT NULL,
      de DECIMAL(10,3) NOT NULL, dt DATE NOT NULL, dtm DATETIME NOT NULL, tm TIME NOT NULL,
      nul INT NULL, nulv VARCHAR(3) NULL);
    INSERT INTO t VALUES (
      -128, 255, -5,
      -32768, 65535, 7,
      2024, 1999,
      -8388608, 16777215, 9,
      -2147483648, 4294967295, 4294967295,
      -9223372036854775808, 18446744073709551615, -13,
      'ab', 'héllo', REPEAT('x', 5000), 'v',
      X'00FF27', X'BF27',
      1.5, 2.25, -0.5,
      12.345, '2021-03-09', '2021-03-09 10:11:12', '10:11:12',
      NULL, NULL);
  )sql"));
  mysql::Session& s = session();
  // QueryMap keys its values by column name, so this half of the test looks each one up by name.
  // The second half, further down, pairs the same cases by position.
  auto row = s.QueryMap("SELECT * FROM t");
  ASSERT_TRUE(row) << row.error().message();

  // `stored`: as a row image of the binary log holds the row (Typing::kStored).
  struct Case {
    const char* column;
    Value want;
    Value stored;
  };
  // Entries must stay in the column order of the table, because the stored pass matches them by
  // index. Through QueryMap a NOT NULL integer keeps its own width while a nullable one widens to
  // int64_t; the stored typing keeps the width. So `tin`, a nullable TINYINT holding -5, is
  // int64_t{-5} in the first form and int8_t{-5} in the second. MEDIUMTEXT turns from string to
  // Bytes, and DECIMAL from the text "12.345" to a double.
  const Case cases[] = {
      {"ti", int8_t{-128}, int8_t{-128}},
      {"tiu", uint8_t{255}, uint8_t{255}},
      {"tin", int64_t{-5}, int8_t{-5}},
      {"si", int16_t{-32768}, int16_t{-32768}},
      {"siu", uint16_t{65535}, uint16_t{65535}},
      {"siun", int64_t{7}, uint16_t{7}},
      {"yr", uint16_t{2024}, int64_t{2024}},  // the server flags YEAR as UNSIGNED
      {"yrn", int64_t{1999}, int64_t{1999}},
      {"mi", int32_t{-8388608}, int32_t{-8388608}},
      {"miu", uint32_t{16777215}, uint32_t{16777215}},
      {"min_", int64_t{9}, int32_t{9}},
      {"i", int32_t{-2147483647 - 1}, int32_t{-2147483647 - 1}},
      {"iu", uint32_t{4294967295u}, uint32_t{4294967295u}},
      {"iun", int64_t{4294967295}, uint32_t{4294967295u}},
      {"bi", int64_t{INT64_MIN}, int64_t{INT64_MIN}},
      {"biu", uint64_t{UINT64_MAX}, uint64_t{UINT64_MAX}},
      {"bin", int64_t{-13}, int64_t{-13}},
      {"c", std::string("ab"), std::string("ab")},
      {"vc", std::string("h\xc3\xa9llo"), std::string("h\xc3\xa9llo")},
      {"tx", std::string(5000, 'x'), Bytes{std::string(5000, 'x')}},
      {"vcn", std::string("v"), std::string("v")},
      {"bl", Bytes{std::string("\x00\xff\x27", 3)}, Bytes{std::string("\x00\xff\x27", 3)}},
      {"vb", Bytes{std::string("\xbf\x27")}, Bytes{std::string("\xbf\x27")}},
      {"f", 1.5f, 1.5f},
      {"d", 2.25, 2.25},
      {"fn", -0.5f, -0.5f},
      {"de", std::string("12.345"), 12.345},
      {"dt", std::string("2021-03-09"), std::string("2021-03-09")},
      {"dtm", std::string("2021-03-09 10:11:12"), std::string("2021-03-09 10:11:12")},
      {"tm", std::string("10:11:12"), std::string("10:11:12")},
      {"nul", Absent{}, Absent{}},
      {"nulv", Absent{}, Absent{}},
  };
  // Fails when a column is added to the table without a case, which the loop over the cases alone
  // would not notice.
  EXPECT_EQ(row->size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const Value* got = row->Find(c.column);
    ASSERT_NE(got, nullptr);
    // The alternative is checked apart from the value because the texts of int8_t{-5} and
    // int64_t{-5} can look alike; a wrong type then shows up as an index mismatch.
    EXPECT_EQ(got->index(), c.want.index()) << util::ToText(*got);
    EXPECT_EQ(*got, c.want) << util::ToText(*got);
  }

  // The same row typed as the binary log types it.
  class Stored final : public mysql::RowSink {
   public:
    // This override is what selects the other typing; the SQL and the row are the same as in the
    // QueryMap pass.
    mysql::Typing typing() const override { return mysql::Typing::kStored; }
    util::Status Start(std::span<const mysql::Column> columns) override {
      for (const mysql::Column& c : columns) names.emplace_back(c.name);
      return {};
    }
    util::Result<bool> Row(std::span<const mysql::Cell> cells) override {
      // Each cell is turned into a Value here, inside the callback, so the checks after the query
      // work on the sink's own data.
      for (const mysql::Cell& c : cells) values.push_back(mysql::ToValue(c));
      return false;
    }
    std::vector<std::string> names;
    std::vector<Value> values;
  } stored;
  ASSERT_TRUE(s.Query("SELECT * FROM t", {}, stored));
  // Guards the indexing below: with fewer values than cases the loop would read past the end of
  // the vectors.
  ASSERT_EQ(stored.values.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string("stored ") + cases[i].column);
    EXPECT_EQ(stored.names[i], cases[i].column);
    EXPECT_EQ(stored.values[i].index(), cases[i].stored.index()) << util::ToText(stored.values[i]);
    EXPECT_EQ(stored.values[i], cases[i].stored) << util::ToText(stored.values[i]);
  }
}

TEST_F(DbSession, QueryMapTakesFirstRowByAliasAndNoRowIsEmpty) {
  ASSERT_NO_FATAL_FAILURE(Open(
      "CREATE TABLE m (uid INT UNSIGNED NOT NULL PRIMARY KEY, name VARCHAR(10) NOT NULL);"
      "INSERT INTO m VALUES (1, 'one'), (2, 'two'), (3, 'three');"));
  mysql::Session& s = session();

  // Rows 2 and 3 both match `uid >= 2`; the ORDER BY makes row 2 the first, so "two" is the only
  // right answer.
  auto row = s.QueryMap("SELECT uid, name AS username FROM m WHERE uid >= ? ORDER BY uid", {2});
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_EQ(row->size(), 2u);
  EXPECT_EQ(*row->Find("uid"), Value(uint32_t{2}));
  EXPECT_EQ(*row->Find("username"), Value(std::string("two")));
  // The map is keyed by the alias alone; the column's own name must not find anything.
  EXPECT_EQ(row->Find("name"), nullptr);

  // A query that matches nothing is a success with an empty map, which callers must tell apart
  // from a failed query.
  auto none = s.QueryMap("SELECT uid FROM m WHERE uid = ?", {99});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  auto bad = s.QueryMap("SELECT nosuchcolumn FROM m");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("nosuchcolumn"), std::string::npos) << bad.error().message();

  // Two placeholders with one argument must come back as an error, not run with the second one
  // left unset.
  auto miscounted = s.QueryMap("SELECT uid FROM m WHERE uid = ? AND name = ?", {1});
  EXPECT_FALSE(miscounted);
}

// Values of several MiB come through whole, from a one-row result (whose
// stored copy is freed before the row is handed on) and from a result of
// several rows, and the same cached statements keep working afterwards,
// also for small values on the connection whose packet buffer they grew.
TEST_F(DbSession, LongValuesRoundTripAndTheStatementRunsAgain) {
  ASSERT_NO_FATAL_FAILURE(Open(
      "CREATE TABLE big (id INT NOT NULL PRIMARY KEY, body LONGTEXT NOT NULL);"
      "INSERT INTO big VALUES (1, CONCAT('one ', REPEAT('a', 3000000))),"
      " (2, CONCAT('two ', REPEAT('b', 3000000))), (3, 'three');"));
  mysql::Session& s = session();
  const std::string one = "one " + std::string(3000000, 'a');
  const std::string two = "two " + std::string(3000000, 'b');
  struct Case {
    const char* name;
    int from, to;
    std::vector<std::string> want;
  };
  // The order matters: short and empty results follow long ones, within a result and between
  // queries, so leftovers of a 3000004-byte value in a reused buffer or statement would show up in
  // the cases after it.
  const Case cases[] = {
      {"one long row", 1, 1, {one}},
      {"two long rows and a short one", 1, 3, {one, two, "three"}},
      {"one short row", 3, 3, {"three"}},
      {"no row", 4, 9, {}},
  };
  // The second round sends the same SQL text again, after the statement has already served long,
  // short and empty results.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      auto rows = s.QueryRows("SELECT body FROM big WHERE id BETWEEN ? AND ? ORDER BY id", {c.from, c.to});
      ASSERT_TRUE(rows) << rows.error().message();
      ASSERT_EQ(rows->rows.size(), c.want.size());
      for (size_t i = 0; i < c.want.size(); ++i) {
        const auto* text = std::get_if<std::string>(&rows->rows[i][0]);
        ASSERT_NE(text, nullptr);
        // Compared inside EXPECT_TRUE so that a failure prints the row's size and first eight
        // bytes rather than two values of 3 MB each.
        EXPECT_TRUE(*text == c.want[i]) << "row " << i << ": " << text->size() << " bytes, "
                                        << text->substr(0, 8);
      }
    }
  }
  // A long parameter goes out through the same buffer.
  auto echoed = s.QueryRows("SELECT LENGTH(?)", {std::string(2500000, 'p')});
  ASSERT_TRUE(echoed) << echoed.error().message();
  ASSERT_EQ(echoed->rows.size(), 1u);
  // LENGTH counts bytes, so the server itself confirms that all 2500000 arrived.
  EXPECT_EQ(echoed->rows[0][0], Value(int64_t{2500000}));
}

TEST_F(DbSession, HostileValuesAreBoundNotInterpolated) {
  // Names as hex literals, so that the set-up does not depend on binding.
  ASSERT_NO_FATAL_FAILURE(Open(
      "CREATE TABLE h (id INT NOT NULL PRIMARY KEY, name VARBINARY(64) NOT NULL);"
      "INSERT INTO h VALUES (1, X'612762'), (2, X'615C62'), (3, X'610062'),"
      " (4, X'BF27204F5220313D31202D2D20'), (5, X'78'), (6, X'BF5C'), (7, X'5C27');",
      [this] {
        // Under gbk, escaping byte by byte would turn 0xbf 0x27 into 0xbf 0x5c 0x27. The first two
        // bytes then read as one character, and the quote is left free to end the literal. Bound
        // values never pass through that step.
        mysql::Options o = db().Options();
        o.charset = "gbk";  // the multi-byte set in which 0xbf27 once slipped past escaping
        return o;
      }()));
  mysql::Session& s = session();

  struct Case {
    const char* label;
    std::string name;
    Value want;  // the id, or absent when no row matches
  };
  // Each name that is present must find exactly its own id. The injection case has row 5, 'x', as
  // its bait: spliced into the SQL, the condition would be true for every row, whereas bound as
  // one value it equals no name. The NUL case gives its length explicitly, since a plain C string
  // would end after "a".
  const Case cases[] = {
      {"quote", "a'b", int32_t{1}},
      {"backslash", "a\\b", int32_t{2}},
      {"nul", std::string("a\0b", 3), int32_t{3}},
      {"0xbf27", "\xbf' OR 1=1 -- ", int32_t{4}},
      {"0xbf5c", "\xbf\\", int32_t{6}},
      {"backslash quote", "\\'", int32_t{7}},
      {"injection", "x' OR '1'='1", Absent{}},
      {"truncated quote", "a'", Absent{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every name goes in once as text and once as Bytes; against the VARBINARY column both must
    // match the same row.
    for (const mysql::Param& p : {mysql::Param(c.name), mysql::Param(Bytes{c.name})}) {
      auto row = s.QueryMap("SELECT id FROM h WHERE name = ?", {p});
      ASSERT_TRUE(row) << row.error().message();
      const Value* id = row->Find("id");
      if (util::IsAbsent(c.want)) {
        EXPECT_TRUE(row->empty());
      } else {
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(*id, c.want);
      }
    }
  }
}

TEST_F(DbSession, ListParameterExpandsToBoundInList) {
  ASSERT_NO_FATAL_FAILURE(Open(
      "CREATE TABLE p (tid INT UNSIGNED NOT NULL PRIMARY KEY, first TINYINT NOT NULL);"
      "INSERT INTO p VALUES (1, 1), (2, 1), (3, 0), (4, 1), (5, 1);"));
  mysql::Session& s = session();
  // 99 is not in the table, so a list may hold values that match nothing without disturbing the
  // others.
  const std::vector<uint64_t> tids = {1, 3, 4, 99};

  struct Case {
    const char* label;
    std::string sql;
    std::vector<mysql::Param> args;
    std::vector<uint32_t> want;
  };
  // A list takes one `?` in the SQL but binds several values, so the arguments after it shift. In
  // the first case the four tids come before the 1 for `first`; tid 3 has first = 0 and drops out,
  // leaving 1 and 4. An empty list must give no rows, although `IN ()` is not valid MySQL. A `?`
  // inside quotes takes no argument, and one list may mix an integer with a string.
  const std::vector<Case> cases = {
      {"list then value",
       "SELECT tid FROM p WHERE tid in ? AND first=? ORDER BY tid",
       {mysql::Param::List(std::span<const uint64_t>(tids)), 1},
       {1, 4}},
      {"value then list",
       "SELECT tid FROM p WHERE first=? AND tid IN ? ORDER BY tid",
       {0, mysql::Param::List(std::span<const uint64_t>(tids))},
       {3}},
      {"empty list", "SELECT tid FROM p WHERE tid in ?", {mysql::Param::List({})}, {}},
      {"question mark in a literal",
       "SELECT tid FROM p WHERE tid in ? AND '?' = '?' ORDER BY tid",
       {mysql::Param::List({Value(uint32_t{5}), Value(std::string("2"))})},
       {2, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto rows = s.QueryRows(c.sql, c.args);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<uint32_t> got;
    // std::get throws unless the value is exactly uint32_t, which is how an INT UNSIGNED NOT NULL
    // column is typed.
    for (const util::Row& r : rows->rows) got.push_back(std::get<uint32_t>(r.at(0)));
    EXPECT_EQ(got, c.want);
  }
}

// A TCP port on loopback with nothing listening.
uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The address was zero-initialised, so the port is 0 and the kernel picks a free one.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Reads back the port the kernel chose; `a` still holds 0 until this call.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket was bound but never put into listening, and closing it gives the port up, so a
  // connect to it is refused.
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(DbSession, ConnectFailuresSayWhatWentWrong) {
  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(mysql::Options&);
    const char* want;
    util::ErrorKind kind;
  };
  const Case cases[] = {
      {"bad password", [](mysql::Options& o) { o.password += "-wrong"; }, "credentials refused",
       util::ErrorKind::kRefused},
      {"unknown database", [](mysql::Options& o) { o.database = "fs_no_such_database"; },
       "unknown database", util::ErrorKind::kRefused},
      {"closed port", [](mysql::Options& o) { o.port = ClosedPort(); }, "server unreachable",
       util::ErrorKind::kLinkLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh options for each case, so that one case's wrong password or port does not carry over
    // into the next.
    mysql::Options o = db().Options();
    c.change(o);
    // Open has to report the failure itself; no query is run to provoke it.
    auto s = mysql::Session::Open(o);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
    EXPECT_EQ(s.error().kind(), c.kind);
  }
}

TEST_F(DbSession, PoolNeverHoldsMoreThanMaxOpenConnections) {
  // The administrative connection is not part of the pool, so its id is passed to the query and
  // left out of the count.
  const std::string admin_id = scratch::Scalar(db().admin(), "SELECT CONNECTION_ID()");
  ASSERT_NO_FATAL_FAILURE(Open("", db().Options(2)));
  mysql::Session& s = session();

  // Each query counts, on the server, the connections in this test's
  // database other than the administrative one, while holding its own for a
  // moment so that the threads contend.
  const std::string sql =
      "SELECT SLEEP(0.005) AS s, (SELECT COUNT(*) FROM information_schema.PROCESSLIST "
      "WHERE DB = DATABASE() AND ID <> ?) AS n";
  std::atomic<int64_t> most{0};
  std::atomic<int> failures{0};
  {
    // The vector lives in its own block because std::jthread joins on destruction: at the closing
    // brace all 80 queries are done, and the counters read below are final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < 10; ++k) {
          auto row = s.QueryMap(sql, {int64_t{std::stoll(admin_id)}});
          if (!row || row->Find("n") == nullptr) {
            // Workers only count failures; the test thread checks the total once they have joined.
            ++failures;
            continue;
          }
          const int64_t n = util::IntegerAsInt64(*row->Find("n"));
          int64_t prev = most.load();
          // Raises the shared maximum without a lock. A failed exchange reloads `prev`, so a
          // thread holding n = 1 stops as soon as another has stored 2, and the maximum never goes
          // down.
          while (n > prev && !most.compare_exchange_weak(prev, n)) {
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Every query runs on a pool connection and so sees at least itself; a 0 would mean that the
  // filter matched nothing and the upper bound below proved nothing.
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), 2);
  // The bound is checked twice: above by what the server saw, here by the session's own peak.
  EXPECT_LE(s.Stats().peak_open, 2);
}

TEST_F(DbSession, QueryAfterServerKilledIdleConnectionSucceeds) {
  // With a pool of one, the second query cannot pick another idle connection and has to deal with
  // the killed one.
  ASSERT_NO_FATAL_FAILURE(Open("", db().Options(1)));
  mysql::Session& s = session();
  auto first = s.QueryMap("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(first) << first.error().message();
  const int64_t id = util::IntegerAsInt64(*first->Find("id"));

  ASSERT_TRUE(scratch::Exec(db().admin(), "KILL " + std::to_string(id)));
  // KILL returns before the thread is gone; wait (bounded) until it is.
  for (int i = 0; i < 200; ++i) {
    if (scratch::Scalar(db().admin(), "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                                        std::to_string(id)) == "0") {
      break;
    }
    // At most 200 waits of 10 ms, about two seconds in all. Running out is not a failure by
    // itself; the checks below decide.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto second = s.QueryMap("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(second) << second.error().message();
  // A new connection id proves that the session reconnected, and did so without the caller seeing
  // an error.
  EXPECT_NE(util::IntegerAsInt64(*second->Find("id")), id);
  // The dead connection must have left the count; were it still included, this would be 2.
  EXPECT_EQ(s.Stats().open, 1);
}

TEST_F(DbSession, ConnectionIsNotReusedPastItsLifetime) {
  mysql::Options o = db().Options(1);
  // One millisecond of lifetime against the 5 ms sleep below, so the first connection has surely
  // expired when the second query asks for one.
  o.max_lifetime = std::chrono::milliseconds(1);
  ASSERT_NO_FATAL_FAILURE(Open("", o));
  mysql::Session& s = session();
  auto first = s.QueryMap("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(first) << first.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = s.QueryMap("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*first->Find("id"), *second->Find("id"));
  // The expired connection is replaced, not kept beside the new one. Zero is accepted as well,
  // since the second one may also have outlived its millisecond by now.
  EXPECT_LE(s.Stats().open, 1);
}

}  // namespace
