// The binlog client across broken links: a dump connection killed in the
// middle of a transaction, and the server killed (SIGKILL) and restarted on
// the same port. Every change arrives exactly once, in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/binlog/test_util.h"
#include "tests/support/child_process.h"

namespace binlog::testing {
namespace {

class BinlogRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testenv::Mysql();
    if (!srv) GTEST_SKIP() << "FORUMSYNC_TEST_MYSQL_PORT not set; run scripts/test";
    srv_ = *srv;
    Reconnect();
    db_ = std::make_unique<ScratchDb>(admin_);
    Exec(admin_.get(), "CREATE TABLE " + db_->name() + ".r (id INT PRIMARY KEY, payload LONGBLOB)");
  }

  void Reconnect() {
    auto c = mysql::Link::Open(AdminOptions(srv_));
    ASSERT_TRUE(c) << c.error().message();
    admin_ = std::move(*c);
  }

  std::unique_ptr<BinlogClient> NewClient() {
    BinlogSettings s = ClientSettings(srv_);
    s.include_table_regex = {"^" + db_->name() + "\\.r$"};
    s.log = &log_;
    auto c = BinlogClient::Create(std::move(s));
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    (*c)->SetEventHandler(&handler_);
    return std::move(*c);
  }

  // Inserts ids [from, to) in transactions of `per_txn` statements.
  void Insert(int from, int to, int per_txn, size_t payload = 16) {
    for (int id = from; id < to;) {
      Exec(admin_.get(), "BEGIN");
      for (int k = 0; k < per_txn && id < to; ++k, ++id) {
        Exec(admin_.get(), "INSERT INTO " + db_->name() + ".r VALUES (" + std::to_string(id) +
                               ", REPEAT('p', " + std::to_string(payload) + "))");
      }
      Exec(admin_.get(), "COMMIT");
    }
  }

  // Ids received, in order of arrival.
  std::vector<int> Ids() {
    std::vector<int> ids;
    for (const GotEvent& e : handler_.events()) {
      for (const util::Row& r : e.rows) ids.push_back(std::get<int32_t>(r[0]));
    }
    return ids;
  }

  bool WaitForRows(size_t n) {
    return handler_.WaitFor([n](const std::vector<GotEvent>& ev) {
      size_t rows = 0;
      for (const GotEvent& e : ev) rows += e.rows.size();
      return rows >= n;
    });
  }

  static std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
  }

  testenv::MysqlServer srv_;
  mysql::Link admin_;
  std::unique_ptr<ScratchDb> db_;
  RecordingHandler handler_;
  util::Logger log_;
};

TEST_F(BinlogRestartTest, DumpKilledMidTransactionResumesWithoutDuplicates) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto from = client->MasterPosition();
  ASSERT_TRUE(from);
  // One transaction far larger than the socket buffers, read by a slow
  // handler: the link breaks while the transaction is half delivered.
  Insert(0, 24, 24, 1 << 20);
  handler_.SetDelay(std::chrono::milliseconds(30));
  Runner run(*client, *from);
  ASSERT_TRUE(WaitForRows(3));
  auto procs = Query(admin_.get(), "SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%'");
  ASSERT_TRUE(procs);
  ASSERT_FALSE(procs->empty());
  for (const TextRow& p : *procs) (void)Query(admin_.get(), "KILL " + *p[0]);
  size_t before_end = Ids().size();
  EXPECT_LT(before_end, 24u);  // the break really was inside the transaction
  handler_.SetDelay(std::chrono::milliseconds(0));
  ASSERT_TRUE(WaitForRows(24));
  Insert(24, 30, 3);
  ASSERT_TRUE(WaitForRows(30));
  EXPECT_EQ(Ids(), Range(0, 30));
  EXPECT_TRUE(run.Stop());
}

TEST_F(BinlogRestartTest, ServerKilledAndRestartedUnderARunningClient) {
  const char* dir = std::getenv("FORUMSYNC_TEST_MYSQL_DIR");
  const char* args = std::getenv("FORUMSYNC_TEST_MARIADBD_ARGS");
  if (!dir || !args) GTEST_SKIP() << "server command line not exported";
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto from = client->MasterPosition();
  ASSERT_TRUE(from);
  Runner run(*client, *from);
  Insert(0, 200, 5);  // the client may still be reading these at the kill

  pid_t pid = 0;
  std::ifstream(std::string(dir) + "/mysqld.pid") >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testenv::KillAndWaitGone(pid, std::chrono::seconds(10)));
  std::string cmd = "setsid mariadbd " + std::string(args) + " </dev/null >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    auto c = mysql::Link::Open(AdminOptions(srv_));
    if (c) {
      admin_ = std::move(*c);
      up = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(up) << "server did not come back";
  Insert(200, 260, 4);
  ASSERT_TRUE(WaitForRows(260));
  std::vector<int> ids = Ids();
  EXPECT_EQ(ids, Range(0, 260));
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_TRUE(run.Stop());
}

}  // namespace
}  // namespace binlog::testing
