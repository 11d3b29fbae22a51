#include "lib/site/site_handler.h"

#include <array>
#include <atomic>
#include <charconv>
#include <thread>

#include "lib/site/random.h"
#include "lib/site/sign.h"
#include "lib/util/pause.h"

namespace site {
namespace {

// Idle kept-alive connections per host; all requests of a handler go to one.
constexpr size_t kMaxIdlePerHost = 2;
constexpr size_t kMaxBeatsInFlight = 4;

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

SiteHandler::SiteHandler(std::string hostname, std::string token, bool enable_gzip, util::Logger& log, SiteUrl base,
                         HeaderList json_headers, HeaderList gzip_headers, size_t logical_cpus,
                         size_t connections)
    : hostname_(std::move(hostname)),
      token_(std::move(token)),
      enableGzip_(enable_gzip),
      log_(log),
      base_(std::move(base)),
      user_agent_("Morvell(" + hostname_ + ") Replication libcurl/1.0.0"),
      json_headers_(std::move(json_headers)),
      gzip_headers_(std::move(gzip_headers)),
      client_(HttpClientOptions{.user_agent = user_agent_,
                                .max_idle = connections > 0 ? connections : std::min(kMaxIdlePerHost, logical_cpus)}),
      gzip_(logical_cpus) {}

util::Result<std::unique_ptr<SiteHandler>> NewSiteHandler(std::string_view hn, std::string_view t, bool eg,
                                                          util::Logger& log, SiteUrl base_url, size_t connections) {
  // "Expect:" keeps curl from waiting for 100-continue on larger bodies.
  auto json = HeaderList::Make({"Content-Type: application/json", "Expect:"});
  if (!json) return util::Fail(json.error());
  auto gzip = HeaderList::Make({"Content-Type: application/json-gzip", "Expect:"});
  if (!gzip) return util::Fail(gzip.error());
  const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::unique_ptr<SiteHandler>(new SiteHandler(std::string(hn), std::string(t), eg, log,
                                                      std::move(base_url), std::move(*json), std::move(*gzip),
                                                      cpus, connections));
}

void SiteHandler::AppendQuery(std::string& url, std::string_view sign, std::string_view rand, int64_t time) const {
  url.append("?hostname=").append(hostname_);
  url.append("&sign=").append(sign);
  url.append("&rand=").append(rand);
  url.append("&time=");
  AppendInt(url, time);
}

util::Result<std::string> SiteHandler::Encode(std::span<const forumkit::HandledResp> body) {
  auto json = forumkit::EncodeRecords(body);
  if (!json || !enableGzip_) return json;
  // The JSON text goes as soon as its gzip exists: for a very long post the
  // two would otherwise be held together through the whole request.
  return gzip_.Compress(*json);
}

bool RefusesForGood(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

void SiteHandler::SetLimits(double per_second, bool pause_on_retry_after) {
  gate_ = std::make_unique<SendGate>(per_second);
  pause_on_retry_after_ = pause_on_retry_after;
}

util::Result<TaskId> SiteHandler::Post(std::string_view bytes, std::string_view idx, std::stop_token stop,
                                       Priority priority) {
  // Values go in as they are, without percent-encoding.
  std::string url;
  url.reserve(base_.base.size() + 2 * hostname_.size() + idx.size() + 96);
  url.append(base_.base).append("/notification/").append(hostname_).append(1, '/').append(idx).append("/async");
  // Signed once let through: the time in the signature is the post's.
  if (!gate_->Acquire(priority, stop)) return util::Fail(util::ErrorKind::kCancelled, "post " + url + ": stopped");
  const int64_t now = UnixSeconds();
  const std::string rand = getRandom(6);
  const std::string sign = Sign(hostname_, token_, rand, Md5Hex(bytes), now);
  AppendQuery(url, sign, rand, now);

  auto reply = client_.Post(url, enableGzip_ ? gzip_headers_ : json_headers_, bytes, HttpClient::Reply::kRead, stop);
  if (!reply) return util::Fail(reply.error());
  if (reply->status != 200) {
    if (pause_on_retry_after_ && (reply->status == 429 || reply->status == 503) && !reply->retry_after.empty()) {
      // The service says when it takes notifications again: every sender
      // waits that long, live or not.
      if (auto wait = ParseRetryAfter(reply->retry_after, std::chrono::system_clock::now())) {
        gate_->PauseFor(*wait);
        log_.Warning("the site asks to pause sending", {{"status", static_cast<int64_t>(reply->status)},
                                                        {"seconds", static_cast<int64_t>(wait->count())}});
      }
    }
    return util::Fail(RefusesForGood(reply->status) ? util::ErrorKind::kRefused : util::ErrorKind::kOther,
                      "none 200 status code: " + std::to_string(reply->status));
  }
  auto resp = DecodeApiResp(reply->body);
  if (!resp) return util::Fail(resp.error());
  // The service read the request and said no: its code is a verdict on
  // the request, not on the service's state.
  if (resp->Code != 0) return util::Fail(util::ErrorKind::kRefused, std::move(resp->Text));
  if (resp->DataTaskId) return std::move(*resp->DataTaskId);
  return util::Fail("missing task id");
}

util::Result<TaskId> SiteHandler::Send(std::span<const forumkit::HandledResp> body, std::string_view idx,
                                       std::stop_token stop) {
  auto bytes = Encode(body);
  if (!bytes) return util::Fail(bytes.error());
  return Post(*bytes, idx, std::move(stop));
}

util::Result<TaskId> SiteHandler::RetrySend(std::span<const forumkit::HandledResp> body, std::string_view idx,
                                            std::stop_token stop, const util::AttemptPolicy& attempts,
                                            Priority priority) {
  // Encoded once: every attempt posts the same bytes, and a long record is
  // not encoded and compressed again for each.
  const auto bytes = Encode(body);
  if (!bytes) {
    log_.Error(bytes.error().message(), {{"action", std::string("send")}, {"retries", int64_t{0}}});
    return util::Fail(bytes.error());
  }
  // A stop is no failure of the service: no retry, and the caller, which
  // asked for it, says what was left unsent.
  return util::Retry(
      attempts, stop, [&] { return Post(*bytes, idx, stop, priority); },
      [this](const util::Error& e, size_t n) {
        log_.Error(e.message(), {{"action", std::string("send")}, {"retries", static_cast<int64_t>(n)}});
      });
}

std::string SiteHandler::HeartbeatUrl() const {
  const int64_t now = UnixSeconds();
  const std::string rand = getRandom(6);
  static const std::string kEmptyMd5 = Md5Hex("");
  const std::string sign = Sign(hostname_, token_, rand, kEmptyMd5, now);
  std::string url;
  url.append(base_.base).append("/heart-beat/").append(hostname_);
  AppendQuery(url, sign, rand, now);
  return url;
}

void SiteHandler::Heartbeat(std::stop_token stop) {
  // Failures are not logged: the next beat tries again. Only the listener
  // hears of an answered one.
  auto reply = client_.Post(HeartbeatUrl(), json_headers_, {}, HttpClient::Reply::kDiscard, stop);
  if (reply && reply->status == 200 && on_heartbeat_) on_heartbeat_();
}

util::Status SiteHandler::CheckHeartbeat(std::stop_token stop) {
  auto reply = client_.Post(HeartbeatUrl(), json_headers_, {}, HttpClient::Reply::kRead, stop);
  if (!reply) return util::Fail(reply.error());
  if (reply->status != 200) return util::Fail("none 200 status code: " + std::to_string(reply->status));
  auto resp = DecodeApiResp(reply->body);
  if (!resp) return util::Fail(resp.error());
  if (resp->Code != 0) return util::Fail(std::move(resp->Text));
  return {};
}

void SiteHandler::HealthReport(std::stop_token stop, std::chrono::milliseconds period) {
  struct Slot {
    std::atomic<bool> busy{false};
    std::jthread thread;  // declared after busy: joined before busy goes away
  };
  std::array<Slot, kMaxBeatsInFlight> slots;
  // A non-positive period would spin below.
  period = std::max(period, std::chrono::milliseconds(1));
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    if (!util::PauseUntil(next, stop)) break;
    // A fixed schedule; ticks missed while the machine slept are dropped.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += period;
    for (Slot& slot : slots) {
      if (slot.busy.load(std::memory_order_acquire)) continue;
      if (slot.thread.joinable()) slot.thread.join();  // already finished
      slot.busy.store(true, std::memory_order_relaxed);
      slot.thread = std::jthread([this, &slot](std::stop_token beat_stop) {
        Heartbeat(beat_stop);
        slot.busy.store(false, std::memory_order_release);
      });
      break;
    }
  }
  for (Slot& slot : slots) slot.thread.request_stop();
}

}  // namespace site
