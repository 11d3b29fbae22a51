// The spool's drainer: delivers spooled records beside the live stream,
// several documents at once, each document's records in order; sets aside
// (dead-letters) a record the site refuses for good while it accepts
// others, and tells a systemic failure (every record failing) from that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/forumkit/handler.h"
#include "lib/state/spool.h"
#include "lib/util/logger.h"
#include "lib/util/thread_annotations.h"
#include "node/binlog/delivery.h"
#include "node/binlog/in_flight.h"
#include "node/binlog/observer.h"

namespace durable {

struct DrainOptions {
  // Records of different documents sent at once (1: one at a time).
  size_t in_flight = 1;
  // A drained record refused for good (HTTP 4xx but 408 and 429, a reply
  // code) this many times in a row, while the site accepted some other
  // record since its first failure and not every record fails (systemic),
  // goes to the dead letters; 0: never.
  uint32_t dead_letter_after = 3;
  // The wait after a failure: per document, or for the whole spool when
  // the failure is systemic; doubled after each failure up to `last_backoff`.
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds last_backoff{60000};
};

// What the drainer knows of a spooled record beyond the file: its attempts
// in this process.
struct DrainAttempts {
  int64_t attempts = 0;   // drain attempts in this process
  bool in_flight = false;  // being sent now
};

// One per Delivery. Start runs it; Stop (or the destructor) ends and joins
// it and its workers. The spool, sender, adapter, logger and observer must
// outlive it. Wake, Accepted, Released, Claim, SpoolChanged and Attempts may
// be called from any thread.
class Drainer {
 public:
  // `idle` runs on the drainer's thread about once a second while the spool
  // is empty (the held-back checkpoint's flush).
  Drainer(state::Spool& spool, pipeline::RecordSender& sender, forumkit::ForumEventHandler& forum, util::Logger& log,
          pipeline::Observer& observer, DrainOptions options, std::function<void()> idle);
  ~Drainer();
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;

  void Start();
  // Ends the attempts in flight (cut short: they stay spooled) and joins
  // the threads. Idempotent.
  void Stop();

  // A record was kept, or sent back from the dead letters.
  void Wake();
  // The site accepted a record of the stream.
  void Accepted();
  // `document`'s first entry may have changed (an operator dropped one):
  // it is looked at again, and at once where it waited; a Claim ends.
  void Released(std::string_view document);
  // Keeps `document` from being tried until Released: false (nothing
  // kept) while a record of it is being sent.
  bool Claim(std::string_view document);
  // The spool changed beside the drainer (an operator's drop or retry):
  // tells the observer its length, oldest entry and dead letters, and ends
  // a systemic failure once nothing is spooled (no record waits for the
  // site any more).
  void SpoolChanged();
  // The drainer's own view of entry `seq`.
  DrainAttempts Attempts(uint64_t seq) const;
  // Whether every record fails now (see SpoolStalled).
  bool systemic() const;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { kDelivered, kNotNeeded, kFailed, kRefused, kCancelled };
  struct Tries {
    int64_t attempts = 0;   // in this process
    uint32_t refused = 0;   // refusals in a row
  };
  struct Waiting {
    Clock::time_point until;
  };

  // Ends a systemic failure, if there is one: whenever the site takes a
  // record (waking the loop, to drain at once), or `when_empty` only once
  // nothing is spooled.
  void EndSystemic(bool when_empty) EXCLUDES(mu_);
  void Run(std::stop_token stop);
  // Picks up to `room` documents whose first entry may be tried now.
  std::vector<state::SpoolHead> Pick(size_t room, Clock::time_point now) REQUIRES(mu_);
  // Tries entry `seq` of `document` once; files its outcome.
  void Attempt(uint64_t seq, const std::string& document, std::stop_token stop);
  Outcome Send(const state::SpoolEntry& e, std::string& error, std::string& index, std::stop_token stop);
  void Done(uint64_t seq, const std::string& document, const state::SpoolEntry& e, Outcome outcome,
            const std::string& error, const std::string& index) EXCLUDES(mu_);
  static int64_t NowMs();

  state::Spool& spool_;
  pipeline::RecordSender& sender_;
  forumkit::ForumEventHandler& forum_;
  util::Logger& log_;
  pipeline::Observer& observer_;
  const DrainOptions options_;
  const std::function<void()> idle_;

  // Unix ms of the last record the site accepted (stream or spool).
  std::atomic<int64_t> last_accept_ms_{0};
  std::atomic<uint64_t> accepts_{0};
  std::atomic<bool> systemic_now_{false};  // systemic_, read without the lock

  // Guards the scheduling state below. Taken before Spool::mu_ (it reads
  // the spool's heads under it), never held across a send or a spool write.
  mutable util::Mutex mu_;
  util::CondVar wake_;
  bool woken_ GUARDED_BY(mu_) = false;
  uint64_t cursor_ GUARDED_BY(mu_) = 0;  // heads above this not looked at yet
  std::unordered_set<std::string> busy_ GUARDED_BY(mu_);  // documents in flight
  std::unordered_map<std::string, Waiting> waiting_ GUARDED_BY(mu_);  // documents backing off
  std::set<std::pair<Clock::time_point, std::string>> due_ GUARDED_BY(mu_);  // their ends
  std::vector<std::string> again_ GUARDED_BY(mu_);  // documents to look at again at once
  std::unordered_map<uint64_t, Tries> tries_ GUARDED_BY(mu_);
  std::unordered_set<uint64_t> in_flight_seqs_ GUARDED_BY(mu_);
  // Failed attempts in a row with nothing accepted meanwhile; accepts_ when
  // the run began; the records in it the site refused after it took others
  // since their first failure, which count once each.
  uint64_t streak_ GUARDED_BY(mu_) = 0;
  uint64_t streak_accepts_ GUARDED_BY(mu_) = 0;
  std::unordered_set<uint64_t> streak_records_ GUARDED_BY(mu_);
  bool systemic_ GUARDED_BY(mu_) = false;
  Clock::time_point systemic_until_ GUARDED_BY(mu_);
  std::chrono::milliseconds systemic_backoff_ GUARDED_BY(mu_){0};

  std::stop_source stop_;
  std::unique_ptr<pipeline::InFlight> flight_;
  std::thread thread_;
};

}  // namespace durable
