// The client of the site service: signed notifications and heartbeats.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/forumkit/record.h"
#include "lib/site/api_resp.h"
#include "lib/site/gzip.h"
#include "lib/site/http_client.h"
#include "lib/site/send_gate.h"
#include "lib/site/site_url.h"
#include "lib/util/error.h"
#include "lib/util/logger.h"
#include "lib/util/retry.h"

namespace site {

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{300'000};

// Whether HTTP status `status` refuses the request itself, so that sending
// it again unchanged cannot succeed: 4xx but 408 (time-out) and 429 (too
// many requests).
bool RefusesForGood(int status);

// Read-only after construction; every method may be called from several
// threads at once.
class SiteHandler {
 public:
  SiteHandler(const SiteHandler&) = delete;
  SiteHandler& operator=(const SiteHandler&) = delete;

  // Posts `body` as one signed notification to index `idx` ("user",
  // "content" or "thread") and returns the service's task id. Fails with the
  // encoder's, compressor's or transport's error, "none 200 status code: N",
  // the reply decoder's error, the reply's "text" when its code is not 0, or
  // "missing task id". A refusal that waiting will not change is of kind
  // kRefused: an HTTP status RefusesForGood, or a reply with a code other
  // than 0 (the service read the request and refused it). A stop on `stop`
  // ends the request at once and fails with ErrorKind::kCancelled.
  util::Result<TaskId> Send(std::span<const forumkit::HandledResp> body, std::string_view idx,
                            std::stop_token stop = {});

  // Send, with the attempts and pauses of `attempts` (by default three in a
  // row), each a new request with its own time, rand and sign; the body is
  // encoded once for all of them. Each failure is logged at level error
  // with fields action=send and retries=0..n and the error text as message.
  // Returns the first task id, or the last error. A stop
  // (ErrorKind::kCancelled) is returned at once, neither retried nor logged.
  // Every attempt first passes the send gate (see SetLimits) as `priority`.
  util::Result<TaskId> RetrySend(std::span<const forumkit::HandledResp> body, std::string_view idx,
                                 std::stop_token stop = {},
                                 const util::AttemptPolicy& attempts = util::kBackToBack,
                                 Priority priority = Priority::kLive);

  // Caps the notifications of this client at `per_second` (0: no cap),
  // live ones first (SendGate); with `pause_on_retry_after`, a reply of 429
  // or 503 with a Retry-After header pauses every notification for that
  // long (logged at level warning), the attempt still counting as failed.
  // Call before any send.
  void SetLimits(double per_second, bool pause_on_retry_after);

  // Posts a signed heartbeat with an empty body every `period` until `stop`
  // is requested; the first one period after the call. Each beat runs on a
  // thread of its own so a slow service never delays the ticker (a beat is
  // skipped when four are still running). Replies are not read; nothing is
  // logged. Returns after the running beats have been stopped and joined.
  void HealthReport(std::stop_token stop, std::chrono::milliseconds period = kHeartbeatPeriod);

  // Posts one signed heartbeat and reads the reply: fails with the
  // transport's error, "none 200 status code: N", the reply decoder's error
  // or the reply's "text" when its code is not 0. For checking a deployment;
  // the service's own heartbeats are HealthReport's.
  util::Status CheckHeartbeat(std::stop_token stop = {});
  // Has `on_success` called (from a heartbeat's thread) after every heartbeat
  // the service answers with status 200. Call before HealthReport.
  void SetHeartbeatListener(std::function<void()> on_success) { on_heartbeat_ = std::move(on_success); }

  const std::string& hostname() const { return hostname_; }
  // The User-Agent: "Morvell(<hostname>) Replication libcurl/1.0.0".
  const std::string& user_agent() const { return user_agent_; }

 private:
  friend util::Result<std::unique_ptr<SiteHandler>> NewSiteHandler(std::string_view, std::string_view, bool,
                                                                  util::Logger&, SiteUrl, size_t);
  SiteHandler(std::string hostname, std::string token, bool enable_gzip, util::Logger& log, SiteUrl base,
              HeaderList json_headers, HeaderList gzip_headers, size_t logical_cpus, size_t connections);

  // The request body of `body`: its JSON, gzipped when enabled.
  util::Result<std::string> Encode(std::span<const forumkit::HandledResp> body);
  // Posts an encoded body once, with its own time, rand and sign, once the
  // gate lets `priority` through.
  util::Result<TaskId> Post(std::string_view bytes, std::string_view idx, std::stop_token stop,
                            Priority priority = Priority::kLive);
  // One heartbeat; errors are dropped.
  void Heartbeat(std::stop_token stop);
  // A signed heartbeat's address, for the current time.
  std::string HeartbeatUrl() const;
  // The query "?hostname=..&sign=..&rand=..&time=.." appended to `url`.
  void AppendQuery(std::string& url, std::string_view sign, std::string_view rand, int64_t time) const;

  const std::string hostname_;
  const std::string token_;
  const bool enableGzip_;
  util::Logger& log_;
  const SiteUrl base_;
  const std::string user_agent_;
  const HeaderList json_headers_;
  const HeaderList gzip_headers_;
  HttpClient client_;
  Gzipper gzip_;
  std::function<void()> on_heartbeat_;
  std::unique_ptr<SendGate> gate_ = std::make_unique<SendGate>();
  bool pause_on_retry_after_ = false;
};

// The client for site `hn` with token `t`, compressing notifications when
// `eg`, logging retries to `log` (which must outlive it), posting to
// `base_url`. Its HTTP client: 10 s connect time-out, 30 s per request,
// keep-alive with at most `connections` idle connections (0: 2, fewer on a
// one-CPU machine), each closed after 30 s idle, no proxy, certificates
// verified.
// REQUIRES: curl_global_init has run (CurlGlobal).
util::Result<std::unique_ptr<SiteHandler>> NewSiteHandler(std::string_view hn, std::string_view t, bool eg,
                                                          util::Logger& log, SiteUrl base_url,
                                                          size_t connections = 0);

}  // namespace site
