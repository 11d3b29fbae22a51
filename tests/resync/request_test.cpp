// What -resync asks for, its form on the control channel, the status text;
// and both ends of the control channel: a server answering in order, a
// command waiting for the answer or leaving its request for later.
#include <gtest/gtest.h>

#include <thread>

#include "lib/state/state_dir.h"
#include "node/control/control.h"
#include "node/resync/request.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;

// An accepted row goes through three steps: parsing, the description, and a trip through the
// channel's body form and back. A refused row ends at its error text, since there is no ask to
// describe or send.
TEST(ResyncAskTest, OptionsBecomeAsksOrSayWhatIsWrong) {
  // want_ids is compared only for accepted rows. In refused rows it stays empty and describe is
  // nullptr, so neither may be read there.
  struct Case {
    const char* what;
    const char* ids;
    std::vector<uint64_t> want_ids;
    const char* error;  // nullptr: accepted
    const char* describe;
  };
  // An empty ids string means no restriction to certain ids, while an empty element inside a list
  // is an error, as in "1,,2". A list comes out trimmed, sorted and without duplicates: "3,1, 2
  // ,3" gives 1, 2, 3. 18446744073709551615 is the largest uint64_t, so ids have to keep the full
  // unsigned range. Twelve ids are described by the first ten and the count.
  const Case cases[] = {
      {"members", "", {}, nullptr, "members"},
      {"threads", "", {}, nullptr, "threads"},
      {"all", "", {}, nullptr, "members and threads"},
      {"members", "3,1, 2 ,3", {1, 2, 3}, nullptr, "members 1, 2, 3"},
      {"threads", "18446744073709551615", {18446744073709551615u}, nullptr, "threads 18446744073709551615"},
      {"threads", "1,2,3,4,5,6,7,8,9,10,11,12", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, nullptr,
       "threads 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ... (12 ids)"},
      {"posts", "", {}, "-resync: \"posts\" is not one of members, threads, all", nullptr},
      {"", "", {}, "-resync: \"\" is not one of members, threads, all", nullptr},
      {"all", "1", {}, "-resync-ids goes with -resync members or -resync threads, not all", nullptr},
      {"members", "1,x", {}, "-resync-ids: \"x\" is not a whole number", nullptr},
      {"members", "1,,2", {}, "-resync-ids: \"\" is not a whole number", nullptr},
      {"members", "-4", {}, "-resync-ids: \"-4\" is not a whole number", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " / " + c.ids);
    auto ask = resync::AskFrom(c.what, c.ids);
    if (c.error) {
      ASSERT_FALSE(ask);
      // Matched as a part of the message, so text around it may change without breaking the row.
      EXPECT_NE(ask.error().message().find(c.error), std::string::npos) << ask.error().message();
      continue;
    }
    ASSERT_TRUE(ask) << ask.error().message();
    EXPECT_EQ(ask->ids, c.want_ids);
    EXPECT_EQ(resync::Describe(*ask), c.describe);
    // The channel carries it unchanged.
    auto back = resync::AskFromBody(resync::AskBody(*ask));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *ask);
  }
  // A body from elsewhere is checked as the options are.
  for (const char* body : {"{}", "[]", R"({"what":"all","ids":[1]})", R"({"what":"members","ids":["1"]})"}) {
    // In order: an object without "what", a body that is no object, ids given with "all", and an
    // id that is a string instead of a number.
    SCOPED_TRACE(body);
    EXPECT_FALSE(resync::AskFromBody(body));
  }
}

TEST(ResyncAskTest, StatusTextShowsEachRequestAndTable) {
  // A fixed time, passed in as now plus an offset, keeps the rates and the estimated end
  // independent of the clock.
  const int64_t t0 = 1700000000;
  state::ResyncState s;
  state::ResyncRequest running = resync::NewRequest({"all", {}}, "1", t0);
  // Index 0 is the members table and index 1 the threads table of an "all" request. One is
  // finished and the other under way, so both forms of the line appear in one text.
  running.tables[0] = {.name = "members", .next = 501, .finished = true, .done = 500, .total = 500,
                       .started_at = t0, .finished_at = t0 + 5};
  running.tables[1] = {.name = "threads", .next = 101, .finished = false, .done = 100, .total = 400,
                       .started_at = t0 + 5, .finished_at = 0};
  s.requests.push_back(running);
  s.requests.push_back(resync::NewRequest({"members", {7, 9}}, "2", t0 + 1));
  // With a live rate the end is estimated from what is left: 400 - 100 = 300 rows at 50 rows/s
  // take 6 s, so from t0 + 10 the end is t0 + 16.
  const resync::Rates rates{{"threads", 50}};
  const std::string live = resync::StatusText(s, {}, &rates, t0 + 10);
  for (const std::string& piece :
       {"resync of members and threads: running (asked " + resync::LocalTime(t0) + ")",
        "  members: 500/500 rows, finished " + resync::LocalTime(t0 + 5),
        "  threads: 100/400 rows, 50 rows/s, started " + resync::LocalTime(t0 + 5) + ", estimated end " +
            resync::LocalTime(t0 + 16),
        std::string("resync of members 7, 9: queued"), std::string("  members: queued")}) {
    EXPECT_NE(live.find(piece), std::string::npos) << piece << "\n" << live;
  }

  // Stored, without the service: averages, and what waits to be taken.
  std::vector<state::PendingRequest> pending(2);
  pending[0].request = {"3", std::string(resync::kAskKind), resync::AskBody({"threads", {}})};
  pending[1].request = {"4", std::string(resync::kCancelKind), "{}"};
  // Without rates the speed is the average since the table started: 100 rows between t0 + 5 and t0
  // + 10 give 20 rows/s. No end is estimated from an average.
  const std::string stored = resync::StatusText(s, pending, nullptr, t0 + 10);
  EXPECT_NE(stored.find("  threads: 100/400 rows, 20 rows/s on average"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("estimated end"), std::string::npos) << stored;
  EXPECT_NE(stored.find("resync of threads: waiting to be taken by replicate"), std::string::npos) << stored;
  EXPECT_NE(stored.find("cancel of every resync: waiting to be taken by replicate"), std::string::npos) << stored;

  state::ResyncState idle;
  EXPECT_EQ(resync::StatusText(idle, {}, nullptr, t0), "no resync queued or running\n");
  // The row count of a past resync is the sum over its tables, here 500 + 100. The match ends
  // before the finish time, which is not checked.
  idle.last = running;
  EXPECT_NE(resync::StatusText(idle, {}, nullptr, t0).find("last resync: members and threads, 600 rows, finished "),
            std::string::npos);
}

TEST(ControlServerTest, AnswersInOrderAndRefusesWhatItCannotRead) {
  testenv::TempDir tmp;
  util::Logger log;
  const std::string dir = tmp.path();
  control::Server server(dir, log);
  std::vector<std::string> seen;
  server.Handle("echo", [&](const std::string& body) {
    seen.push_back(body);
    return state::ControlReply{true, "got " + body};
  });
  // All three are posted before the one poll, so a single pass has to take them in posting order.
  auto a = state::PostRequest(dir, "echo", R"({"n":1})");
  // No handler is registered for this kind. It still has to get a reply, a refusal naming the
  // kinds that are answered, and must not hold up the request behind it.
  auto b = state::PostRequest(dir, "spool-list", "{}");
  auto c = state::PostRequest(dir, "echo", R"({"n":2})");
  ASSERT_TRUE(a && b && c);
  server.PollOnce();
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
  struct Want {
    const std::string& id;
    state::ControlReply reply;
  };
  const Want wants[] = {{*a, {true, R"(got {"n":1})"}},
                        {*b, {false, "unknown request \"spool-list\" (this replicate answers: echo)"}},
                        {*c, {true, R"(got {"n":2})"}}};
  for (const Want& w : wants) {
    auto r = state::ReadReply(dir, w.id);
    // Two checks in one: the read succeeded, and it found a reply.
    ASSERT_TRUE(r && *r) << w.id;
    EXPECT_EQ(**r, w.reply);
  }
  // Answered requests leave the directory, the refused one included; otherwise a later poll would
  // meet them again.
  auto left = state::PendingRequests(dir);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST(ControlServerTest, ACommandWaitsForTheHolderOrLeavesItsRequest) {
  testenv::TempDir tmp;
  util::Logger log;
  // The test does not create this subdirectory, so the first request is left where no service has
  // run yet.
  const std::string dir = tmp.path() + "/state";
  // No one holds the directory: kept for later.
  auto kept = control::Ask(dir, "echo", "{}", 2s);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->way, control::Outcome::Way::kKept);

  // Stays open to the end of the test, which makes this process the holder that the next request
  // reports.
  auto held = state::StateDir::Open(dir);
  ASSERT_TRUE(held) << held.error().message();
  // Held, but nobody answers: the request stays for the holder.
  auto late = control::Ask(dir, "echo", "{}", 50ms);
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->way, control::Outcome::Way::kNotTaken);
  EXPECT_EQ(late->holder, ::getpid());

  control::Server server(dir, log);
  int answered = 0;
  server.Handle("echo", [&](const std::string&) { return state::ControlReply{true, "answer " + std::to_string(++answered)}; });
  std::stop_source stop;
  server.Start(stop.get_token());
  // The kept ones are answered first, then this one, within a second or so.
  auto now = control::Ask(dir, "echo", "{}", 30s);
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->way, control::Outcome::Way::kAnswered);
  // The counter shows that both requests left behind survived and went first: the kept one got 1,
  // the one not taken got 2, this one 3.
  EXPECT_EQ(now->reply, (state::ControlReply{true, "answer 3"}));
  // The handler refers to answered, which is destroyed before server, so the polling has to end
  // here and not in the server's destructor.
  stop.request_stop();
  server.Stop();
}

}  // namespace
