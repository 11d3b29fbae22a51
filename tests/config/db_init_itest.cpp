/*
 * Checks how a configuration turns into the options of a database session, and what opening such a
 * session gives. The first test needs no server: it passes a Config through ReplicateSettingsFrom
 * and DbOptions and compares the numbers. The second opens real sessions with initDb on the test
 * MySQL server, first with working settings and then with one setting spoiled per case.
 */
#include <functional>
#include <gtest/gtest.h>

#include "node/config/db_init.h"
#include "tests/support/test_env.h"

namespace {

config::SessionSettings ConfigFor(const testenv::MysqlServer& s) {
  config::SessionSettings c;
  c.server.host = s.host;
  c.server.port = s.port;
  c.server.user = s.user;
  c.server.password = s.password;
  c.server.charset = "utf8mb4";
  // The system schema is there on every MySQL server, so no fixture has to be loaded first.
  c.database = "mysql";
  c.pool_size = 4;
  return c;
}

TEST(DbInitTest, OptionsFollowTheConfiguration) {
  config::Config c;
  c.Mysql.Host = "db.example";
  c.Mysql.Port = 3307;
  c.Mysql.User = "u";
  c.Mysql.Password = "p";
  c.Mysql.Charset = "gbk";
  c.Forum.Database = "forum";
  c.Forum.TablePrefix = "pw_";
  c.Forum.Type = "phpwind";
  c.Mysql.ServerId = 7;
  auto s = config::ReplicateSettingsFrom(c, 4);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto o = config::DbOptions(s->db);
  EXPECT_EQ(o.host, "db.example");
  EXPECT_EQ(o.port, 3307);
  EXPECT_EQ(o.database, "forum");
  EXPECT_EQ(o.charset, "gbk");
  EXPECT_EQ(o.max_open, 4);
  EXPECT_EQ(o.max_idle, 4);
  EXPECT_EQ(o.max_lifetime, std::chrono::seconds(10));
  // Connections: one per CPU; as many as records in flight (up to 64) where
  // more; exactly what the operator set.
  struct Pool {
    int64_t in_flight, db_connections;
    int want;
  };
  // With 4 CPUs, 2 in flight still gives 4 and 256 is cut to 64; an explicit 2 or 100 holds even
  // below the CPU count or above 64.
  for (const Pool& p : {Pool{1, 0, 4}, Pool{2, 0, 4}, Pool{16, 0, 16}, Pool{256, 0, 64}, Pool{16, 2, 2},
                        Pool{1, 100, 100}}) {
    SCOPED_TRACE("in_flight " + std::to_string(p.in_flight) + ", db_connections " + std::to_string(p.db_connections));
    config::Config pc = c;
    pc.Replicate.InFlight = p.in_flight;
    pc.Replicate.DbConnections = p.db_connections;
    auto ps = config::ReplicateSettingsFrom(pc, 4);
    ASSERT_TRUE(ps.has_value()) << ps.error().message();
    auto po = config::DbOptions(ps->db);
    EXPECT_EQ(po.max_open, p.want);
    EXPECT_EQ(po.max_idle, p.want);
  }
  // This loop overwrites the port in `c` itself, so it has to stay after the pool cases, which
  // copy `c`.
  for (uint64_t bad : {uint64_t{0}, uint64_t{65536}, uint64_t{1} << 40}) {
    c.Mysql.Port = bad;
    auto e = config::ReplicateSettingsFrom(c, 4);
    ASSERT_FALSE(e.has_value());
    EXPECT_NE(e.error().message().find("[mysql] port"), std::string::npos);
  }
}

TEST(DbInitTest, OpensTheSessionOrSaysWhy) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  auto ok = config::initDb(ConfigFor(srv));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  auto rows = (*ok)->QueryMap("SELECT DATABASE() AS db");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();

  struct Case {
    const char* name;
    std::function<void(config::SessionSettings&)> change;
  };
  const Case cases[] = {
      {"wrong password", [](config::SessionSettings& c) { c.server.password += "-wrong"; }},
      {"unknown database", [](config::SessionSettings& c) { c.database = "forumsync_no_such_db"; }},
      {"closed port", [](config::SessionSettings& c) { c.server.port = 1; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    config::SessionSettings c = ConfigFor(srv);
    k.change(c);
    auto r = config::initDb(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message().empty());
    // The password never shows in the error.
    EXPECT_EQ(r.error().message().find(srv.password + "-wrong"), std::string::npos);
  }
}

}  // namespace
