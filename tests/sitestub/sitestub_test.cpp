// Drives the real sitestub over HTTP with requests signed here, independently
// of the site client, so that the stand-in itself is known to be right.
#include <libdeflate.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/sitestub_process.h"

namespace {

using nlohmann::json;

// Writes each digest byte as two hex digits, high half first, so the byte 0xd4 becomes "d4" and
// the 16 bytes give 32 characters. Both cases are needed: the body's digest enters the signed text
// in lower case, and the signature itself is upper case.
std::string Md5(std::string_view data, bool upper) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

// The body is represented by its digest, taken over the bytes as sent. A gzip body is therefore
// hashed in compressed form.
std::string Sign(const std::string& host, const std::string& token, const std::string& rand,
                 const std::string& body_md5, int64_t time) {
  return Md5(host + "|" + token + "|" + rand + "|" + body_md5 + "|" + std::to_string(time), true);
}

std::string Gzip(std::string_view data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  // The bound is the largest size the compressor can need for this input, so the call cannot run
  // out of room. The string is then cut to the size actually written.
  std::string out(libdeflate_gzip_compress_bound(c, data.size()), '\0');
  out.resize(libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One record has a number as id and no version; the other has a string id, an external version and
// a null body. Each accepted notification with this body adds 2 to the stub's record count.
const std::string kTwoRecords =
    R"([{"id":7,"action":"index","body":{"uid":7,"username":"ann"}},)"
    R"({"id":"thread-9","action":"delete","version":1700000000000,"version_type":"external","body":null}])";

// One request as a site client would form it; fields can be spoiled per case.
struct Call {
  bool heartbeat = false;
  // Kept apart from `hostname`, which goes into the query and the signature, so that a case can
  // make the two disagree.
  std::string path_host = "bbs";
  std::string index = "user";
  std::string hostname = "bbs";
  std::string token = testenv::kSitestubToken;
  std::string rand = "k3x9q0";
  // Evaluated as each Call is built and then fixed, so Target() gives the same signature however
  // often it is called. It is text so that a case can send something that is not a number.
  std::string time = std::to_string(Now());
  std::string content_type = "application/json";
  std::string body = kTwoRecords;
  std::optional<std::string> sign;  // default: the correct signature
  std::string drop;                 // query field left out

  // The signature is computed here from the fields as they are now. A case that changes the time
  // or the body is still signed correctly, and is refused for that change and not for its
  // signature. Values go into the query unescaped, so they must be characters a URL allows.
  std::string Target() const {
    // The text is joined here rather than by Sign(), which takes the time as an integer and could
    // not sign a malformed one such as "12ab".
    std::string s = sign ? *sign : Md5(hostname + "|" + token + "|" + rand + "|" + Md5(body, false) + "|" + time, true);
    std::string path = heartbeat ? "/heart-beat/" + path_host : "/notification/" + path_host + "/" + index + "/async";
    std::string query;
    for (auto [k, v] : {std::pair<std::string, std::string>{"hostname", hostname}, {"sign", s}, {"rand", rand}, {"time", time}}) {
      // A dropped field is still covered by the signature; it is merely absent from the query.
      if (k == drop) continue;
      // The first field actually written gets the "?", so the query stays well formed when
      // "hostname" is the one dropped.
      query += (query.empty() ? "?" : "&") + k + "=" + v;
    }
    return path + query;
  }
};

Call Heartbeat() {
  Call c;
  c.heartbeat = true;
  // A heartbeat is signed over the digest of an empty body, so the default records have to go.
  c.body.clear();
  return c;
}

struct Answer {
  // Stays 0 when no reply arrived, which matches no HTTP status a test expects.
  int status = 0;
  std::string body;
  json doc;  // discarded when the body is not JSON
};

// Sends `call` over a connection of its own; `receiver`, when given, takes
// the reply body piece by piece as it arrives and may end the transfer.
httplib::Result Send(uint16_t port, const Call& call, httplib::ContentReceiverWithProgress receiver = nullptr) {
  // Each call has its own client, so calls from several threads share no connection or state.
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(20, 0);
  httplib::Request req;
  req.method = "POST";
  req.path = call.Target();
  req.headers = {{"User-Agent", "Morvell(bbs) Replication test/1.0.0"}, {"Content-Type", call.content_type}};
  req.body = call.body;
  // With a receiver set the body goes to it and is not collected in the result. An empty one
  // leaves the body in `res->body`, as Post() needs.
  req.content_receiver = std::move(receiver);
  return cli.send(req);
}

Answer Post(uint16_t port, const Call& call) {
  auto res = Send(port, call);
  Answer a;
  if (!res) {
    // A transport failure is recorded here, and the caller gets an answer with status 0.
    ADD_FAILURE() << "POST " << call.Target() << ": " << httplib::to_string(res.error());
    return a;
  }
  a.status = res->status;
  a.body = res->body;
  // The last argument turns exceptions off, so a body that is not JSON yields a discarded value
  // for the caller to test.
  a.doc = json::parse(a.body, nullptr, false);
  return a;
}

json Stats(const testenv::SitestubProcess& stub) {
  auto s = stub.Stats();
  EXPECT_TRUE(s.has_value()) << s.error().message();
  // On failure the caller gets a null document, and its own comparisons then fail too.
  return s ? *s : json();
}

std::vector<json> Records(const testenv::SitestubProcess& stub) {
  auto r = stub.Records();
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : std::vector<json>{};
}

TEST(SitestubTest, SignHelperMatchesKnownVector) {
  // md5("") and the sign text computed with md5sum(1).
  EXPECT_EQ(Md5("", false), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Sign("bbs", "secret", "abc123", Md5("", false), 1700000000), "4A5D8DBFBCCA0CAE82FAE2FC62F0EC87");
}

TEST(SitestubTest, AcceptsSignedPlainAndGzipNotificationsAndHeartbeat) {
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start().has_value());

  Call plain;
  Call gz;
  gz.index = "content";
  gz.content_type = "application/json-gzip";
  // The compressed bytes become the body before Target() runs, so the signature and the logged
  // digest and size all refer to them.
  gz.body = Gzip(kTwoRecords);
  Call thread;
  thread.index = "thread";
  thread.body = "[]";
  // The calls go out one after another in this order, which is what allows log line i to be
  // compared with call i below.
  const Call calls[] = {plain, gz, thread, Heartbeat()};

  std::vector<std::string> task_ids;
  for (const Call& c : calls) {
    SCOPED_TRACE(c.Target());
    Answer a = Post(stub.port(), c);
    EXPECT_EQ(a.status, 200);
    ASSERT_FALSE(a.doc.is_discarded()) << a.body;
    EXPECT_EQ(a.doc["code"], 0);
    EXPECT_EQ(a.doc["text"], "");
    // Five seconds of slack covers the time between the stub's reply and this second look at the
    // clock.
    EXPECT_LE(std::abs(a.doc["time"].get<int64_t>() - Now()), 5);
    ASSERT_TRUE(a.doc["data"]["task_id"].is_string()) << a.body;
    task_ids.push_back(a.doc["data"]["task_id"]);
  }
  std::sort(task_ids.begin(), task_ids.end());
  // std::unique works on neighbours, hence the sort. It returns the end of the range when there
  // was nothing to drop.
  EXPECT_EQ(std::unique(task_ids.begin(), task_ids.end()), task_ids.end()) << "task ids repeat";

  std::vector<json> lines = Records(stub);
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    const Call& c = calls[i];
    const json& l = lines[i];
    // Sequence numbers start at 1, the loop index at 0.
    EXPECT_EQ(l["seq"], i + 1);
    EXPECT_EQ(l["endpoint"], c.heartbeat ? "heart-beat" : "notification");
    EXPECT_EQ(l["path_hostname"], "bbs");
    EXPECT_EQ(l["hostname"], "bbs");
    // A heartbeat has no index in its path, and the log shows null for it.
    EXPECT_EQ(l["index"], c.heartbeat ? json() : json(c.index));
    EXPECT_EQ(l["content_type"], c.content_type);
    EXPECT_EQ(l["user_agent"], "Morvell(bbs) Replication test/1.0.0");
    EXPECT_EQ(l["content_encoding_gzip"], c.content_type == "application/json-gzip");
    // The size counts the body as sent, so for the gzip call it is the compressed size.
    EXPECT_EQ(l["body_bytes"], c.body.size());
    EXPECT_EQ(l["body_md5"], Md5(c.body, false));
    EXPECT_EQ(l["rand"], c.rand);
    EXPECT_EQ(l["time"], std::stoll(c.time));
    EXPECT_EQ(l["sign_ok"], true);
    EXPECT_EQ(l["reply_code"], 0);
    EXPECT_EQ(l["status"], 200);
    EXPECT_TRUE(l["received_at_us"].is_number_integer());
  }
  EXPECT_EQ(lines[0]["records"], json::parse(kTwoRecords));
  // The gzip body is logged unpacked, equal to the plain one above it.
  EXPECT_EQ(lines[1]["records"], json::parse(kTwoRecords));
  EXPECT_EQ(lines[2]["records"], json::array());
  // Null means that there was no list of records, unlike the empty array the "[]" body left on the
  // line before.
  EXPECT_TRUE(lines[3]["records"].is_null());
  EXPECT_EQ(lines[3]["body_md5"], "d41d8cd98f00b204e9800998ecf8427e");

  json s = Stats(stub);
  // The three notifications carried 2, 2 and 0 records, which makes 4. Requests sent one at a time
  // keep the in-flight peak at 1.
  EXPECT_EQ(s, json::parse(R"({"requests":4,"notifications":3,"heartbeats":1,"records":4,"max_in_flight":1,"rejected":0})"));
}

TEST(SitestubTest, RejectsBadRequestsWithCodeAndText) {
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start().has_value());
  const std::string gz = Gzip(kTwoRecords);
  struct Case {
    std::string name;
    // Changes one valid default Call before it is sent. Since Target() signs afterwards, the
    // spoiled part is the reason for the refusal.
    std::function<void(Call&)> spoil;
    int code;
    std::string text;  // part of the reply text
  };
  // The codes group by what is wrong: 1 for the query fields, 2 for the path, 3 for the time, 4
  // for the content type, 5 for the signature and 6 for the body.
  const Case cases[] = {
      {"wrong sign", [](Call& c) { c.sign = std::string(32, '0'); }, 5, "sign mismatch"},
      {"other token", [](Call& c) { c.token = "not-the-token"; }, 5, "sign mismatch"},
      {"lower-case sign",
       [](Call& c) {
         // Builds the correct target first and takes its signature, the 32 characters after the
         // five of "sign=". Lowering just their case shows that the comparison is case-sensitive.
         std::string t = c.Target();
         size_t at = t.find("sign=") + 5;
         std::string s = t.substr(at, 32);
         for (char& ch : s) ch = static_cast<char>(std::tolower(ch));
         c.sign = s;
       },
       5, "sign mismatch"},
      {"sign over other body", [](Call& c) { c.sign = Sign("bbs", c.token, c.rand, Md5("[]", false), std::stoll(c.time)); }, 5, "sign mismatch"},
      {"stale time", [](Call& c) { c.time = std::to_string(Now() - 400); }, 3, "stale time"},
      {"future time", [](Call& c) { c.time = std::to_string(Now() + 400); }, 3, "stale time"},
      {"time not a number", [](Call& c) { c.time = "12ab"; }, 1, "not a decimal Unix time"},
      {"no hostname", [](Call& c) { c.drop = "hostname"; }, 1, "missing query field \"hostname\""},
      {"no sign", [](Call& c) { c.drop = "sign"; }, 1, "missing query field \"sign\""},
      {"no rand", [](Call& c) { c.drop = "rand"; }, 1, "missing query field \"rand\""},
      {"no time", [](Call& c) { c.drop = "time"; }, 1, "missing query field \"time\""},
      {"bad rand", [](Call& c) { c.rand = "ABC123"; }, 1, "rand"},
      {"path hostname differs", [](Call& c) { c.path_host = "other"; }, 2, "differs from query hostname"},
      {"unknown index", [](Call& c) { c.index = "forum"; }, 2, "unknown index \"forum\""},
      {"content type", [](Call& c) { c.content_type = "text/plain"; }, 4, "Content-Type"},
      {"gzip type, plain body", [](Call& c) { c.content_type = "application/json-gzip"; }, 6, "gzip"},
      {"truncated gzip",
       [&](Call& c) {
         c.content_type = "application/json-gzip";
         // Three bytes less cut into the 8-byte gzip trailer, so the compressed data is complete
         // and the checksum and length after it are not.
         c.body = gz.substr(0, gz.size() - 3);
       },
       6, "gzip"},
      {"gzip with trailing bytes",
       [&](Call& c) {
         c.content_type = "application/json-gzip";
         // A whole gzip member followed by two more bytes: it unpacks correctly, and the rest must
         // be noticed all the same.
         c.body = gz + "xx";
       },
       6, "after its trailer"},
      {"not JSON", [](Call& c) { c.body = R"([{"id":1,)"; }, 6, "not valid JSON"},
      {"object body", [](Call& c) { c.body = R"({"id":1,"action":"index"})"; }, 6, "not an array"},
      {"array of numbers", [](Call& c) { c.body = "[1]"; }, 6, "record 0 is a JSON number"},
      {"record without id", [](Call& c) { c.body = R"([{"id":1,"action":"index"},{"action":"index"}])"; }, 6, "record 1 has no \"id\""},
      {"record without action", [](Call& c) { c.body = R"([{"id":1}])"; }, 6, "no \"action\""},
      {"heartbeat with body",
       [](Call& c) {
         c.heartbeat = true;
         c.body = "{}";
       },
       6, "heartbeat body must be empty"},
      {"gzip heartbeat",
       [](Call& c) {
         c.heartbeat = true;
         // The Call starts with the default records. Without clearing them the body would be a
         // second fault, and the case could not pin the refusal on the content type.
         c.body.clear();
         c.content_type = "application/json-gzip";
       },
       4, "Content-Type"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Call call;
    tc.spoil(call);
    Answer a = Post(stub.port(), call);
    // Refusals are answered with HTTP 200 as well; the code in the JSON body is what tells them
    // apart from success.
    EXPECT_EQ(a.status, 200);
    ASSERT_FALSE(a.doc.is_discarded()) << a.body;
    EXPECT_EQ(a.doc["code"], tc.code) << a.body;
    EXPECT_NE(a.doc["text"].get<std::string>().find(tc.text), std::string::npos) << a.body;
    EXPECT_TRUE(a.doc["data"].is_null()) << a.body;
    // One stub serves every case, so its log grows by a line per request and the last line belongs
    // to this one.
    std::vector<json> lines = Records(stub);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["reply_code"], tc.code);
    EXPECT_EQ(lines.back()["reply_text"], a.doc["text"]);
    EXPECT_TRUE(lines.back()["records"].is_null());
  }
  json s = Stats(stub);
  // Each case must be refused exactly once, so the count equals the number of cases, and no record
  // from any of them is counted.
  EXPECT_EQ(s["rejected"], std::size(cases));
  EXPECT_EQ(s["records"], 0);
}

// What a fault option makes of each of four notifications and one heartbeat.
struct Expect {
  int status = 200;
  std::optional<int> code = 0;  // nullopt: the body is not the JSON reply
  std::string text;
  bool task_id = true;
  std::string raw;  // the verbatim body when code is nullopt
  size_t bytes = 0;  // the body's size, when not 0
};

TEST(SitestubTest, FaultOptions) {
  const Expect ok;
  const Expect e500{500, std::nullopt, "", false, "injected failure\n"};
  const Expect e503{503, 0, "", true, ""};
  const Expect busy{200, 7, "busy", false, ""};
  const Expect padded{200, 0, "", true, "", 2000000};
  const Expect abc{200, std::nullopt, "", false, "abc   "};
  const Expect down{503, std::nullopt, "", false, "site service unavailable\n"};
  struct Case {
    std::vector<std::string> options;
    std::vector<Expect> notifications;  // four
    Expect heartbeat;
  };
  const Case cases[] = {
      {{"--status", "503"}, {e503, e503, e503, e503}, ok},
      {{"--code", "7", "--text", "quota exceeded"}, std::vector<Expect>(4, {200, 7, "quota exceeded", false, ""}), ok},
      {{"--no-task-id"}, std::vector<Expect>(4, {200, 0, "", false, ""}), ok},
      {{"--fail-first", "2"}, {e500, e500, ok, ok}, ok},
      {{"--reply-body", "not json"}, std::vector<Expect>(4, {200, std::nullopt, "", false, "not json"}), ok},
      {{"--reply-body", R"({"code":300})", "--status", "201"},
       std::vector<Expect>(4, {201, std::nullopt, "", false, R"({"code":300})"}), ok},
      {{"--delay-ms", "30"}, {ok, ok, ok, ok}, ok},
      {{"--fail-rate", "1"}, {e500, e500, e500, e500}, ok},
      {{"--fail-rate", "0", "--seed", "9"}, {ok, ok, ok, ok}, ok},
      {{"--status", "503", "--faults-on-heartbeat"}, {e503, e503, e503, e503}, e503},
      {{"--fail-first", "1", "--faults-on-heartbeat"}, {ok, ok, ok, ok}, e500},
      {{"--faults-first", "1", "--status", "503"}, {e503, ok, ok, ok}, ok},
      // --fail-first counts on its own; the other faults follow it.
      {{"--faults-first", "2", "--fail-first", "1", "--code", "7", "--text", "busy"}, {e500, busy, ok, ok}, ok},
      {{"--faults-first", "0", "--reply-body", "x"}, {ok, ok, ok, ok}, ok},
      {{"--faults-first", "1", "--reply-body", "x", "--faults-on-heartbeat"},
       {ok, ok, ok, ok},
       {200, std::nullopt, "", false, "x"}},
      {{"--faults-first", "1", "--delay-ms", "30", "--status", "503"}, {e503, ok, ok, ok}, ok},
      {{"--reply-size", "2000000"}, {padded, padded, padded, padded}, ok},
      {{"--reply-size", "10", "--faults-first", "1"}, {{200, std::nullopt, "", false, R"({"code":0,)"}, ok, ok, ok}, ok},
      {{"--trickle-ms", "20", "--faults-first", "1"}, {ok, ok, ok, ok}, ok},
      {{"--trickle-ms", "20", "--reply-body", "abc", "--reply-size", "6", "--faults-first", "2"},
       {abc, abc, ok, ok},
       ok},
      // An outage answers 503 to everything, whatever else is asked for.
      {{"--outage-ms", "600000"}, {down, down, down, down}, ok},
      {{"--outage-ms", "600000", "--outage-after", "2", "--code", "7", "--text", "busy"}, {busy, busy, down, down}, ok},
      {{"--outage-ms", "600000", "--faults-on-heartbeat", "--delay-ms", "60000"}, {down, down, down, down}, down},
  };
  for (const Case& tc : cases) {
    std::string name;
    for (const auto& o : tc.options) name += o + " ";
    SCOPED_TRACE(name);
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    ASSERT_TRUE(stub.Start(tc.options).has_value());
    std::vector<std::pair<Call, Expect>> steps;
    // With --faults-on-heartbeat the heartbeat goes first, so it meets the
    // first-N failure.
    bool hb_first = std::find(tc.options.begin(), tc.options.end(), "--faults-on-heartbeat") != tc.options.end();
    if (hb_first) steps.emplace_back(Heartbeat(), tc.heartbeat);
    for (const Expect& e : tc.notifications) steps.emplace_back(Call(), e);
    if (!hb_first) steps.emplace_back(Heartbeat(), tc.heartbeat);
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      const auto& [call, want] = steps[i];
      Answer a = Post(stub.port(), call);
      EXPECT_EQ(a.status, want.status);
      if (want.bytes != 0) {
        EXPECT_EQ(a.body.size(), want.bytes);
      }
      if (!want.code) {
        EXPECT_EQ(a.body, want.raw);
        continue;
      }
      ASSERT_FALSE(a.doc.is_discarded()) << a.body;
      EXPECT_EQ(a.doc["code"], *want.code) << a.body;
      EXPECT_EQ(a.doc["text"], want.text) << a.body;
      EXPECT_EQ(a.doc["data"].contains("task_id"), want.task_id) << a.body;
    }
    std::vector<json> lines = Records(stub);
    ASSERT_EQ(lines.size(), steps.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i]["status"], steps[i].second.status);
      EXPECT_EQ(lines[i]["sign_ok"], true);  // faults never come from the request
    }
  }
}

// A trickled reply comes a byte at a time, and a client that leaves frees
// the worker: with one worker thread, the next request is served.
TEST(SitestubTest, TrickleEndsWhenTheClientLeaves) {
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  // Sending all of this body would take about 11 hours.
  ASSERT_TRUE(stub.Start({"--threads", "1", "--trickle-ms", "20", "--reply-size", "2000000", "--faults-first", "1"})
                  .has_value());
  size_t pieces = 0;
  size_t bytes = 0;
  // Returning false makes httplib give up the transfer, here as soon as ten bytes have come. The
  // two unnamed arguments are the offset and the total length.
  auto res = Send(stub.port(), Call(), [&](const char*, size_t n, uint64_t, uint64_t) {
    ++pieces;
    bytes += n;
    return bytes < 10;
  });
  EXPECT_FALSE(res) << "the client's early end is an error";
  EXPECT_GE(bytes, 10u);
  // All ten bytes in one read would take a client stalled for 200 ms.
  EXPECT_GE(pieces, 2u);

  // The single worker can answer this once it has stopped trickling, and the 20 s read timeout in
  // Send() is far shorter than the full trickle. --faults-first 1 makes this second reply an
  // ordinary one.
  Answer a = Post(stub.port(), Call());
  EXPECT_EQ(a.status, 200);
  ASSERT_FALSE(a.doc.is_discarded()) << a.body;
  EXPECT_EQ(a.doc["code"], 0);
}

// A stop ends a reply still delayed or trickling at once: the stub exits
// cleanly (SitestubProcess gives it 10 s) and the client gets no whole body.
TEST(SitestubTest, StopCutsDelayedAndTricklingReplies) {
  // Ten minutes is far beyond every timeout in this test, so neither reply can finish by itself
  // while the test waits.
  const std::vector<std::string> cases[] = {{"--delay-ms", "600000"}, {"--trickle-ms", "600000"}};
  for (const auto& options : cases) {
    SCOPED_TRACE(options[0]);
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    ASSERT_TRUE(stub.Start(options).has_value());
    std::optional<httplib::Result> res;
    // Declared after `res` and the stub. If an assertion returns early, this thread is joined
    // before the objects it uses are destroyed.
    std::jthread client([&] { res.emplace(Send(stub.port(), Call())); });
    // Stopping before the request has arrived would test nothing, so the test waits until the stub
    // has counted it.
    ASSERT_TRUE(testenv::WaitFor([&] { return Stats(stub)["requests"] == 1; }, std::chrono::seconds(10)));
    auto status = stub.Stop();
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, 0);
    // The join must come before `res` is read, since the thread writes it.
    client.join();
    ASSERT_TRUE(res.has_value());
    EXPECT_FALSE(*res) << "got a whole reply: " << (*res)->body;
    // The log and the statistics can still be read after the stub has exited.
    std::vector<json> lines = Records(stub);
    ASSERT_EQ(lines.size(), 1u);
    if (options[0] == "--delay-ms") {
      // Never answered, so not accepted either.
      EXPECT_TRUE(lines[0]["reply_code"].is_null()) << lines[0].dump();
      EXPECT_EQ(Stats(stub)["records"], 0);
    }
  }
}

// An outage ends by itself: the first request answered again came at least
// the outage's length after the first one refused.
TEST(SitestubTest, OutageEndsAfterItsLength) {
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start({"--outage-ms", "300", "--outage-after", "1"}).has_value());
  EXPECT_EQ(Post(stub.port(), Call()).status, 200);
  EXPECT_EQ(Post(stub.port(), Call()).status, 503);
  ASSERT_TRUE(testenv::WaitFor([&] { return Post(stub.port(), Call()).status == 200; }, std::chrono::seconds(20)));
  std::vector<json> lines = Records(stub);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1]["status"], 503);
  EXPECT_EQ(lines.back()["status"], 200);
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i]["status"], 503) << i;
  const int64_t down_us = lines.back()["received_at_us"].get<int64_t>() - lines[1]["received_at_us"].get<int64_t>();
  EXPECT_GE(down_us, 300'000);
}

TEST(SitestubTest, FailRateIsReproducibleFromSeed) {
  FORUMSYNC_SKIP_WITHOUT_SITESTUB();
  // Starts a new stub for each run, so the draws begin again from the seed, and sends the requests
  // one at a time so their order is fixed. The result has one character per request, 'F' for a 500
  // and '.' otherwise.
  auto statuses = [](const std::vector<std::string>& options) {
    std::string out;
    testenv::SitestubProcess stub(FORUMSYNC_SITESTUB_BINARY);
    EXPECT_TRUE(stub.Start(options).has_value());
    for (int i = 0; i < 24; ++i) out += Post(stub.port(), Call()).status == 500 ? 'F' : '.';
    return out;
  };
  std::string a = statuses({"--fail-rate", "0.5", "--seed", "42"});
  std::string b = statuses({"--fail-rate", "0.5", "--seed", "42"});
  std::string c = statuses({"--fail-rate", "0.5", "--seed", "43"});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Equal strings would also result from a rate that was ignored or that failed everything, so
  // both outcomes must occur among the 24.
  EXPECT_NE(a.find('F'), std::string::npos) << a;
  EXPECT_NE(a.find('.'), std::string::npos) << a;
}

TEST(SitestubTest, CountsRequestsInFlight) {
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start({"--delay-ms", "1500"}).has_value());
  constexpr int kClients = 6;
  // Holds every client until all six are ready. They then send together, and the delay of 1500 ms
  // keeps the first request open while the last one arrives.
  std::latch go(kClients);
  {
    // The threads join at the end of this block, so all six replies are in before the statistics
    // are read.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        go.arrive_and_wait();
        EXPECT_EQ(Post(stub.port(), Call()).status, 200);
      });
    }
  }
  // Heartbeats are not delayed; one at a time leaves the peak alone.
  EXPECT_EQ(Post(stub.port(), Heartbeat()).status, 200);
  json s = Stats(stub);
  EXPECT_EQ(s["max_in_flight"], kClients) << s.dump();
  EXPECT_EQ(s["requests"], kClients + 1);
  // Six notifications of two records each make 12; the heartbeat adds to the requests but not to
  // the records.
  EXPECT_EQ(s["records"], 2 * kClients);
}

TEST(SitestubTest, SigtermWritesStatsAndExitsZero) {
  FORUMSYNC_REQUIRE_SITESTUB(stub);
  ASSERT_TRUE(stub.Start().has_value());
  EXPECT_EQ(Post(stub.port(), Call()).status, 200);
  Call bad;
  // Refused for its missing field, yet still answered with HTTP 200 and counted as a notification.
  bad.drop = "sign";
  EXPECT_EQ(Post(stub.port(), bad).status, 200);
  EXPECT_EQ(Post(stub.port(), Heartbeat()).status, 200);
  auto status = stub.Stop();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 0);
  // Read after the process has ended. Of the two notifications one was refused, so there are two
  // records and one rejection among three requests.
  EXPECT_EQ(Stats(stub),
            json::parse(R"({"requests":3,"notifications":2,"heartbeats":1,"records":2,"max_in_flight":1,"rejected":1})"));
}

TEST(SitestubTest, BadCommandLineExitsTwo) {
  const std::vector<std::string> cases[] = {
      {"--bogus"}, {"--port"}, {"--port", "70000"}, {"--fail-rate", "1.5"}, {"--text", "x"}, {"--no-task-id=1"},
      {"--faults-first", "-1"}, {"--trickle-ms", "600001"}, {"--reply-size", "268435457"},
      {"--outage-ms", "0"}, {"--outage-after", "3"},
  };
  for (const auto& options : cases) {
    SCOPED_TRACE(options[0]);
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    auto started = stub.Start(options);
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().message().find("exited with status 2"), std::string::npos)
        << started.error().message();
  }
}

}  // namespace
