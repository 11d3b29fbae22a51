// Records in flight: the jobs of one document one after the other in
// submission order, the others at once, the low-water mark of finished
// jobs, back pressure and stopping.
#include "node/binlog/in_flight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;

TEST(InFlightTest, OneDocumentAtATimeInOrderOthersAtOnce) {
  struct Case {
    const char* name;
    int documents;
    int jobs;
  };
  const Case cases[] = {{"many changes to few documents", 3, 300}, {"few changes to many documents", 200, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::map<int, std::vector<int>> ran;  // document -> job order
    std::map<int, int> running;           // document -> jobs running now
    std::atomic<int> overlap{0}, concurrent{0}, most{0};
    std::mt19937 rng(7);
    {
      pipeline::InFlight f(16, 64);
      for (int i = 0; i < c.jobs; ++i) {
        const int doc = static_cast<int>(rng() % static_cast<unsigned>(c.documents));
        const auto pause = std::chrono::microseconds(rng() % 2000);
        ASSERT_TRUE(f.Submit("doc-" + std::to_string(doc),
                             [&, doc, i, pause] {
                               {
                                 std::lock_guard lock(mu);
                                 if (running[doc]++ > 0) ++overlap;
                               }
                               const int now = ++concurrent;
                               for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
                               }
                               std::this_thread::sleep_for(pause);
                               --concurrent;
                               std::lock_guard lock(mu);
                               --running[doc];
                               ran[doc].push_back(i);
                             },
                             {}));
      }
      f.Drain();
      EXPECT_EQ(f.done_through(), static_cast<uint64_t>(c.jobs));
    }
    EXPECT_EQ(overlap, 0);
    int total = 0;
    for (const auto& [doc, order] : ran) {
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "document " << doc;
      total += static_cast<int>(order.size());
    }
    EXPECT_EQ(total, c.jobs);
    // Different documents did run side by side.
    EXPECT_GT(most.load(), 1);
  }
}

TEST(InFlightTest, LowWaterMarkWaitsForTheSlowestEarlierJob) {
  std::mutex mu;
  std::vector<uint64_t> progress;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pipeline::InFlight f(4, 8, [&](uint64_t through) {
    std::lock_guard lock(mu);
    progress.push_back(through);
  });
  ASSERT_TRUE(f.Submit("slow", [released] { released.wait(); }, {}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.Submit("fast-" + std::to_string(i), [] {}, {}));
  // Jobs 2..4 are done, job 1 is not: nothing is done "through" anything.
  for (int i = 0; i < 100 && [&] { std::lock_guard lock(mu); return progress.size() < 3; }(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(f.done_through(), 0u);
  release.set_value();
  f.Drain();
  EXPECT_EQ(f.done_through(), 4u);
  std::lock_guard lock(mu);
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress.back(), 4u);
}

TEST(InFlightTest, SubmitWaitsForRoomAndGivesUpOnStop) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pipeline::InFlight f(2, 2);
  ASSERT_TRUE(f.Submit("a", [released] { released.wait(); }, {}));
  ASSERT_TRUE(f.Submit("b", [released] { released.wait(); }, {}));
  std::stop_source stop;
  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stopping = true;
    stop.request_stop();
  });
  EXPECT_FALSE(f.Submit("c", [] {}, stop.get_token()));
  // It waited for room until the stop, however busy the machine.
  EXPECT_TRUE(stopping.load());
  stopper.join();
  EXPECT_EQ(f.submitted(), 2u);
  release.set_value();
  // Room again once a job is done.
  EXPECT_TRUE(f.Submit("c", [] {}, {}));
  f.Drain();
  EXPECT_EQ(f.done_through(), 3u);
}

// No workers: each job runs on the caller's thread inside Submit, and its
// progress is reported before Submit returns, as workers report theirs.
TEST(InFlightTest, WithoutWorkersJobsRunInlineWithTheSameProgress) {
  std::vector<uint64_t> progress;
  pipeline::InFlight f(0, 0, [&](uint64_t through) { progress.push_back(through); });
  const auto caller = std::this_thread::get_id();
  for (int i = 1; i <= 3; ++i) {
    bool ran = false;
    ASSERT_TRUE(f.Submit("doc", [&] { ran = std::this_thread::get_id() == caller; }, {}));
    EXPECT_TRUE(ran) << i;
    EXPECT_EQ(f.submitted(), static_cast<uint64_t>(i));
    EXPECT_EQ(f.done_through(), static_cast<uint64_t>(i));
  }
  f.Drain();
  EXPECT_EQ(progress, (std::vector<uint64_t>{1, 2, 3}));
}

}  // namespace

namespace {

// Background jobs keep their place among their document's jobs, with
// workers and without (a thread of their own, whose queued jobs of a
// document an inline submit runs first, waiting for one already running),
// queued one by one or many at once (a resync chunk), also when a
// document's backlog runs long.
TEST(InFlightTest, BackgroundJobsKeepTheirPlaceInTheirDocument) {
  struct Case {
    const char* name;
    size_t workers;
    bool many = false;  // background jobs queued in runs (SubmitBackground of many)
  };
  const Case cases[] = {{"inline", 0},           {"one worker", 1},           {"workers", 8},
                        {"inline, in runs", 0, true}, {"one worker, in runs", 1, true}, {"workers, in runs", 8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::map<int, std::vector<int>> ran;  // document -> job order
    std::atomic<int> overlap{0};
    std::map<int, int> running;
    auto job = [&](int doc, int i, std::chrono::microseconds pause) {
      return [&, doc, i, pause] {
        {
          std::lock_guard lock(mu);
          if (running[doc]++ > 0) ++overlap;
        }
        std::this_thread::sleep_for(pause);
        std::lock_guard lock(mu);
        --running[doc];
        ran[doc].push_back(i);
      };
    };
    std::mt19937 rng(11);
    {
      pipeline::InFlight f(c.workers, 4 * std::max<size_t>(c.workers, 1));
      std::vector<std::pair<std::string, pipeline::InFlight::Job>> run;
      auto flush = [&] {
        if (!run.empty()) f.SubmitBackground(std::exchange(run, {}));
      };
      for (int i = 0; i < 300; ++i) {
        const int doc = static_cast<int>(rng() % 7);
        const auto pause = std::chrono::microseconds(rng() % 500);
        if (rng() % 3 == 0) {
          flush();
          f.Submit("doc-" + std::to_string(doc), job(doc, i, pause), {});
        } else if (c.many) {
          run.emplace_back("doc-" + std::to_string(doc), job(doc, i, pause));
          if (run.size() == 40) flush();
        } else {
          f.SubmitBackground("doc-" + std::to_string(doc), job(doc, i, pause));
        }
      }
      flush();
      f.Drain();
      EXPECT_EQ(f.background(), 0u);
    }
    EXPECT_EQ(overlap, 0);
    int total = 0;
    for (const auto& [doc, order] : ran) {
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "document " << doc;
      total += static_cast<int>(order.size());
    }
    EXPECT_EQ(total, 300);
  }
}

// Background jobs take what the others leave: they count in neither the
// numbers nor the room, start only while no numbered job waits, and leave
// an eighth of the workers (one at least) free.
TEST(InFlightTest, BackgroundJobsTakeOnlyWhatTheOthersLeave) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> background_running{0}, most{0}, numbered_done{0};
  std::vector<uint64_t> progress;
  std::mutex mu;
  pipeline::InFlight f(4, 4, [&](uint64_t through) {
    std::lock_guard lock(mu);
    progress.push_back(through);
  });
  for (int i = 0; i < 10; ++i) {
    f.SubmitBackground("bg-" + std::to_string(i), [&, released] {
      const int now = ++background_running;
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      released.wait();
      --background_running;
    });
  }
  // Ten queued without waiting, none numbered; at most three run.
  EXPECT_EQ(f.submitted(), 0u);
  EXPECT_TRUE(testenv::WaitFor([&] { return background_running >= 3; }, 10s));
  EXPECT_EQ(background_running.load(), 3);
  // Numbered jobs still find room and workers while the background waits.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(f.Submit("live-" + std::to_string(i), [&] { ++numbered_done; }, {}));
  }
  EXPECT_TRUE(testenv::WaitFor([&] { return numbered_done >= 4; }, 10s));
  EXPECT_EQ(numbered_done.load(), 4);
  EXPECT_EQ(f.done_through(), 4u);
  release.set_value();
  f.Drain();
  EXPECT_EQ(f.background(), 0u);
  EXPECT_LE(most.load(), 3);
  std::lock_guard lock(mu);
  EXPECT_EQ(progress.back(), 4u);
}

// A numbered job queued behind a document's background jobs lifts them: they
// run ahead of it as soon as a worker is free, not after other background
// work.
TEST(InFlightTest, ANumberedJobLiftsTheBackgroundJobsAheadOfIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  pipeline::InFlight f(2, 8);
  // Both background slots (one of two workers) held; three more wait.
  f.SubmitBackground("held", [released] { released.wait(); });
  for (int i = 0; i < 3; ++i) f.SubmitBackground("other-" + std::to_string(i), [&, i] { note("other-" + std::to_string(i)); });
  f.SubmitBackground("doc", [&] { note("doc background"); });
  ASSERT_TRUE(f.Submit("doc", [&] { note("doc numbered"); }, {}));
  EXPECT_TRUE(testenv::WaitFor(
      [&] {
        std::lock_guard lock(mu);
        return order.size() >= 2;
      },
      10s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"doc background", "doc numbered"}));
  }
  release.set_value();
  f.Drain();
  EXPECT_EQ(order.size(), 5u);
}

}  // namespace
