// Opening connections through the one link layer against a real server: TCP
// also for "localhost", and a killed connection read as a lost link. (Connect
// failures and their kinds: session_itest.)
#include "lib/mysql/link.h"

#include <gtest/gtest.h>
#include <mysql.h>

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

}  // namespace
