// Following a primary by GTID on one real MariaDB server: a stream whose
// last server was "another one" resumes there by GTID (the connect state in
// strict mode and a dump without file name) and gets exactly the changes
// after its GTID position; a GTID position the server cannot serve is
// refused with both sides named; the head's GTID position agrees with the
// server's own reading of the binlog.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/binlog/server_facts.h"
#include "tests/binlog/captured_log.h"
#include "tests/binlog/test_util.h"

namespace binlog::testing {
namespace {

// What the client tells about the servers it meets.
class ServerWatch : public StreamObserver {
 public:
  void OnAttached(const BinlogPosition&) override {}
  void OnDetached(std::string_view) override {}
  void OnEvent(uint32_t, const BinlogPosition&) override {}
  void OnHeartbeat() override {}
  void OnServer(const ServerIdentity& s, bool changed, const GtidPosition& gtid) override {
    std::lock_guard lock(mu_);
    seen_.push_back(Describe(s) + (changed ? " changed at " + gtid.ToString() : ""));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Records row events and the transaction boundaries' GTID positions.
class PointRecorder : public RecordingHandler {
 public:
  util::Status OnSynced(const StreamPoint& p) override {
    std::lock_guard lock(mu_);
    last_ = p.gtid.ToString();
    return {};
  }
  std::string last_gtid() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::string last_;
};

class GtidClientTest : public ServerTest {
 protected:
  std::unique_ptr<BinlogClient> NewClient() {
    BinlogSettings s = ClientSettings(srv_);
    s.observer = &watch_;
    s.log = &lines_.log;
    s.include_table_regex = {"^" + db_->name() + "\\."};
    auto c = BinlogClient::Create(std::move(s));
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    (*c)->SetEventHandler(&handler_);
    return std::move(*c);
  }

  // The head, as if it had been read on server_id 4242: the next connect
  // meets "another server" and must follow it by GTID.
  StreamPoint FromAnotherServer(BinlogClient& c) {
    auto head = c.Head();
    EXPECT_TRUE(head) << head.error().message();
    if (!head) return {};
    StreamPoint p = *head;
    p.server = std::make_shared<const ServerIdentity>(ServerIdentity{4242, "", "mariadb"});
    p.pos = {"old-primary-bin.000009", 123456};  // means nothing here
    return p;
  }

  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const GotEvent& e : handler_.events()) {
      for (const util::Row& r : e.rows) out.push_back(e.action + " " + util::ToText(r.at(1)));
    }
    return out;
  }

  ServerWatch watch_;
  CapturedLog lines_;
  PointRecorder handler_;
};

TEST_F(GtidClientTest, AnotherServerIsFollowedByGtid) {
  Exec(admin_.get(), "CREATE TABLE " + T("g") + " (id INT PRIMARY KEY, name VARCHAR(20)) ENGINE=InnoDB");
  auto client = NewClient();
  ASSERT_TRUE(client);
  StreamPoint from = FromAnotherServer(*client);
  ASSERT_TRUE(from.gtid.maria()) << "no MariaDB GTID position at the head";
  // Written after the point, before the stream starts: sent; a transaction
  // of two statements comes whole.
  Exec(admin_.get(), "INSERT INTO " + T("g") + " VALUES (1, 'a')");
  Exec(admin_.get(), "BEGIN");
  Exec(admin_.get(), "INSERT INTO " + T("g") + " VALUES (2, 'b')");
  Exec(admin_.get(), "UPDATE " + T("g") + " SET name = 'c' WHERE id = 1");
  Exec(admin_.get(), "COMMIT");
  util::Status ran;
  std::thread run([&] { ran = client->RunFromPoint(from); });
  ASSERT_TRUE(handler_.WaitFor([](const auto& ev) { return ev.size() >= 3; }));
  Exec(admin_.get(), "DELETE FROM " + T("g") + " WHERE id = 2");
  ASSERT_TRUE(handler_.WaitFor([](const auto& ev) { return ev.size() >= 4; }));
  client->Close();
  run.join();
  EXPECT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(Names(), (std::vector<std::string>{"insert a", "insert b", "update a", "update c", "delete b"}));
  auto now = mysql::Link::Open(AdminOptions(srv_));
  ASSERT_TRUE(now);
  auto vars = ReadServerVariables(now->get());
  ASSERT_TRUE(vars) << vars.error().message();
  const std::string server = Describe(vars->identity);
  ASSERT_FALSE(watch_.seen().empty());
  EXPECT_EQ(watch_.seen()[0], server + " changed at " + from.gtid.ToString());
  // One warning line names both servers and the GTID position.
  EXPECT_EQ(lines_.Count("level=warning msg=\"the primary changed: following it by GTID\""), 1u) << lines_.Text();
  EXPECT_EQ(lines_.Count("from=\"server_id 4242 (mariadb)\" gtid=" + from.gtid.ToString() + " to=\"" + server + "\""),
            1u)
      << lines_.Text();
  // The stream's GTID position went on with the server's transactions.
  const std::string last = handler_.last_gtid();
  EXPECT_FALSE(last.empty());
  EXPECT_NE(last, from.gtid.ToString());
}

TEST_F(GtidClientTest, PositionsTheServerNeverHadAreRefused) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  StreamPoint from = FromAnotherServer(*client);
  ASSERT_TRUE(from.gtid.maria());
  // The last transaction of domain 0 came from server 4242, far beyond the
  // server's: it never had it.
  MariaPosition ahead = *from.gtid.maria();
  const MariaGtid* d0 = ahead.Find(0);
  const uint64_t seq = d0 ? d0->seq : 0;
  ahead.Update(MariaGtid{0, 4242, seq + 1000});
  from.gtid = GtidPosition(ahead);
  util::Status ran = client->RunFromPoint(from);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().Is(util::ErrorKind::kRefused));
  const std::string& text = ran.error().message();
  const std::vector<std::string> parts = {
      "the primary changed from server_id 4242 (mariadb) to server_id ", "replicate cannot follow it by GTID",
      "domain 0: it lacks 0-4242-" + std::to_string(seq + 1000), "replicate is at GTID position " + ahead.ToString(),
      "the server's gtid_binlog_pos is ", "restore the old primary", "-resync all"};
  for (const std::string& part : parts) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_TRUE(handler_.events().empty());
}

// Another server while no GTID position is known (a server without GTIDs,
// a stream that never read one): refused as before, now saying why.
TEST_F(GtidClientTest, AnotherServerWithoutAGtidPositionIsRefused) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  StreamPoint from = FromAnotherServer(*client);
  from.gtid = GtidPosition();
  util::Status ran = client->RunFromPoint(from);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().Is(util::ErrorKind::kRefused));
  EXPECT_NE(ran.error().message().find("the primary changed from server_id 4242 (mariadb) to server_id "),
            std::string::npos)
      << ran.error().message();
  EXPECT_NE(ran.error().message().find("no GTID position is known to resume there by; replicate is at GTID "
                                       "position unknown"),
            std::string::npos)
      << ran.error().message();
  EXPECT_TRUE(handler_.events().empty());
}

TEST_F(GtidClientTest, HeadGtidPositionIsTheBinlogsOwn) {
  Exec(admin_.get(), "CREATE TABLE " + T("h") + " (id INT PRIMARY KEY) ENGINE=InnoDB");
  auto client = NewClient();
  ASSERT_TRUE(client);
  // Commits from another thread meanwhile: the head's two readings must
  // still agree with each other.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto w = mysql::Link::Open(AdminOptions(srv_));
    if (!w) return;
    for (int i = 0; !stop; ++i) (void)Query(w->get(), "REPLACE INTO " + T("h") + " VALUES (" + std::to_string(i % 50) + ")");
  });
  for (int i = 0; i < 20; ++i) {
    auto head = client->Head();
    ASSERT_TRUE(head) << head.error().message();
    ASSERT_TRUE(head->server);
    auto at = GtidPositionAt(admin_.get(), "mariadb", head->pos);
    ASSERT_TRUE(at) << at.error().message();
    EXPECT_EQ(head->gtid, *at) << ToString(head->pos);
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace binlog::testing
