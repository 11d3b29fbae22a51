/*
 * Decides the reply to one request and keeps the counters and the JSON-lines record. Handle
 * numbers the request, has Check validate it, builds the JSON reply from the verdict, lays the
 * configured faults over it and then writes the record line, which therefore shows the outcome and
 * not the plan. Several threads may be in Handle at once: the counters are atomics, the record
 * file is written under a mutex, and settings and token are constant. One stop source ends the
 * delays injected here as well as the pauses a caller makes through Pause while it trickles a
 * body.
 */
#include "cmd/sitestub/service.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "cmd/sitestub/checks.h"
#include "lib/util/pause.h"

namespace sitestub {
namespace {

// Inflated notification bodies beyond this are refused rather than buffered.
constexpr size_t kMaxInflated = size_t{1} << 30;

// Rejection codes, one per kind of fault, so a client's log says which check failed.
constexpr int kCodeBadField = 1;
// The usage text in main.cpp lists these numbers with their meaning, so the two must change
// together.
constexpr int kCodeBadAddress = 2;
constexpr int kCodeStaleTime = 3;
constexpr int kCodeBadContentType = 4;
constexpr int kCodeBadSign = 5;
constexpr int kCodeBadBody = 6;

// Keeps an absent field (null) apart from an empty one ("") in the record. The text is copied
// because the JSON value outlives the view.
nlohmann::ordered_json OptText(const std::optional<std::string_view>& v) {
  if (!v) return nullptr;
  return std::string(*v);
}

std::string Quoted(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  out.append(1, '"').append(v).append(1, '"');
  return out;
}

// Keeps the in-flight count and its peak for the life of one request.
class InFlight {
 public:
  // fetch_add returns the count before this request, hence the + 1. The loop raises the peak to n
  // unless another thread has already gone higher. With a peak of 3 and n = 5, a thread that sets
  // 6 in between makes the exchange fail, `seen` becomes 6 and the loop ends.
  InFlight(std::atomic<int64_t>& now, std::atomic<int64_t>& peak) : now_(now) {
    int64_t n = now_.fetch_add(1) + 1;
    int64_t seen = peak.load();
    while (seen < n && !peak.compare_exchange_weak(seen, n)) {
    }
  }
  ~InFlight() { now_.fetch_sub(1); }
  // A copy would lower the count a second time when destroyed.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<int64_t>& now_;
};

}  // namespace

util::Result<std::unique_ptr<Service>> Service::Create(Options options, std::string token) {
  std::FILE* record = nullptr;
  if (options.record_path == "-") {
    record = stdout;
  } else if (!options.record_path.empty()) {
    // "a" keeps the lines of earlier runs and "e" keeps the descriptor from leaking into executed
    // programs.
    record = std::fopen(options.record_path.c_str(), "ae");
    if (record == nullptr) {
      return util::Fail("open record file " + options.record_path + ": " + util::ErrnoText(errno));
    }
  }
  // The constructor is private, which rules out make_unique. With no record path `record` is null
  // here, and WriteRecord tests the path before it uses the file.
  return std::unique_ptr<Service>(new Service(std::move(options), std::move(token), record));
}

// Runs the checks in a fixed order and returns at the first that fails, so a request with several
// faults gets the code of the earliest. The body is unpacked and parsed only after the signature
// matched.
std::optional<std::pair<int, std::string>> Service::Check(const Request& req, int64_t now_s,
                                                          nlohmann::ordered_json& records,
                                                          nlohmann::ordered_json& line) {
  const bool notification = req.endpoint == Endpoint::kNotification;
  // The digest covers the bytes as received, compressed ones included. It is taken before the
  // first check so that rejected requests have it in their record too.
  std::string body_md5 = Md5Hex(req.body);
  line["body_md5"] = body_md5;

  const std::pair<const char*, const std::optional<std::string_view>*> fields[] = {
      {"hostname", &req.hostname}, {"sign", &req.sign}, {"rand", &req.rand}, {"time", &req.time}};
  // Later checks dereference these four optionals without a test, so this loop must come first.
  for (const auto& [name, value] : fields) {
    if (!value->has_value() || (*value)->empty()) {
      return std::pair{kCodeBadField, std::string("missing query field \"") + name + "\""};
    }
  }
  if (*req.hostname != req.path_hostname) {
    return std::pair{kCodeBadAddress, "path hostname " + Quoted(req.path_hostname) +
                                          " differs from query hostname " + Quoted(*req.hostname)};
  }
  if (notification && req.index != "user" && req.index != "content" && req.index != "thread") {
    return std::pair{kCodeBadAddress,
                     "unknown index " + Quoted(req.index) + " (want user, content or thread)"};
  }
  if (!WellFormedRand(*req.rand)) {
    return std::pair{kCodeBadField, "rand " + Quoted(*req.rand) + " is not 6 characters of 0-9a-z"};
  }
  auto t = ParseTime(*req.time);
  if (!t) return std::pair{kCodeBadField, t.error().message()};
  // Both ends are allowed. With a server time of 1000 and a skew of 300, the times 700 to 1300
  // pass, while 699 and 1301 are stale.
  if (*t > now_s + options_.max_skew_s || *t < now_s - options_.max_skew_s) {
    return std::pair{kCodeStaleTime, "stale time " + std::to_string(*t) + ": server time is " +
                                         std::to_string(now_s) + ", allowed skew " +
                                         std::to_string(options_.max_skew_s) + " s"};
  }

  // The whole header value is compared, so "application/json; charset=utf-8" is rejected.
  const bool gzip = req.content_type == "application/json-gzip";
  if (!(req.content_type == "application/json" || (notification && gzip))) {
    return std::pair{kCodeBadContentType,
                     "unsupported Content-Type " + Quoted(req.content_type) +
                         (notification ? " (want application/json or application/json-gzip)"
                                       : " (heartbeats are application/json)")};
  }

  // Signs the time as the text the client sent, not as the parsed number, since another spelling
  // of the same number gives another signature.
  std::string want = ExpectedSign(*req.hostname, token_, *req.rand, body_md5, *req.time);
  bool sign_ok = want == *req.sign;
  line["sign_ok"] = sign_ok;
  if (!sign_ok) {
    return std::pair{kCodeBadSign, "sign mismatch: body md5 " + body_md5 + " gives " + want +
                                       ", request has " + Quoted(*req.sign)};
  }

  if (!notification) {
    if (!req.body.empty()) {
      return std::pair{kCodeBadBody, "heartbeat body must be empty, got " +
                                         std::to_string(req.body.size()) + " bytes"};
    }
    return std::nullopt;
  }
  // `json` is a view, into this string once a gzip body was unpacked, so the string must live
  // until the records are parsed.
  std::string inflated;
  std::string_view json = req.body;
  if (gzip) {
    auto out = Gunzip(req.body, kMaxInflated);
    if (!out) return std::pair{kCodeBadBody, "bad gzip body: " + out.error().message()};
    inflated = std::move(*out);
    json = inflated;
  }
  auto parsed = ParseRecords(json);
  if (!parsed) return std::pair{kCodeBadBody, parsed.error().message()};
  records = std::move(*parsed);
  return std::nullopt;
}

Reply Service::Handle(const Request& req) {
  using namespace std::chrono;
  // Taken before anything else, so that an injected delay affects neither the stale-time check nor
  // received_at_us.
  const auto received = system_clock::now();
  // Counts the request until this function returns. An injected delay is included, but a trickled
  // body is not, as it is sent afterwards.
  InFlight guard(in_flight_, max_in_flight_);
  const uint64_t seq = seq_.fetch_add(1) + 1;
  const bool notification = req.endpoint == Endpoint::kNotification;
  (notification ? notifications_ : heartbeats_).fetch_add(1);
  const int64_t now_s = duration_cast<seconds>(received.time_since_epoch()).count();

  // The object keeps its keys in order of insertion. body_md5 and sign_ok are entered below with
  // placeholders that Check overwrites, so they keep their place, and sign_ok stays false when an
  // earlier check rejects.
  nlohmann::ordered_json line;
  line["seq"] = seq;
  line["endpoint"] = notification ? "notification" : "heart-beat";
  line["path_hostname"] = std::string(req.path_hostname);
  line["hostname"] = OptText(req.hostname);
  line["index"] = notification ? nlohmann::ordered_json(std::string(req.index)) : nullptr;
  line["content_type"] = std::string(req.content_type);
  line["user_agent"] = std::string(req.user_agent);
  line["content_encoding_gzip"] = req.content_type == "application/json-gzip";
  line["body_bytes"] = req.body.size();
  line["body_md5"] = nullptr;
  line["rand"] = OptText(req.rand);
  if (req.time) {
    auto t = ParseTime(*req.time);
    line["time"] = t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(std::string(*req.time));
  } else {
    line["time"] = nullptr;
  }
  line["sign"] = OptText(req.sign);
  line["sign_ok"] = false;

  nlohmann::ordered_json records;  // null unless a notification body decoded
  auto rejection = Check(req, now_s, records, line);
  bool refused_status = false;
  if (!rejection && !options_.refuse.empty() && records.dump().find(options_.refuse) != std::string::npos) {
    rejection = std::pair{kCodeBadBody, "record refused: it holds " + Quoted(options_.refuse)};
    refused_status = options_.refuse_status != 0;
  }
  if (rejection) rejected_.fetch_add(1);
  line["records"] = records;

  nlohmann::ordered_json reply_json;
  reply_json["code"] = 0;
  reply_json["text"] = "";
  reply_json["time"] = now_s;
  reply_json["data"] = nullptr;
  if (rejection) {
    reply_json["code"] = rejection->first;
    reply_json["text"] = rejection->second;
  } else {
    // The nested braces make an object, not an array: request 7 gets {"task_id":"task-7"}.
    reply_json["data"] = {{"task_id", "task-" + std::to_string(seq)}};
  }

  Reply reply;
  reply.content_type = "application/json";
  bool raw = false;  // reply body is not the service's JSON form
  bool faulted = false;
  uint64_t ordinal = 0;
  if (notification || options_.faults_on_heartbeat) {
    // Counted apart from seq, so that heartbeats do not shift which notifications are hit while
    // faults leave heartbeats alone.
    ordinal = fault_ordinal_.fetch_add(1) + 1;
    faulted = !options_.faults_first || ordinal <= *options_.faults_first;
    // fail_first applies whatever faults_first says. The random failure depends on seed and
    // ordinal alone, not on timing, so a run with the same seed fails the same ordinals.
    const bool fail = ordinal <= options_.fail_first ||
                      (faulted && options_.fail_rate > 0 && UnitHash(options_.seed, ordinal) < options_.fail_rate);
    // Asked even when `fail` is already set, because the call also starts the outage clock. An
    // outage wins over the other faults.
    if (InOutage(ordinal)) {
      reply.status = 503;
      reply.content_type = "text/plain";
      reply.body = "site service unavailable\n";
      raw = true;
      faulted = false;  // nothing else: an outage answers at once
    } else if (fail) {
      // A failed request within faults_first still gets the delay, size and trickle below. One
      // that fails through fail_first beyond that limit is answered at once.
      reply.status = 500;
      reply.content_type = "text/plain";
      reply.body = "injected failure\n";
      raw = true;
    } else if (faulted) {
      reply.status = options_.status;
      if (reply.status != 200) reply.retry_after = options_.retry_after;
      // A verbatim body replaces rejections too, whereas the fault code and the missing task id
      // touch accepted requests only.
      if (options_.reply_body) {
        reply.content_type = "text/plain";
        reply.body = *options_.reply_body;
        raw = true;
      } else if (!rejection && options_.code) {
        reply_json["code"] = *options_.code;
        reply_json["text"] = options_.text;
        reply_json["data"] = nullptr;
      } else if (!rejection && options_.no_task_id) {
        reply_json["data"] = nlohmann::ordered_json::object();
      }
    }
  }
  if (refused_status && !raw) reply.status = options_.refuse_status;
  // Rejection texts quote bytes from the request, which may be invalid UTF-8. The default error
  // handler would throw on them; this one puts in a replacement character.
  if (!raw) reply.body = reply_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (faulted) {
    if (options_.reply_size) {
      // Trailing spaces keep the JSON reply valid; a cut one is not JSON any more.
      if (*options_.reply_size < reply.body.size()) raw = true;
      // With a body of 80 bytes, size 100 adds 20 spaces and size 10 keeps the first 10 bytes.
      reply.body.resize(*options_.reply_size, ' ');
    }
    reply.trickle_ms = options_.trickle_ms;
    int64_t delay = options_.delay_ms;
    if (options_.jitter_ms > 0) {
      // The changed seed keeps the jitter from reusing the draw that decided on failure. The + 1
      // makes the upper limit reachable after truncation: with a jitter of 9, a draw of 0.97 gives
      // 9.7 and so 9 ms.
      delay += static_cast<int64_t>(UnitHash(options_.seed ^ 0x9E3779B97F4A7C15ull, ordinal) *
                                    static_cast<double>(options_.jitter_ms + 1));
    }
    if (delay > 0 && !Pause(milliseconds(delay))) reply.cut = true;
  }

  const bool answered = !raw && !reply.cut;  // the client gets the JSON reply
  // Records count only when the client was told that they were accepted, so a good notification
  // answered with an injected status or code adds nothing.
  const bool accepted = answered && reply.status == 200 && reply_json["code"] == 0;
  if (accepted && notification) records_.fetch_add(records.size());
  line["reply_code"] = answered ? reply_json["code"] : nullptr;
  line["reply_text"] = answered ? reply_json["text"] : nullptr;
  line["status"] = reply.status;
  line["received_at_us"] = duration_cast<microseconds>(received.time_since_epoch()).count();
  // Written after the delay but before the caller sends the reply, so a client that has its answer
  // finds the line already in the file.
  WriteRecord(line);
  return reply;
}

bool Service::InOutage(uint64_t ordinal) {
  if (options_.outage_ms == 0 || ordinal <= options_.outage_after) return false;
  using namespace std::chrono;
  const int64_t now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  // Zero is the value expected while no outage has begun. When the exchange fails, it loads the
  // stored start into this variable instead.
  int64_t start = 0;
  // The first request past outage_after starts it; later ones see its start.
  if (outage_start_ns_.compare_exchange_strong(start, now)) start = now;
  // With outage_ms 200, a request 199 ms after the start is inside and one at 200 ms is not. A
  // thread that read its clock just before the winner gets a negative difference and counts as
  // inside. The start is not reset, so there is one outage per run.
  return now - start < options_.outage_ms * int64_t{1'000'000};
}

bool Service::Pause(std::chrono::milliseconds d) { return util::PauseFor(d, stopping_.get_token()); }

void Service::WriteRecord(const nlohmann::ordered_json& line) {
  if (options_.record_path.empty()) return;
  // Built before the lock is taken, so that threads wait for each other's writes but not for the
  // formatting.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  util::MutexLock lock(&record_mu_);
  std::fwrite(text.data(), 1, text.size(), record_.get());
  // Flushed per line, so that a reader following the file sees the request at once.
  std::fflush(record_.get());
}

// Loads the counters one after another without a lock. While requests run, the numbers may not add
// up: a request can be in "requests" and not yet in "notifications".
nlohmann::ordered_json Service::Stats() const {
  nlohmann::ordered_json s;
  s["requests"] = seq_.load();
  s["notifications"] = notifications_.load();
  s["heartbeats"] = heartbeats_.load();
  s["records"] = records_.load();
  s["max_in_flight"] = max_in_flight_.load();
  s["rejected"] = rejected_.load();
  return s;
}

}  // namespace sitestub
