// Pieces of the site client that need no server: signing, random strings,
// gzip, reply decoding, the base address, the send cap's bucket and
// Retry-After values.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdlib>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/site/api_resp.h"
#include "lib/site/gzip.h"
#include "lib/site/random.h"
#include "lib/site/send_gate.h"
#include "lib/site/sign.h"
#include "lib/site/site_url.h"

namespace {

// Vectors computed with coreutils md5sum, e.g.
//   printf '%s' 'bbs|secret-token|a1b2c3|<md5>|1700000000' | md5sum | tr a-f A-F
TEST(SignTest, MatchesIndependentDigests) {
  const std::string body = R"([{"id":1,"action":"index","body":{"uid":1}}])";
  EXPECT_EQ(site::Md5Hex(body), "a6e9cc470bb1d8e8e3709ebf77cca2c6");
  EXPECT_EQ(site::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  struct Case {
    std::string hostname, token, rand, md5;
    int64_t time;
    std::string want;
  };
  const Case cases[] = {
      {"bbs", "secret-token", "a1b2c3", "a6e9cc470bb1d8e8e3709ebf77cca2c6", 1700000000,
       "3E98CC5170B7FDFE951FBE89EB3BCEAB"},
      {"bbs", "secret-token", "a1b2c3", "d41d8cd98f00b204e9800998ecf8427e", 1700000000,
       "2F3953B648F22C2F001AEAFF9B3FE458"},
      {"中文 host", "t", "zzzzzz", "a6e9cc470bb1d8e8e3709ebf77cca2c6", -5, "7D60D2ED279559346B79E85412701960"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(site::Sign(c.hostname, c.token, c.rand, c.md5, c.time), c.want);
  }
}

TEST(RandomTest, AlphabetLengthAndSpread) {
  std::map<char, int> counts;
  // 2000 draws of 18 characters give 36000 characters, or 1000 for each of the 36. The standard
  // deviation is about 31, so the bounds of 700 and 1300 lie more than nine deviations out and
  // chance alone will not trip them.
  constexpr int kDraws = 2000;
  for (int i = 0; i < kDraws; ++i) {
    const std::string r = site::getRandom(18);
    ASSERT_EQ(r.size(), 18u);
    for (char c : r) counts[c]++;
  }
  // Exactly 36 distinct characters, each of them in 0-9 or a-z by the check below, means that the
  // whole alphabet occurs and nothing else does.
  ASSERT_EQ(counts.size(), 36u);
  for (const auto& [c, n] : counts) {
    SCOPED_TRACE(std::string(1, c));
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'));
    // 1000 expected per character; a fair generator stays far inside this.
    EXPECT_GT(n, 700);
    EXPECT_LT(n, 1300);
  }
  EXPECT_EQ(site::getRandom(0), "");
}

TEST(RandomTest, ThreadsDrawDifferentSequences) {
  constexpr int kThreads = 16;
  // Sized before the threads start, so each one writes its own element and the vector does not
  // reallocate under them.
  std::vector<std::string> first(kThreads);
  {
    // The jthreads join when this block closes, which makes `first` complete and free of writers
    // before it is read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&first, i] { first[i] = site::getRandom(24); });
  }
  // The set drops duplicates, so equal sizes mean 16 different strings. Threads that started from
  // the same generator state would repeat one another here.
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), first.size());
}

TEST(GzipTest, CompleteStreamRoundTrips) {
  // One compressor serves all the inputs in turn, so state left over from one of them would show
  // up in the next.
  site::Gzipper gz(2);
  const std::string inputs[] = {"", "[]", std::string(100000, 'a') + "中文", R"([{"id":1}])"};
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.size());
    auto out = gz.Compress(in);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_GE(out->size(), 18u);  // 10-byte header + 8-byte trailer at least
    // 0x1f 0x8b are the two identification bytes that open every gzip member.
    EXPECT_EQ(static_cast<unsigned char>((*out)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*out)[1]), 0x8b);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    // The buffer has exactly the size of the input. A stream that unpacks to more fails for lack
    // of space, and one that unpacks to less is caught by comparing the first `out_len` bytes. The
    // empty input has to succeed with no output space at all.
    std::string back(in.size(), '\0');
    size_t in_used = 0, out_len = 0;
    const auto rc = libdeflate_gzip_decompress_ex(d, out->data(), out->size(), back.data(), back.size(),
                                                  &in_used, &out_len);
    // Freed before the assertion, because a failed ASSERT returns from the test at once.
    libdeflate_free_decompressor(d);
    ASSERT_EQ(rc, LIBDEFLATE_SUCCESS);
    EXPECT_EQ(in_used, out->size());  // one member, nothing after it
    EXPECT_EQ(back.substr(0, out_len), in);
  }
}

TEST(ApiRespTest, Decode) {
  struct Case {
    std::string body;
    // The defaults from here on are what a reply decodes to when a field is absent or null, so
    // short rows such as `{}` and `null` check all of them.
    std::string want_error = {};  // empty: must decode
    uint8_t code = 0;
    std::string text = {};
    uint64_t time = 0;
    std::string data = "null";  // JSON of Data
  };
  // Keys match by exact case: in the third row "Code":5 is ignored and the code stays 0, "other"
  // is dropped, and Data comes back with its keys sorted, "n" before "task_id". The code must fit
  // eight bits, so 255 passes and 300 is an error rather than wrapping to 44. 1.0 is refused
  // although its value is whole.
  const Case cases[] = {
      {R"({"code":0,"text":"","time":1700000000,"data":{"task_id":"t-1"}})", "", 0, "", 1700000000,
       R"({"task_id":"t-1"})"},
      {R"({"code":255,"text":"busy"})", "", 255, "busy"},
      {R"({"data":{"task_id":12,"n":[1]},"other":{"x":1},"Code":5})", "", 0, "", 0, R"({"n":[1],"task_id":12})"},
      {R"({"code":null,"text":null,"time":null,"data":null})", ""},
      {"null", ""},
      {R"({})", ""},
      {R"({"code":300})", R"(decode reply: "code" must be an integer in 0..255, got number 300)"},
      {R"({"code":-1})", R"(decode reply: "code" must be an integer in 0..255, got number -1)"},
      {R"({"code":1.0})", R"(decode reply: "code" must be an integer in 0..255, got number 1.0)"},
      {R"({"code":"0"})", R"(decode reply: "code" must be an integer in 0..255, got string)"},
      {R"({"text":5})", R"(decode reply: "text" must be a string, got number 5)"},
      {R"({"time":-1})", R"(decode reply: "time" must be an unsigned integer, got number -1)"},
      {R"({"time":"now"})", R"(decode reply: "time" must be an unsigned integer, got string)"},
      {R"({"data":[1]})", R"(decode reply: "data" must be an object or null, got array)"},
      {R"({"data":"x"})", R"(decode reply: "data" must be an object or null, got string)"},
      {R"([1,2])", "decode reply: want a JSON object, got array"},
      {R"("ok")", "decode reply: want a JSON object, got string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = site::DecodeApiResp(c.body);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Code, c.code);
    EXPECT_EQ(got->Text, c.text);
    EXPECT_EQ(got->Time, c.time);
    EXPECT_EQ(got->Data, c.data);
  }
  // Not JSON at all, or cut short: the parser's own words.
  for (const char* bad : {"<html>", R"({"code":0,"data":{"task_id":"x")", ""}) {
    SCOPED_TRACE(bad);
    auto got = site::DecodeApiResp(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("decode reply: ")) << got.error().message();
  }
}

TEST(ApiRespTest, TaskIdValue) {
  struct Case {
    site::TaskId id;
    util::Value want;
  };
  // Strings and numbers map to their own kinds of Value. An unset id and a JSON null both become
  // Absent, while other JSON such as `true` or an object is kept as its source text.
  const Case cases[] = {
      {site::TaskId::Text("t-1"), std::string("t-1")},
      {site::TaskId::Number(12), 12.0},
      {site::TaskId::Number(1.5), 1.5},
      {site::TaskId(), util::Absent{}},
      {site::TaskId::Json("null"), util::Absent{}},
      {site::TaskId::Json("true"), std::string("true")},
      {site::TaskId::Json(R"({"a":1})"), std::string(R"({"a":1})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(util::ToText(c.want));
    EXPECT_EQ(site::TaskIdValue(c.id), c.want);
  }
}

TEST(SiteUrlTest, Parse) {
  struct Case {
    std::string in;
    std::string want_base;  // empty: must fail
  };
  // An accepted address is scheme, host and optional port with at most one slash after them. The
  // base comes back with a lower-case scheme and without that slash. Ports 1 and 65535 pass, 0 and
  // 65536 do not, and a colon with no digits after it is refused as well.
  const Case cases[] = {
      {"https://index.example.com", "https://index.example.com"},
      {"https://index.example.com/", "https://index.example.com"},
      {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:1", "http://localhost:1"},
      {"http://[::1]:65535/", "http://[::1]:65535"},
      {"http://[2001:db8::1]", "http://[2001:db8::1]"},
      {"https://a_b.example-1.com", "https://a_b.example-1.com"},
      {"", ""},
      {"index.example.com", ""},
      {"ftp://index.example.com", ""},
      {"https://", ""},
      {"https:///", ""},
      {"https://index.example.com/api", ""},
      {"https://index.example.com//", ""},
      {"https://index.example.com?x=1", ""},
      {"https://index.example.com#top", ""},
      {"https://user@index.example.com", ""},
      {"https://index.example.com:0", ""},
      {"https://index.example.com:65536", ""},
      {"https://index.example.com:", ""},
      {"https://index.example.com:80a", ""},
      {"https://index example.com", ""},
      {" https://index.example.com", ""},
      {"http://[::1", ""},
      {"http://.example.com", ""},
  };
  for (const Case& c : cases) {
    // The quotes keep the empty input and the one with a leading space readable in a failure
    // report.
    SCOPED_TRACE("\"" + c.in + "\"");
    auto got = site::ParseSiteUrl(c.in);
    if (c.want_base.empty()) {
      // The message is evaluated when the check fails, which is when `got` does hold a base.
      EXPECT_FALSE(got.has_value()) << got->base;
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->base, c.want_base);
    }
  }
}

TEST(SiteUrlTest, FromEnvironmentNamesTheSetting) {
  const char* old = std::getenv(site::kSiteUrlVariable);
  // Copied because the setenv and unsetenv calls below may invalidate the pointer from getenv.
  // After them `old` serves merely as a flag that tells an unset variable from an empty one.
  const std::string saved = old ? old : "";

  unsetenv(site::kSiteUrlVariable);
  auto missing = site::SiteUrlFromEnvironment();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "FORUMSYNC_SITE_URL is not set");

  setenv(site::kSiteUrlVariable, "ftp://x", 1);
  auto bad = site::SiteUrlFromEnvironment();
  ASSERT_FALSE(bad.has_value());
  // A bad value is reported with the variable's name, the value in quotes and then the reason, so
  // the message can be understood without knowing where the address came from.
  EXPECT_EQ(bad.error().message(), "FORUMSYNC_SITE_URL \"ftp://x\": scheme must be http or https");

  setenv(site::kSiteUrlVariable, "https://index.example.com/", 1);
  auto good = site::SiteUrlFromEnvironment();
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(good->base, "https://index.example.com");

  if (old) setenv(site::kSiteUrlVariable, saved.c_str(), 1); else unsetenv(site::kSiteUrlVariable);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The bucket over times it is given: a full second of tokens at the start,
// then the rate; background work only where live records leave room, never
// the last token.
TEST(TokenBucketTest, LiveFirstAndNeverMoreThanTheRate) {
  using Clock = site::TokenBucket::Clock;
  const Clock::time_point t0{};
  struct Step {
    const char* name;
    Clock::duration at;
    site::Priority who;
    bool live_waiting;
    std::optional<Clock::duration> want;  // none: taken
  };
  const auto kLive = site::Priority::kLive;
  const auto kBack = site::Priority::kBackground;
  std::vector<Step> steps;
  for (int i = 0; i < 10; ++i) steps.push_back({"a second's tokens at once", 0ms, kLive, false, std::nullopt});
  steps.push_back({"then one each tenth of a second", 0ms, kLive, false, 100ms});
  steps.push_back({"not before", 50ms, kLive, false, 50ms});
  steps.push_back({"on time", 100ms, kLive, false, std::nullopt});
  steps.push_back({"background needs two", 250ms, kBack, false, 50ms});
  steps.push_back({"and gets them", 300ms, kBack, false, std::nullopt});
  steps.push_back({"waits while live records wait", 2000ms, kBack, true, 100ms});
  steps.push_back({"live after a pause: a second's worth, no more", 5000ms, kLive, false, std::nullopt});
  site::TokenBucket bucket(10, t0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const auto got = bucket.Take(s.who, s.live_waiting, t0 + s.at);
    ASSERT_EQ(got.has_value(), s.want.has_value());
    if (got) {
      EXPECT_NEAR(std::chrono::duration<double>(*got).count(), std::chrono::duration<double>(*s.want).count(), 1e-6);
    }
  }
  EXPECT_NEAR(bucket.tokens(), 9, 1e-9);
  // Below two per second, two are kept, so background work still gets one.
  site::TokenBucket slow(0.5, t0);
  EXPECT_FALSE(slow.Take(kBack, false, t0));
  EXPECT_TRUE(slow.Take(kBack, false, t0));
}

TEST(RetryAfterTest, SecondsOrAnHttpDate) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* value;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"120", 120},
      {" 3 ", 3},
      {"0", 0},
      {"99999999999999999999999", 3600},
      {"7200", 3600},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:07 PST", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\"");
    const auto got = site::ParseRetryAfter(c.value, now);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.want);
    }
  }
}

}  // namespace
