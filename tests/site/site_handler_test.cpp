// The site client against real HTTP: the sitestub stand-in for the service's
// behaviour, and small in-process servers for replies the stand-in never
// sends (cut short, oversized) and for connection reuse.
#include "lib/site/site_handler.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>

#include <chrono>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "lib/site/http_client.h"
#include "lib/site/sign.h"
#include "tests/support/sitestub_process.h"
#include "tests/support/test_env.h"

namespace {

using forumkit::Body;
using forumkit::HandledResp;

// Two records that between them cover a numeric and a text primary id, set and unset optional
// fields, characters special to HTML, and non-ASCII bytes. Each call builds new ones, so a test
// may alter its own copy, as the NaN check does, without touching what WantRecords() encodes.
std::vector<HandledResp> Records() {
  HandledResp member;
  member.Replicate = true;
  member.PrimaryId = uint64_t{42};
  member.DataSource = "user";
  member.Action = "index";
  member.Version = 1700000000123;
  member.VersionType = "external";
  member.Data = Body{{"uid", uint32_t{42}}, {"username", std::string("bob <admin>")}, {"gender", uint8_t{1}}};
  HandledResp thread;
  thread.PrimaryId = std::string("thread-7");
  thread.Action = "create";
  thread.Data = Body{{"content", util::Bytes{"中文 & more"}}, {"tid", uint32_t{7}}};
  return {member, thread};
}

// What the stand-in should have decoded from Records().
nlohmann::json WantRecords() { return nlohmann::json::parse(*forumkit::EncodeRecords(Records())); }

// A logger writing to a file of its own, read back by Lines().
class LogFile {
 public:
  // O_CLOEXEC keeps the descriptor out of programs started while the log is open, and O_APPEND
  // puts each write at the end of the file.
  LogFile() : path_(dir_.path() + "/site.log") {
    log_.SetOutputFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }
  util::Logger& log() { return log_; }
  // Reads the file anew on each call, so the result is what had been written by then. A file that
  // cannot be opened gives no lines.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  // The order of these members matters: path_ is built from dir_ in the constructor, so dir_ has
  // to come first. Destruction runs the other way, so the logger goes before the directory its
  // file is in.
  testenv::TempDir dir_;
  std::string path_;
  util::Logger log_;
};

// Checks with EXPECT, since gtest's ASSERT macros need a function returning void. RetrySend is
// given no logger and yet writes to this one, so the handler keeps using it: callers declare their
// LogFile before the handler, which makes the log outlive it.
std::unique_ptr<site::SiteHandler> MakeHandler(const std::string& base, bool gzip, util::Logger& log,
                                               std::string_view token = testenv::kSitestubToken,
                                               std::string_view hostname = "bbs") {
  auto url = site::ParseSiteUrl(base);
  EXPECT_TRUE(url.has_value()) << base;
  auto h = site::NewSiteHandler(hostname, token, gzip, log, *url);
  EXPECT_TRUE(h.has_value()) << h.error().message();
  return std::move(*h);
}

// Fetches the stub's whole record list and keeps the entries for one endpoint, in the order the
// stub gave them. Notifications and heartbeats are told apart this way, so a count for one is not
// disturbed by the other.
std::vector<nlohmann::json> RecordsOf(const testenv::SitestubProcess& stub, std::string_view endpoint) {
  auto all = stub.Records();
  EXPECT_TRUE(all.has_value()) << all.error().message();
  std::vector<nlohmann::json> out;
  for (auto& r : *all) {
    // Moving is fine here, since the list is this function's own and is dropped on return.
    if (r["endpoint"] == endpoint) out.push_back(std::move(r));
  }
  return out;
}

TEST(SiteHandlerTest, SendSignsAndPostsPlainAndGzip) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    // The macro sits inside the loop, so each pass has its own stub with its own counters. That is
    // why both passes can expect "task-1" and exactly one record.
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    ASSERT_TRUE(stub.Start().has_value());
    LogFile log;
    auto h = MakeHandler(stub.base_url(), gzip, log.log());
    const auto records = Records();

    auto id = h->Send(records, "content");
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(*id, site::TaskId::Text("task-1"));

    auto got = RecordsOf(stub, "notification");
    ASSERT_EQ(got.size(), 1u);
    const auto& r = got[0];
    EXPECT_EQ(r["sign_ok"], true) << r.dump();  // the stand-in recomputes it over the received bytes
    EXPECT_EQ(r["path_hostname"], "bbs");
    EXPECT_EQ(r["hostname"], "bbs");
    EXPECT_EQ(r["index"], "content");
    EXPECT_EQ(r["content_type"], gzip ? "application/json-gzip" : "application/json");
    EXPECT_EQ(r["user_agent"], "Morvell(bbs) Replication libcurl/1.0.0");
    // Compared as parsed JSON, so spacing and the order of object members do not count. The
    // expected value comes from EncodeRecords itself, so this shows that the records arrive whole,
    // not that the encoder's format is right.
    EXPECT_EQ(r["records"], WantRecords());
    const std::string json = *forumkit::EncodeRecords(records);
    if (gzip) {
      // The digest (and so the signature) covers the compressed bytes.
      EXPECT_NE(r["body_md5"], site::Md5Hex(json));
      EXPECT_NE(r["body_bytes"], json.size());
    } else {
      EXPECT_EQ(r["body_md5"], site::Md5Hex(json));
    }
    // A send that succeeds leaves no trace in the log.
    EXPECT_TRUE(log.Lines().empty());
  }
}

// Each row starts a stub with its own options, sends once and compares the outcome. A row expects
// an exact error text, the start of one (where the rest is the parser's or the service's wording),
// or, with both left empty, success with want_id.
TEST(SiteHandlerTest, SendFailureAndReplyTable) {
  struct Case {
    std::string name;
    std::vector<std::string> stub_options;
    std::string want_error = {};  // exact text; empty with want_prefix empty: success
    std::string want_prefix = {};
    site::TaskId want_id = {};
    // Given to the handler alone. The stub is not told of it, so a row with another token makes
    // the two sides compute different signatures.
    std::string token = testenv::kSitestubToken;
  };
  const Case cases[] = {
      {"status 503", {"--status", "503"}, "none 200 status code: 503"},
      {"status 503 with a good JSON body",
       {"--status", "503", "--reply-body", R"({"code":0,"data":{"task_id":"x"}})"},
       "none 200 status code: 503"},
      {"code with text", {"--code", "7", "--text", "index closed"}, "index closed"},
      {"service rejects the signature", {}, "", "sign mismatch", {}, "wrong-token"},
      {"no task id", {"--no-task-id"}, "missing task id"},
      {"data null", {"--reply-body", R"({"code":0,"text":"","time":1,"data":null})"}, "missing task id"},
      {"data absent", {"--reply-body", R"({"code":0})"}, "missing task id"},
      {"not JSON", {"--reply-body", "<html>busy</html>"}, "", "decode reply: "},
      {"JSON cut short", {"--reply-body", R"({"code":0,"data":{"task_id":"x")"}, "", "decode reply: "},
      {"code out of range",
       {"--reply-body", R"({"code":300,"data":{"task_id":"x"}})"},
       R"(decode reply: "code" must be an integer in 0..255, got number 300)"},
      {"data not an object", {"--reply-body", R"({"code":0,"data":["x"]})"},
       R"(decode reply: "data" must be an object or null, got array)"},
      {"time of the wrong type", {"--reply-body", R"({"code":0,"time":"now","data":{"task_id":"x"}})"},
       R"(decode reply: "time" must be an unsigned integer, got string)"},
      {"numeric task id", {"--reply-body", R"({"code":0,"data":{"task_id":12}})"}, "", "", site::TaskId::Number(12.0)},
      {"null task id", {"--reply-body", R"({"code":0,"data":{"task_id":null}})"}, "", "", {}},
      {"other members ignored", {"--reply-body", R"({"code":0,"extra":[1],"data":{"task_id":"t","n":1}})"}, "",
       "", site::TaskId::Text("t")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    ASSERT_TRUE(stub.Start(c.stub_options).has_value());
    LogFile log;
    auto h = MakeHandler(stub.base_url(), false, log.log(), c.token);
    auto id = h->Send(Records(), "user");
    if (c.want_error.empty() && c.want_prefix.empty()) {
      // ASSERT, because the id is dereferenced next. For the null task id row want_id is a default
      // TaskId, so a null id counts as success, unlike absent data, which is an error.
      ASSERT_TRUE(id.has_value()) << id.error().message();
      EXPECT_EQ(*id, c.want_id);
      EXPECT_EQ(site::TaskIdValue(*id), site::TaskIdValue(c.want_id));
      continue;
    }
    ASSERT_FALSE(id.has_value());
    if (!c.want_error.empty()) {
      EXPECT_EQ(id.error().message(), c.want_error);
    }
    // Holds for rows with an exact text too: their want_prefix is empty, and every string starts
    // with the empty string.
    EXPECT_TRUE(id.error().message().starts_with(c.want_prefix)) << id.error().message();
    // The token signs the request and must not show up in an error, whichever stage failed.
    EXPECT_EQ(id.error().message().find(c.token), std::string::npos);
    // One request, although it failed: Send makes a single attempt, and trying again is left to
    // RetrySend.
    EXPECT_EQ(RecordsOf(stub, "notification").size(), 1u);
    EXPECT_TRUE(log.Lines().empty());  // Send itself never logs
  }
}

// Covers three failures in which the service gives no reply: the body cannot be encoded, the
// address cannot be built, and nobody accepts the connection. The order matters, as the request
// count has to be read between the second and the third.
TEST(SiteHandlerTest, SendFailsBeforeOrWithoutAServer) {
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start().has_value());
  LogFile log;
  auto h = MakeHandler(stub.base_url(), true, log.log());

  // A body without JSON form is never sent.
  std::vector<HandledResp> nan = Records();
  // JSON has no way to write NaN, so the encoder reports an error in place of a body.
  nan[0].Data->Set("score", std::numeric_limits<double>::quiet_NaN());
  auto enc = h->Send(nan, "user");
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().message(), "json: unsupported value: NaN");

  // A host name that cannot go into an address is refused before sending.
  auto bad = MakeHandler(stub.base_url(), false, log.log(), testenv::kSitestubToken, "b b");
  // MakeHandler accepted "b b", so the name is first refused when a request address is built from
  // it. The message shows the name as given, with its space.
  auto built = bad->Send(Records(), "user");
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().message().starts_with("post " + stub.base_url() + "/notification/b b/user/async: "))
      << built.error().message();

  auto stats = stub.Stats();
  ASSERT_TRUE(stats.has_value());
  // Still zero after two failed sends, which shows that neither of them reached the service.
  EXPECT_EQ((*stats)["requests"], 0);

  // Nobody listening: the transport's error, the address without its query.
  ASSERT_TRUE(stub.Stop().has_value());
  // Uses the handler made while the stub was running: base_url() stays the same, but nothing
  // listens there any more.
  auto refused = h->Send(Records(), "user");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("post " + stub.base_url() + "/notification/bbs/user/async: "))
      << refused.error().message();
  // Without its first letter, the word matches both "Connect" and "connect".
  EXPECT_NE(refused.error().message().find("onnect"), std::string::npos) << refused.error().message();
}

// The log lines of RetrySend: level, message and the two fields.
void ExpectRetryLines(const std::vector<std::string>& lines, size_t n, const std::string& msg) {
  // An ASSERT in a helper leaves the helper, not the calling test. Here it keeps the loop from
  // reading past the end when there are fewer lines than expected.
  ASSERT_EQ(lines.size(), n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(lines[i]);
    // The retries field counts from 0: the first failed attempt logs retries=0 and the third
    // retries=2.
    EXPECT_NE(lines[i].find(" level=error msg=\"" + msg + "\" action=send retries=" + std::to_string(i)),
              std::string::npos);
    EXPECT_EQ(lines[i].find(testenv::kSitestubToken), std::string::npos);
  }
}

// Every attempt fails, so RetrySend uses up its three tries and returns the last error. The body
// stays the same between attempts, while the random value and the signature are made anew for
// each.
TEST(SiteHandlerTest, RetrySendMakesThreeSignedAttempts) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    ASSERT_TRUE(stub.Start({"--status", "500"}).has_value());
    LogFile log;
    auto h = MakeHandler(stub.base_url(), gzip, log.log());
    auto id = h->RetrySend(Records(), "thread");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), "none 200 status code: 500");
    // Three lines for three attempts, so the last failure is logged as well as returned.
    ExpectRetryLines(log.Lines(), 3, "none 200 status code: 500");

    auto got = RecordsOf(stub, "notification");
    ASSERT_EQ(got.size(), 3u);
    std::set<std::string> rands, signs;
    for (const auto& r : got) {
      EXPECT_EQ(r["sign_ok"], true);
      EXPECT_EQ(r["index"], "thread");
      EXPECT_EQ(r["body_md5"], got[0]["body_md5"]);  // same bytes each time
      EXPECT_TRUE(r["time"].is_number_integer());
      rands.insert(r["rand"]);
      signs.insert(r["sign"]);
    }
    // A set drops duplicates, so a size of 3 means that no two attempts shared a value.
    EXPECT_EQ(rands.size(), 3u);
    EXPECT_EQ(signs.size(), 3u);
  }
}

// A 429 or 503 with Retry-After pauses the next attempt (and every other
// send) for that long where the client is told to; anything else, or a
// client not told to, tries again as before.
TEST(SiteHandlerTest, RetryAfterPausesSendingWhenAsked) {
  struct Case {
    const char* name;
    std::string status;
    // Empty stands for a date worked out when the row runs, since a fixed one would soon lie in
    // the past.
    std::string retry_after;
    bool pause;
    bool paused;  // the second attempt came a second or more after the first
  };
  const Case cases[] = {
      {"429, seconds", "429", "1", true, true},
      {"503, an HTTP date two seconds on", "503", "", true, true},
      {"500 is no pause", "500", "1", true, false},
      {"not told to pause: attempts as before", "429", "1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    std::string retry_after = c.retry_after;
    if (retry_after.empty()) {
      // Two seconds on; the date has whole seconds, so at least a second.
      const std::time_t at = std::time(nullptr) + 2;
      std::tm tm{};
      gmtime_r(&at, &tm);
      char buf[64];
      // The header's date form is in GMT with English day and month names. strftime gives those
      // names in the "C" locale, in which a program starts until it calls setlocale.
      std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      retry_after = buf;
    }
    // With --faults-first 1 the fault applies to the first reply alone, so the second attempt
    // succeeds and exactly two requests are recorded.
    ASSERT_TRUE(stub.Start({"--status", c.status, "--retry-after", retry_after, "--faults-first", "1"}).has_value());
    LogFile log;
    auto h = MakeHandler(stub.base_url(), false, log.log());
    // The first and last rows send the same 429 with a Retry-After of 1 and differ only in this
    // flag, so the flag alone decides whether the client waits.
    h->SetLimits(0, c.pause);
    auto id = h->RetrySend(Records(), "user");
    ASSERT_TRUE(id.has_value()) << id.error().message();
    auto got = RecordsOf(stub, "notification");
    ASSERT_EQ(got.size(), 2u);
    // Both times are arrivals noted by the stub, in microseconds, so the gap does not include the
    // time taken to start it or to read its records.
    const int64_t gap_us = got[1]["received_at_us"].get<int64_t>() - got[0]["received_at_us"].get<int64_t>();
    if (c.paused) {
      EXPECT_GE(gap_us, 1'000'000) << "the second attempt did not wait";
      const auto lines = log.Lines();
      // Looks through all the lines, as a failed attempt writes a line of its own besides the
      // warning.
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("level=warning msg=\"the site asks to pause sending\"") != std::string::npos;
      })) << lines.front();
    } else {
      // The gap has no upper limit in these rows, since a slow machine could stretch it. That no
      // pause took place is judged by the log.
      for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("pause"), std::string::npos) << line;
    }
  }
}

// With a cap, notifications never come faster than it allows (a second's
// worth at once, then the rate), however many senders there are.
TEST(SiteHandlerTest, TheCapHoldsForEverySender) {
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start().has_value());
  LogFile log;
  auto h = MakeHandler(stub.base_url(), false, log.log());
  constexpr double kRate = 20;
  // Set before any sender starts, so all 40 sends run under the cap.
  h->SetLimits(kRate, false);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The empty stop token can never ask for a stop. Even threads send as live and odd ones as
        // background, so both priorities draw on the same cap while competing for it.
        auto id = h->RetrySend(Records(), "user", {}, util::kOnce,
                               t % 2 == 0 ? site::Priority::kLive : site::Priority::kBackground);
        EXPECT_TRUE(id.has_value());
      }
    });
  }
  for (std::thread& s : senders) s.join();
  auto got = RecordsOf(stub, "notification");
  ASSERT_EQ(got.size(), 40u);
  std::vector<int64_t> at;
  for (const auto& r : got) at.push_back(r["received_at_us"].get<int64_t>());
  // Sorted, so that every span taken below is zero or more.
  std::sort(at.begin(), at.end());
  // Any run of requests: no more than the rate allows over its span, plus
  // the second's worth kept (and one for the clocks' granularity). The
  // times are the stub's, on arrival: a request held up on its way (a busy
  // machine, a sanitizer build) shortens the span that follows it, so the
  // span gets a quarter of a second of slack; without the cap all 40 come
  // within milliseconds, far beyond it.
  constexpr double kArrivalSlack = 0.25;
  for (size_t i = 0; i < at.size(); ++i) {
    for (size_t j = i; j < at.size(); ++j) {
      const double span = static_cast<double>(at[j] - at[i]) / 1e6;
      // With a rate of 20, a span of zero allows 20 * 0.25 + 20 + 1 = 26 requests. All 40 together
      // need a span of at least 0.7 s, as 20 * (0.7 + 0.25) + 21 = 40. Every pair of start and end
      // is tried, so a burst in the middle is caught even when the average rate is low.
      EXPECT_LE(static_cast<double>(j - i + 1), kRate * (span + kArrivalSlack) + kRate + 1) << i << ".." << j;
    }
  }
}

// The stub fails the first two requests and accepts the third. Its task ids count failed requests
// too, hence "task-3", and the two failures log retries=0 and retries=1.
TEST(SiteHandlerTest, RetrySendStopsAtTheFirstSuccess) {
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start({"--fail-first", "2"}).has_value());
  LogFile log;
  auto h = MakeHandler(stub.base_url(), true, log.log());
  auto id = h->RetrySend(Records(), "user");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, site::TaskId::Text("task-3"));
  ExpectRetryLines(log.Lines(), 2, "none 200 status code: 500");
  EXPECT_EQ(RecordsOf(stub, "notification").size(), 3u);
}

TEST(SiteHandlerTest, ManyThreadsShareOneHandler) {
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start().has_value());
  LogFile log;
  auto h = MakeHandler(stub.base_url(), true, log.log());
  constexpr int kThreads = 8, kEach = 20;
  // Guards ids and errors. It is taken after Send returns, so the sends themselves overlap.
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::string> errors;
  {
    // The jthreads join at the end of this block, which is why ids and errors can be read below
    // without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Even threads send the first record and odd ones the second, so different bodies are in
        // flight through one handler at the same time.
        std::vector<HandledResp> one = {Records()[t % 2]};
        for (int i = 0; i < kEach; ++i) {
          auto id = h->Send(one, "user");
          std::lock_guard lock(mu);
          if (id) ids.insert(*id->text()); else errors.push_back(id.error().message());
        }
      });
    }
  }
  // The streamed part is evaluated only when the check fails, and then errors is not empty, so
  // front() has an element to return.
  EXPECT_TRUE(errors.empty()) << errors.front();
  // 8 * 20 = 160 different ids. A reply handed to the wrong sender would show as a duplicate and
  // make the set smaller.
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
  auto got = RecordsOf(stub, "notification");
  ASSERT_EQ(got.size(), size_t{kThreads * kEach});
  for (const auto& r : got) EXPECT_EQ(r["sign_ok"], true);
}

// The handler is built with gzip on, yet each beat must arrive with an empty body and the plain
// content type. Beats are signed like notifications, each with its own random value.
TEST(SiteHandlerTest, HeartbeatIsSignedEmptyAndNeverCompressed) {
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start().has_value());
  LogFile log;
  auto h = MakeHandler(stub.base_url(), /*gzip=*/true, log.log());
  {
    // HealthReport keeps its thread until the token asks it to stop. The jthread supplies that
    // token and, on leaving the block, requests the stop and joins.
    std::jthread ticker([&](std::stop_token st) { h->HealthReport(st, std::chrono::milliseconds(50)); });
    // Bounds the wait, so that missing beats fail the count below instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (RecordsOf(stub, "heart-beat").size() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }  // stops the ticker and joins its beats
  auto beats = RecordsOf(stub, "heart-beat");
  // At least three, not exactly: more beats may arrive between the last poll and the stop.
  ASSERT_GE(beats.size(), 3u);
  std::set<std::string> rands;
  for (const auto& r : beats) {
    EXPECT_EQ(r["sign_ok"], true) << r.dump();
    EXPECT_EQ(r["path_hostname"], "bbs");
    EXPECT_EQ(r["body_bytes"], 0);
    EXPECT_EQ(r["body_md5"], "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(r["content_type"], "application/json");
    EXPECT_EQ(r["user_agent"], "Morvell(bbs) Replication libcurl/1.0.0");
    rands.insert(r["rand"]);
  }
  EXPECT_EQ(rands.size(), beats.size());
  EXPECT_TRUE(RecordsOf(stub, "notification").empty());
  EXPECT_TRUE(log.Lines().empty());
}

// With a period of an hour, a beat within the first 200 ms could only come from sending before
// waiting. Leaving the block then joins the thread, so the test also hangs unless a stop cuts the
// hour's wait short.
TEST(SiteHandlerTest, HeartbeatWaitsOnePeriodAndStopsOnRequest) {
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start().has_value());
  LogFile log;
  auto h = MakeHandler(stub.base_url(), false, log.log());
  {
    std::jthread ticker([&](std::stop_token st) { h->HealthReport(st, std::chrono::hours(1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto stats = stub.Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ((*stats)["heartbeats"], 0);
}

// An in-process server for replies the stand-in does not produce.
class LocalServer {
 public:
  // Sets the route and binds before the thread starts, so port_ is known by the time base_url()
  // can be called. It returns once the server is running, so a test can send straight away. The
  // handler runs on the server's threads, so whatever it shares with the test needs a lock.
  explicit LocalServer(std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    // Matches a POST to any path, so the handler sees the request whatever address the client
    // builds.
    server_.Post(R"(/.*)", std::move(handler));
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The thread holds a pointer to this object, which therefore has to stay where it is. The
    // jthread member rules out copying, and the declared destructor means no move is generated.
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    // stop() makes listen_after_bind return. Joining first would wait for ever.
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

// In both rows the HTTP status is fine and the body is what fails, and the error still has to name
// the address that was posted to.
TEST(SiteHandlerTest, RepliesCutShortOrTooLongAreReadErrors) {
  LogFile log;
  struct Case {
    std::string name;
    std::function<void(const httplib::Request&, httplib::Response&)> handler;
    std::string want_part;
  };
  const Case cases[] = {
      {"cut short",
       [](const httplib::Request&, httplib::Response& res) {
         // Announces a length of 100 while the provider writes only 9 bytes, so 100 - 9 = 91 are
         // missing when the connection closes, the number libcurl reports.
         res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
           sink.write(R"({"code":0)", 9);
           return false;  // drop the connection 91 bytes early
         });
       },
       "transfer closed with 91 bytes remaining"},
      {"too long",
       [](const httplib::Request&, httplib::Response& res) {
         // (1 << 20) + 1 is 1048577 bytes, one more than the limit named in the error.
         res.set_content(std::string((1 << 20) + 1, ' '), "application/json");
       },
       "reply body larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server(c.handler);
    auto h = MakeHandler(server.base_url(), false, log.log());
    auto id = h->Send(Records(), "user");
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().message().starts_with("post " + server.base_url() + "/notification/bbs/user/async: "))
        << id.error().message();
    EXPECT_NE(id.error().message().find(c.want_part), std::string::npos) << id.error().message();
  }
}

TEST(SiteHandlerTest, KeepsConnectionsAlive) {
  // Declared before the server, as are the ports, because its handler uses both by reference until
  // the server has been stopped.
  std::mutex mu;
  std::vector<int> ports;
  LocalServer server([&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      // The client's port tells connections apart: requests over one kept connection show the same
      // port, while a new connection normally gets another.
      ports.push_back(req.remote_port);
    }
    res.set_content(R"({"code":0,"data":{"task_id":"k"}})", "application/json");
  });
  LogFile log;
  auto h = MakeHandler(server.base_url(), false, log.log());
  for (int i = 0; i < 4; ++i) {
    auto id = h->Send(Records(), "user");
    ASSERT_TRUE(id.has_value()) << id.error().message();
  }
  // The server is still running here, so the lock is taken for reading as well.
  std::lock_guard lock(mu);
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 1u) << "one connection for sequential sends";
}

// The stub holds its reply for 3000 ms against a limit of 300 ms, so the client has to give up
// first. It calls HttpClient directly, since MakeHandler offers no way to set the limit.
TEST(HttpClientTest, RequestTimeLimit) {
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start({"--delay-ms", "3000"}).has_value());
  site::HttpClient client(site::HttpClientOptions{.user_agent = "t", .request_timeout = std::chrono::milliseconds(300)});
  auto headers = site::HeaderList::Make({"Content-Type: application/json"});
  ASSERT_TRUE(headers.has_value());
  auto reply = client.Post(stub.base_url() + "/notification/bbs/user/async?x=1", *headers, "[]",
                           site::HttpClient::Reply::kRead);
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().message().find("timed out"), std::string::npos) << reply.error().message();
  // The address was posted with a query, and the error must leave it out.
  EXPECT_EQ(reply.error().message().find("x=1"), std::string::npos);
}

// A stop ends a send at once, whether it comes while the service is slow to
// reply or before the request: the send fails as cancelled, is neither
// retried nor logged.
TEST(HttpClientTest, StopEndsASendAtOnce) {
  struct Case {
    const char* name;
    bool stop_first;    // stop requested before the send starts
    int want_requests;  // notifications the stub received
  };
  const Case cases[] = {
      {"stop while the reply is delayed", false, 1},
      {"stop before the send", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    // The delay of 20 s is longer than the stopper's wait of up to 10 s, so the reply cannot
    // arrive before the stop.
    ASSERT_TRUE(stub.Start({"--delay-ms", "20000"}).has_value());
    LogFile log;
    auto h = MakeHandler(stub.base_url(), false, log.log());
    std::stop_source stop;
    if (c.stop_first) stop.request_stop();
    // This value stands when the stop comes first. Otherwise the stopper overwrites it, and the
    // join below makes that write visible before it is read.
    std::chrono::steady_clock::time_point stopped_at = std::chrono::steady_clock::now();
    std::jthread stopper([&] {
      if (c.stop_first) return;
      // Once the stub holds the request, so the stop meets a request in flight.
      stub.WaitForNotifications(1, std::chrono::seconds(10));  // the checks below tell if not
      stopped_at = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    auto id = h->RetrySend(Records(), "user", stop.get_token());
    // Taken before the join, so waiting for the stopper does not count towards the time the send
    // took.
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind(), util::ErrorKind::kCancelled);
    // The same text in both rows: the caller cannot tell from it whether the request had already
    // gone out.
    EXPECT_EQ(id.error().message(), "post " + stub.base_url() + "/notification/bbs/user/async: stopped");
    // At once: not at the next once-a-second progress call, let alone the reply.
    EXPECT_LT(returned - stopped_at, std::chrono::milliseconds(500));
    auto stats = stub.Stats();
    ASSERT_TRUE(stats.has_value());
    // One request, not three, where the stop met a request in flight: a cancelled attempt is not
    // followed by another.
    EXPECT_EQ((*stats)["notifications"], c.want_requests);
    EXPECT_TRUE(log.Lines().empty());
  }
}

}  // namespace
