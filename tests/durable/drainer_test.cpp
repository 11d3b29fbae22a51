// The spool's drainer over a real spool in a scratch directory and a fake
// sender (a seam: the site client is covered by its own tests and the
// process tests): records of different documents in flight at once, each
// document's in order; a record refused for good dead-lettered while
// others are accepted, and nothing dead-lettered when every record is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/forumkit/record_store.h"
#include "node/durable/drainer.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;

// Accepts or refuses by the record's id; counts sends at once.
class FakeSender final : public pipeline::RecordSender {
 public:
  util::Result<site::TaskId> Send(const forumkit::HandledResp& record, std::string_view,
                                  const util::AttemptPolicy&, std::stop_token) override {
    const std::string id = std::get<std::string>(record.PrimaryId);
    const int now = ++in_flight_;
    int seen = peak_.load();
    while (seen < now && !peak_.compare_exchange_weak(seen, now)) {
    }
    // The first send waits (10 s at most) for a second to come beside it.
    if (wait_for_company_.exchange(false)) {
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (peak_ < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    }
    --in_flight_;
    std::lock_guard lock(mu_);
    if (refuse_all_ || refuse_.contains(id)) {
      ++refused_[id];
      return util::Fail(util::ErrorKind::kRefused, "record refused: " + id);
    }
    order_.push_back(id);
    return site::TaskId::Text("t");
  }

  std::mutex mu_;
  std::set<std::string> refuse_;  // record ids
  bool refuse_all_ = false;
  std::vector<std::string> order_;
  std::map<std::string, int> refused_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_{0};
  std::atomic<bool> wait_for_company_{false};
};

class NoForum final : public forumkit::ForumEventHandler {
 public:
  util::Result<std::vector<forumkit::HandledResp>> Analysis(std::string_view, std::string_view,
                                                            std::span<const std::string>,
                                                            std::span<const std::string>, std::span<const util::Row>) override {
    return std::vector<forumkit::HandledResp>{};
  }
  bool Handles(std::string_view) const override { return false; }
  util::Status LoadRowData(forumkit::HandledResp&, std::stop_token) override { return {}; }
};

class Counting final : public pipeline::Observer {
 public:
  void Rows(std::string_view, std::string_view, uint64_t) override {}
  void Enriched(Duration) override {}
  void Sent(std::string_view, Duration) override {}
  void Failed(std::string_view, Duration, std::string_view) override {}
  void Spooled(size_t) override {}
  void DeadLettered(std::string_view) override { ++dead; }
  void SpoolStalled(std::string_view error) override { stalled = !error.empty(); }
  std::atomic<int> dead{0};
  std::atomic<bool> stalled{false};
};

// Document `doc`'s record number `n` ("doc#n"), first failing at `failed_ms`.
state::SpoolEntry Entry(const std::string& doc, int n, int64_t failed_ms) {
  forumkit::HandledResp r;
  r.Replicate = true;
  r.DataSource = "user";
  r.Action = "index";
  r.PrimaryId = doc + "#" + std::to_string(n);
  state::SpoolEntry e;
  e.stage = "send";
  e.data_source = "user";
  e.document = doc;
  e.record = forumkit::StoredRecord(r);
  e.version = n;
  e.first_failure_ms = failed_ms;
  return e;
}

struct Rig {
  Rig() {
    auto d = state::StateDir::Open(tmp.path() + "/state");
    EXPECT_TRUE(d);
    dir.emplace(std::move(*d));
    auto s = state::Spool::Open(*dir);
    EXPECT_TRUE(s);
    spool = std::move(*s);
  }
  testenv::TempDir tmp;
  std::optional<state::StateDir> dir;
  std::unique_ptr<state::Spool> spool;
  FakeSender sender;
  NoForum forum;
  Counting observer;
  util::Logger log;
};

durable::DrainOptions Options(size_t in_flight) {
  durable::DrainOptions o;
  o.in_flight = in_flight;
  o.dead_letter_after = 2;
  o.first_backoff = 20ms;
  o.last_backoff = 80ms;
  return o;
}

TEST(DrainerTest, DocumentsInFlightEachInOrderAndOneRefusedIsDeadLettered) {
  for (size_t in_flight : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE("in_flight " + std::to_string(in_flight));
    Rig rig;
    rig.sender.refuse_ = {"bad#1"};
    rig.sender.wait_for_company_ = in_flight > 1;
    // Failed before the site accepts the others: those accepts count.
    const int64_t failed = 1;
    for (int n = 1; n <= 3; ++n) {
      for (const char* doc : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(rig.spool->Append(Entry(doc, n, failed)));
    }
    ASSERT_TRUE(rig.spool->Append(Entry("bad", 1, failed)));
    ASSERT_TRUE(rig.spool->Append(Entry("bad", 2, failed)));  // goes once its first is set aside
    durable::Drainer drainer(*rig.spool, rig.sender, rig.forum, rig.log, rig.observer, Options(in_flight), {});
    drainer.Start();
    ASSERT_TRUE(testenv::WaitFor([&] { return rig.spool->empty() && rig.spool->dead() == 1; }, 20s))
        << rig.spool->size() << " spooled, " << rig.spool->dead() << " dead";
    drainer.Stop();
    std::lock_guard lock(rig.sender.mu_);
    EXPECT_EQ(rig.sender.order_.size(), 16u);  // all but the refused one
    std::map<std::string, int> last = {{"bad", 1}};  // its first is not delivered
    for (const std::string& id : rig.sender.order_) {
      const std::string doc = id.substr(0, id.find('#'));
      const int n = std::stoi(id.substr(id.find('#') + 1));
      EXPECT_EQ(n, last[doc] + 1) << id;  // order per document
      last[doc] = n;
    }
    EXPECT_EQ(rig.sender.refused_["bad#1"], 2);
    EXPECT_EQ(rig.observer.dead, 1);
    EXPECT_FALSE(rig.observer.stalled);
    EXPECT_FALSE(drainer.systemic());
    if (in_flight > 1) {
      EXPECT_GT(rig.sender.peak_, 1);
    }
    // Its document's second record went once the first was set aside.
    EXPECT_EQ(last["bad"], 2);
    auto dead = rig.spool->List();
    ASSERT_TRUE(dead);
    ASSERT_EQ(dead->size(), 1u);
    EXPECT_TRUE(dead->front().dead);
    EXPECT_EQ(dead->front().entry.version, 1);
    EXPECT_EQ(dead->front().entry.reason, "record refused: bad#1");
  }
}

TEST(DrainerTest, EveryRecordRefusedIsSystemicAndNothingIsDeadLettered) {
  Rig rig;
  rig.sender.refuse_all_ = true;
  for (const char* doc : {"a", "b", "c"}) ASSERT_TRUE(rig.spool->Append(Entry(doc, 1, 1)));
  durable::Drainer drainer(*rig.spool, rig.sender, rig.forum, rig.log, rig.observer, Options(4), {});
  drainer.Start();
  // Every record refused well past dead_letter_after.
  ASSERT_TRUE(testenv::WaitFor(
      [&] {
        std::lock_guard lock(rig.sender.mu_);
        return rig.sender.refused_["a#1"] >= 3 && rig.sender.refused_["b#1"] >= 3 && rig.sender.refused_["c#1"] >= 3;
      },
      20s));
  EXPECT_TRUE(drainer.systemic());
  EXPECT_TRUE(rig.observer.stalled);
  EXPECT_EQ(rig.spool->dead(), 0u);
  EXPECT_EQ(rig.observer.dead, 0);
  // The site takes records again: the spool drains at once.
  {
    std::lock_guard lock(rig.sender.mu_);
    rig.sender.refuse_all_ = false;
  }
  drainer.Accepted();
  EXPECT_FALSE(rig.observer.stalled);
  ASSERT_TRUE(testenv::WaitFor([&] { return rig.spool->empty(); }, 20s));
  drainer.Stop();
}

}  // namespace
