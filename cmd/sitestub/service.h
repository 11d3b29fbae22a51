// The stand-in's request handling, free of HTTP plumbing: validates one
// request as the site service would, applies injected faults, records it
// and builds the reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/util/error.h"
#include "lib/util/thread_annotations.h"

namespace sitestub {

// Behaviour settings, from the command line.
struct Options {
  int port = 0;
  std::string port_file;
  std::string record_path;  // "" = no record, "-" = standard output
  std::string stats_file;
  int64_t max_skew_s = 300;
  int threads = 32;
  // Faults; they apply to notifications, and to heartbeats too when
  // faults_on_heartbeat is set. All but fail_first apply to the first
  // faults_first such requests only (all when unset).
  std::optional<uint64_t> faults_first;
  int status = 200;
  std::optional<int64_t> code;
  std::string text;
  bool no_task_id = false;
  int64_t delay_ms = 0;
  int64_t jitter_ms = 0;  // plus a delay drawn from 0..jitter_ms per request (from seed)
  uint64_t fail_first = 0;
  std::optional<std::string> reply_body;
  std::optional<uint64_t> reply_size;  // body cut or padded with spaces to this
  int64_t trickle_ms = 0;              // body sent one byte per this many ms
  double fail_rate = 0;
  uint64_t seed = 0;
  // An outage: every request (of those faults apply to) answered HTTP 503
  // for outage_ms from the arrival of request outage_after + 1 on, before
  // any other fault; 0: none.
  int64_t outage_ms = 0;
  uint64_t outage_after = 0;
  bool faults_on_heartbeat = false;
  // A notification whose records hold this text (in their compact JSON) is
  // refused for good, every time: reply code 6, or HTTP refuse_status
  // when set. Empty: none.
  std::string refuse;
  int refuse_status = 0;
  std::string retry_after;  // a Retry-After header on faulted replies other than 200
};

enum class Endpoint { kNotification, kHeartBeat };

// One received request, as far as the service looks at it. The views must
// outlive the Handle call.
struct Request {
  Endpoint endpoint = Endpoint::kNotification;
  std::string_view path_hostname;
  std::string_view index;  // notifications only
  std::optional<std::string_view> hostname, sign, rand, time;  // query fields
  std::string_view content_type;
  std::string_view user_agent;
  std::string_view body;
};

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  // Send the body one byte every trickle_ms (0: all at once), each pause
  // through Service::Pause.
  int64_t trickle_ms = 0;
  // The stub is stopping: close the connection after the header instead of
  // sending the body, as a service going away would.
  bool cut = false;
  std::string retry_after;  // the Retry-After header's value; empty: none
};

class Service {
 public:
  // Opens the record file (appending) when options name one.
  static util::Result<std::unique_ptr<Service>> Create(Options options, std::string token);

  // Validates, records and answers one request. Thread-safe.
  Reply Handle(const Request& req);

  // {"requests","notifications","heartbeats","records","max_in_flight","rejected"}.
  nlohmann::ordered_json Stats() const;

  const Options& options() const { return options_; }

  // Sleeps for `d` unless Stop is called before; false when cut short (also
  // at once after Stop). Thread-safe.
  bool Pause(std::chrono::milliseconds d);

  // Ends every Pause in progress and to come, so that injected delays never
  // hold up the stub's stop. Thread-safe.
  void Stop() { stopping_.request_stop(); }

 private:
  struct FileClose {
    void operator()(std::FILE* f) const {
      if (f != stdout) std::fclose(f);
    }
  };

  Service(Options options, std::string token, std::FILE* record)
      : options_(std::move(options)), token_(std::move(token)), record_(record) {}

  // The rejection code and text when `req` is not a request the service
  // accepts; fills `records` with the decoded body of a good notification
  // and the digest fields of `line`.
  std::optional<std::pair<int, std::string>> Check(const Request& req, int64_t now_s,
                                                   nlohmann::ordered_json& records, nlohmann::ordered_json& line);
  void WriteRecord(const nlohmann::ordered_json& line);
  // Whether the fault-counted request `ordinal` falls into the outage (the
  // first one past outage_after starts it).
  bool InOutage(uint64_t ordinal);

  const Options options_;
  const std::string token_;
  // Held while a line is written, so that lines from several requests never
  // interleave in the record file.
  util::Mutex record_mu_;
  // Set exactly when options_.record_path is.
  std::unique_ptr<std::FILE, FileClose> record_ GUARDED_BY(record_mu_);

  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> fault_ordinal_{0};
  // When the outage began (steady clock, ns since its epoch); 0 before.
  std::atomic<int64_t> outage_start_ns_{0};
  std::atomic<uint64_t> notifications_{0};
  std::atomic<uint64_t> heartbeats_{0};
  std::atomic<uint64_t> records_{0};
  std::atomic<uint64_t> rejected_{0};
  std::atomic<int64_t> in_flight_{0};
  std::atomic<int64_t> max_in_flight_{0};

  std::stop_source stopping_;
};

}  // namespace sitestub
