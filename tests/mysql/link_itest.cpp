// Opening connections through the one link layer against a real server: TCP
// also for "localhost", and a killed connection read as a lost link. (Connect
// failures and their kinds: session_itest.)
#include "lib/mysql/link.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/support/test_env.h"

namespace {

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testenv::Mysql();
    if (!srv) GTEST_SKIP() << "FORUMSYNC_TEST_MYSQL_PORT not set; run scripts/test";
    options_.host = srv->host;
    options_.port = srv->port;
    options_.user = srv->user;
    options_.password = srv->password;
  }
  mysql::LinkOptions options_;
};

// "localhost" would make the library pick its default local socket, which is
// not the server the configured port names.
TEST_F(LinkTest, LocalhostStillConnectsOverTcp) {
  for (const char* host : {"localhost", ""}) {
    SCOPED_TRACE(std::string("host \"") + host + "\"");
    options_.host = host;
    auto link = mysql::Link::Open(options_);
    ASSERT_TRUE(link) << link.error().message();
    const std::string info = mysql_get_host_info(link->get());
    EXPECT_NE(info.find("TCP/IP"), std::string::npos) << info;
  }
}

// The server ending the connection reads as a lost link on the next request.
TEST_F(LinkTest, KilledConnectionReadsAsLinkLost) {
  auto victim = mysql::Link::Open(options_);
  ASSERT_TRUE(victim) << victim.error().message();
  auto admin = mysql::Link::Open(options_);
  ASSERT_TRUE(admin) << admin.error().message();
  const std::string kill = "KILL CONNECTION " + std::to_string(mysql_thread_id(victim->get()));
  ASSERT_EQ(mysql_real_query(admin->get(), kill.data(), kill.size()), 0) << mysql_error(admin->get());
  ASSERT_NE(mysql_query(victim->get(), "SELECT 1"), 0);
  EXPECT_EQ(mysql::LinkError(victim->get(), "select").kind(), util::ErrorKind::kLinkLost)
      << mysql_error(victim->get());
}

// After a packet that grew the connection's buffer, the buffer is given back
// and the connection goes on: further long and short results arrive whole.
TEST_F(LinkTest, PacketBufferIsGivenBackAndTheLinkGoesOn) {
  auto link = mysql::Link::Open(options_);
  ASSERT_TRUE(link) << link.error().message();
  MYSQL* m = link->get();
  // The first column of `sql`'s only row.
  auto scalar = [m](const std::string& sql) {
    EXPECT_EQ(mysql_real_query(m, sql.data(), sql.size()), 0) << mysql_error(m);
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> r(mysql_store_result(m), &mysql_free_result);
    if (!r) return std::string();
    MYSQL_ROW row = mysql_fetch_row(r.get());
    unsigned long* len = mysql_fetch_lengths(r.get());
    return row && row[0] ? std::string(row[0], len[0]) : std::string();
  };
  struct Case {
    size_t size;
    bool given_back;  // the buffer grew past what is kept
  };
  const Case cases[] = {{100, false}, {3000000, true}, {200000, false}, {5000000, true}, {10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("value of " + std::to_string(c.size) + " bytes");
    const std::string got = scalar("SELECT REPEAT('q', " + std::to_string(c.size) + ")");
    EXPECT_TRUE(got == std::string(c.size, 'q')) << got.size() << " bytes";
    EXPECT_EQ(mysql::ReleasePacketBuffer(m), c.given_back);
    EXPECT_LE(m->net.max_packet, std::max<size_t>(c.size + 64, mysql::kPacketBufferKeep));
    EXPECT_FALSE(mysql::ReleasePacketBuffer(m));  // nothing left to give back
  }
  // A long statement going out, then the link is still in step.
  const std::string sent(4000000, 's');
  EXPECT_EQ(scalar("SELECT LENGTH('" + sent + "')"), "4000000");
  (void)mysql::ReleasePacketBuffer(m);  // whether writing grew it is the library's affair
  EXPECT_EQ(scalar("SELECT 1 + 1"), "2");
}

}  // namespace
