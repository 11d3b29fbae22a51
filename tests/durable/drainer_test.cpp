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
#include "node/durable/spool_tools.h"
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
  void Spooled(size_t n) override { spooled = static_cast<int>(n); }
  void SpoolDetail(int64_t, size_t n) override { dead_now = static_cast<int>(n); }
  void DeadLettered(std::string_view) override { ++dead; }
  void SpoolStalled(std::string_view error) override { stalled = !error.empty(); }
  std::atomic<int> dead{0};
  std::atomic<bool> stalled{false};
  // What the observer was told last (-1: nothing yet).
  std::atomic<int> spooled{-1};
  std::atomic<int> dead_now{-1};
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

// Every record refused alike is systemic, and nothing is dead-lettered,
// also where the site took records since they first failed and then
// refuses every one (a token changed while a backlog drains): what counts
// is that nothing is accepted while they fail.
TEST(DrainerTest, EveryRecordRefusedIsSystemicAndNothingIsDeadLettered) {
  struct Case {
    const char* name;
    size_t in_flight;
    std::vector<std::string> docs;
    int per_doc;            // records of each document
    int64_t failed_ms;      // their first failure
    bool accepted_before;   // the site took a record of the stream after that
  };
  const std::vector<Case> cases = {
      {"nothing accepted since they first failed", 4, {"a", "b", "c"}, 1, 1, false},
      {"accepted since they first failed, then every one refused", 4, {"a", "b", "c"}, 1, 1, true},
      {"the same, one at a time", 1, {"a", "b", "c"}, 1, 1, true},
      {"records of an earlier version, without a first failure", 4, {"a", "b", "c"}, 1, 0, true},
      {"more in flight than documents spooled", 8, {"a", "b", "c"}, 3, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sender.refuse_all_ = true;
    for (const std::string& doc : c.docs) {
      for (int n = 1; n <= c.per_doc; ++n) ASSERT_TRUE(rig.spool->Append(Entry(doc, n, c.failed_ms)));
    }
    durable::Drainer drainer(*rig.spool, rig.sender, rig.forum, rig.log, rig.observer, Options(c.in_flight), {});
    if (c.accepted_before) drainer.Accepted();
    drainer.Start();
    // Refusals well past dead_letter_after, three for each document (the
    // probes of a systemic failure may come back to the same records), or
    // a record dead-lettered, which fails below.
    ASSERT_TRUE(testenv::WaitFor(
        [&] {
          if (rig.spool->dead() > 0) return true;
          std::lock_guard lock(rig.sender.mu_);
          int refused = 0;
          for (const auto& [id, n] : rig.sender.refused_) refused += n;
          return refused >= 3 * static_cast<int>(c.docs.size());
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
    EXPECT_EQ(rig.spool->dead(), 0u);
  }
}

// The spool tools run in the service (through its control channel) change
// the spool beside the drainer: what the metrics and the status page show
// follows at once, and a systemic failure ends once nothing is spooled (no
// record waits for the site any more).
TEST(DrainerTest, SpoolToolsInTheServiceTellTheObserver) {
  // A drop of a record being sent at that moment is refused: tried again.
  auto run = [](Rig& rig, durable::Drainer& drainer, const durable::SpoolRequest& r) {
    util::Result<std::string> done = util::Fail(util::ErrorKind::kRefused, "not run");
    EXPECT_TRUE(testenv::WaitFor(
        [&] {
          done = durable::RunSpoolRequest(*rig.spool, &drainer, rig.log, r);
          return done || !done.error().Is(util::ErrorKind::kRefused);
        },
        20s));
    EXPECT_TRUE(done) << done.error().message();
  };
  struct Case {
    const char* name;
    durable::SpoolRequest request;  // its id: of "dead" below, or of "a#1"
    int spooled, dead;              // told afterwards
    bool stalled;                   // still systemic afterwards
  };
  const state::SpoolEntry dead_entry = Entry("dead", 1, 1);
  const state::SpoolEntry spooled = Entry("a", 1, 1);
  const std::vector<Case> cases = {
      {"drop the dead letter", {"drop", state::EntryId(dead_entry)}, 2, 0, true},
      {"send the dead letter back", {"retry", state::EntryId(dead_entry)}, 3, 0, true},
      {"every dead letter back", {"retry-dead", ""}, 3, 0, true},
      {"drop a spooled record", {"drop", state::EntryId(spooled)}, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sender.refuse_all_ = true;
    auto seq = rig.spool->Append(dead_entry);
    ASSERT_TRUE(seq);
    ASSERT_TRUE(rig.spool->MoveToDead(*seq, dead_entry));
    ASSERT_TRUE(rig.spool->Append(spooled));
    ASSERT_TRUE(rig.spool->Append(Entry("b", 1, 1)));
    durable::Drainer drainer(*rig.spool, rig.sender, rig.forum, rig.log, rig.observer, Options(4), {});
    drainer.Start();
    ASSERT_TRUE(testenv::WaitFor([&] { return drainer.systemic(); }, 20s));
    run(rig, drainer, c.request);
    EXPECT_EQ(rig.observer.spooled, c.spooled);
    EXPECT_EQ(rig.observer.dead_now, c.dead);
    EXPECT_EQ(rig.observer.stalled, c.stalled);
    drainer.Stop();
  }

  // The last spooled records dropped while every record fails: nothing is
  // stalled any more.
  Rig rig;
  rig.sender.refuse_all_ = true;
  for (const char* doc : {"a", "b"}) ASSERT_TRUE(rig.spool->Append(Entry(doc, 1, 1)));
  durable::Drainer drainer(*rig.spool, rig.sender, rig.forum, rig.log, rig.observer, Options(4), {});
  drainer.Start();
  ASSERT_TRUE(testenv::WaitFor([&] { return drainer.systemic(); }, 20s));
  for (const char* doc : {"a", "b"}) run(rig, drainer, {"drop", state::EntryId(Entry(doc, 1, 1))});
  EXPECT_EQ(rig.observer.spooled, 0);
  EXPECT_FALSE(rig.observer.stalled);
  EXPECT_FALSE(drainer.systemic());
  drainer.Stop();
}

}  // namespace
