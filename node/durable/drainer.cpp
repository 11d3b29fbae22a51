#include "node/durable/drainer.h"

#include <algorithm>

#include "lib/forumkit/record_store.h"
#include "lib/site/api_resp.h"

namespace durable {

Drainer::Drainer(state::Spool& spool, pipeline::RecordSender& sender, forumkit::ForumEventHandler& forum,
                 util::Logger& log, pipeline::Observer& observer, DrainOptions options, std::function<void()> idle)
    : spool_(spool),
      sender_(sender),
      forum_(forum),
      log_(log),
      observer_(observer),
      options_(options),
      idle_(std::move(idle)) {
  // One at a time runs on the drainer's own thread, as before there were
  // more.
  const size_t workers = options_.in_flight > 1 ? options_.in_flight : 0;
  flight_ = std::make_unique<pipeline::InFlight>(workers, workers);
}

Drainer::~Drainer() { Stop(); }

void Drainer::Start() {
  thread_ = std::thread([this] { Run(stop_.get_token()); });
}

void Drainer::Stop() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  // The attempts in flight end at once (their sends see the stop).
  flight_.reset();
}

int64_t Drainer::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Drainer::Wake() {
  util::MutexLock lock(&mu_);
  woken_ = true;
  wake_.SignalAll();
}

void Drainer::Accepted() {
  last_accept_ms_.store(NowMs(), std::memory_order_relaxed);
  accepts_.fetch_add(1, std::memory_order_relaxed);
  // The site takes records again: the spool need not wait out its pause.
  EndSystemic(false);
}

void Drainer::EndSystemic(bool when_empty) {
  // Every record of the stream comes here: the lock only when it matters.
  if (!systemic_now_.load(std::memory_order_relaxed)) return;
  {
    util::MutexLock lock(&mu_);
    if (!systemic_ || (when_empty && !spool_.empty())) return;
    systemic_ = false;
    systemic_now_ = false;
    streak_ = 0;
    if (!when_empty) {
      woken_ = true;
      wake_.SignalAll();
    }
  }
  log_.Info(when_empty ? "the spool is empty: no record waits for the site any more"
                       : "the site accepts records again: the spool drains");
  observer_.SpoolStalled("");
}

bool Drainer::systemic() const {
  util::MutexLock lock(&mu_);
  return systemic_;
}

bool Drainer::Claim(std::string_view document) {
  util::MutexLock lock(&mu_);
  return busy_.insert(std::string(document)).second;
}

void Drainer::Released(std::string_view document) {
  util::MutexLock lock(&mu_);
  const std::string doc(document);
  busy_.erase(doc);
  if (auto w = waiting_.find(doc); w != waiting_.end()) {
    due_.erase({w->second.until, doc});
    waiting_.erase(w);
  }
  again_.push_back(doc);
  woken_ = true;
  wake_.SignalAll();
}

DrainAttempts Drainer::Attempts(uint64_t seq) const {
  util::MutexLock lock(&mu_);
  DrainAttempts a;
  if (auto it = tries_.find(seq); it != tries_.end()) a.attempts = it->second.attempts;
  a.in_flight = in_flight_seqs_.contains(seq);
  return a;
}

std::vector<state::SpoolHead> Drainer::Pick(size_t room, Clock::time_point now) {
  std::vector<state::SpoolHead> out;
  auto take = [&](const std::string& doc, std::optional<uint64_t> seq) {
    mu_.AssertHeld();  // Pick's, which the analysis does not carry into the lambda
    if (busy_.contains(doc) || waiting_.contains(doc)) return;
    if (!seq) seq = spool_.HeadOf(doc);
    if (!seq) return;
    busy_.insert(doc);
    in_flight_seqs_.insert(*seq);
    out.push_back({*seq, doc});
  };
  // First the documents whose wait is over, then those whose first entry
  // changed, then documents not looked at yet, oldest first.
  while (!due_.empty() && due_.begin()->first <= now && out.size() < room) {
    const std::string doc = due_.begin()->second;
    due_.erase(due_.begin());
    waiting_.erase(doc);
    take(doc, std::nullopt);
  }
  while (!again_.empty() && out.size() < room) {
    const std::string doc = std::move(again_.back());
    again_.pop_back();
    take(doc, std::nullopt);
  }
  while (out.size() < room) {
    const std::vector<state::SpoolHead> heads = spool_.HeadsAfter(cursor_, room - out.size());
    if (heads.empty()) break;
    for (const state::SpoolHead& h : heads) {
      // A document skipped here comes back through due_ or again_.
      cursor_ = h.seq;
      take(h.document, h.seq);
    }
  }
  return out;
}

void Drainer::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<state::SpoolHead> picked;
    {
      util::MutexLock lock(&mu_);
      const auto now = Clock::now();
      auto next = now + std::chrono::seconds(1);
      size_t room = 0;
      if (systemic_ && now < systemic_until_) {
        next = std::min(next, systemic_until_);
      } else {
        // A systemic failure is probed with one record at a time.
        const size_t limit = systemic_ ? 1 : std::max<size_t>(1, options_.in_flight);
        room = limit > busy_.size() ? limit - busy_.size() : 0;
      }
      if (room > 0) picked = Pick(room, now);
      if (picked.empty()) {
        if (!due_.empty()) next = std::min(next, due_.begin()->first);
        // A record kept meanwhile wakes it; one missed is seen within the second.
        if (!woken_ && next > now) (void)wake_.WaitFor(mu_, stop, next - now);
        woken_ = false;
      }
    }
    if (picked.empty()) {
      if (spool_.empty() && idle_) idle_();
      continue;
    }
    for (const state::SpoolHead& h : picked) {
      const bool queued = flight_->Submit(
          h.document, [this, seq = h.seq, doc = h.document, stop] { Attempt(seq, doc, stop); }, stop);
      if (!queued) return;
    }
  }
}

void Drainer::Attempt(uint64_t seq, const std::string& document, std::stop_token stop) {
  std::string error;
  std::string index;
  auto e = spool_.Read(seq);
  if (!e) {
    // Gone meanwhile (dropped): nothing to send.
    if (!e.error().Is(util::ErrorKind::kNotFound)) {
      log_.Error(e.error().Context("read spool").message(), {{"document", document}});
    }
    Done(seq, document, {}, e.error().Is(util::ErrorKind::kNotFound) ? Outcome::kNotNeeded : Outcome::kFailed,
         e.error().message(), index);
    return;
  }
  const Outcome outcome = Send(*e, error, index, stop);
  Done(seq, document, *e, outcome, error, index);
}

Drainer::Outcome Drainer::Send(const state::SpoolEntry& e, std::string& error, std::string& index,
                               std::stop_token stop) {
  index = e.data_source;
  auto record = forumkit::ParseStoredRecord(e.record);
  if (!record) {
    // Cannot happen with files this program wrote; kept, never dropped.
    error = record.error().Context("spooled record unreadable").message();
    log_.Error(error, {{"document", e.document}});
    return Outcome::kFailed;
  }
  if (e.stage == "enrich") {
    const auto started = Clock::now();
    auto loaded = forum_.LoadRowData(*record, stop);
    observer_.Enriched(Clock::now() - started);
    if (!loaded) {
      if (loaded.error().Is(util::ErrorKind::kCancelled)) return Outcome::kCancelled;
      error = loaded.error().message();
      log_.Warning(loaded.error().Context("spooled record not completed yet").message(), {{"document", e.document}});
      return Outcome::kFailed;
    }
    if (!record->Replicate) {
      log_.Info("spooled record needs no sending any more", {{"document", e.document}});
      return Outcome::kNotNeeded;
    }
  }
  // One attempt: the drainer's own pauses space the next.
  const auto started = Clock::now();
  auto task = sender_.Send(*record, record->DataSource, util::kOnce, stop);
  const auto took = Clock::now() - started;
  if (!task) {
    if (task.error().Is(util::ErrorKind::kCancelled)) return Outcome::kCancelled;
    error = task.error().message();
    observer_.DrainFailed(record->DataSource, took, error);
    log_.Warning(task.error().Context("spooled record not delivered yet").message(), {{"document", e.document}});
    return task.error().Is(util::ErrorKind::kRefused) ? Outcome::kRefused : Outcome::kFailed;
  }
  observer_.Sent(record->DataSource, took);
  log_.Info("spooled record delivered", {{"document", e.document},
                                         {"task_id", site::TaskIdValue(*task)},
                                         {"pk", record->PrimaryId},
                                         {"spooled", static_cast<int64_t>(spool_.size() - 1)}});
  return Outcome::kDelivered;
}

void Drainer::Done(uint64_t seq, const std::string& document, const state::SpoolEntry& e, Outcome outcome,
                   const std::string& error, const std::string& index) {
  const bool failed = outcome == Outcome::kFailed || outcome == Outcome::kRefused;
  bool dead = false;
  int64_t attempts = 0;
  if (outcome == Outcome::kDelivered) Accepted();
  bool stalled = false;
  if (failed) {
    util::MutexLock lock(&mu_);
    Tries& t = tries_[seq];
    ++t.attempts;
    attempts = t.attempts;
    t.refused = outcome == Outcome::kRefused ? t.refused + 1 : 0;
    const uint64_t accepts = accepts_.load(std::memory_order_relaxed);
    if (accepts != streak_accepts_) {
      streak_ = 0;
      streak_records_.clear();
      streak_accepts_ = accepts;
    }
    // Refused for itself: the site took another record since this one
    // first failed, and not every record fails now. Without that, every
    // record may be failing alike (a wrong token), and none is set aside.
    const bool others_taken = last_accept_ms_.load(std::memory_order_relaxed) > e.first_failure_ms;
    dead = outcome == Outcome::kRefused && options_.dead_letter_after > 0 &&
           t.refused >= options_.dead_letter_after && others_taken && !systemic_;
    if (!dead) {
      // Every record failing with nothing accepted meanwhile: the site (or
      // our way to it) fails, not the records; the whole spool waits. A
      // record failing alone since its first failure counts each attempt;
      // one the site refused after taking others since counts once, so
      // that it alone is never systemic, but many of them failing at once
      // (a token changed while a backlog drains) are.
      if (!others_taken || streak_records_.insert(seq).second) ++streak_;
      const uint64_t all = std::max<uint64_t>(2, std::min<uint64_t>(options_.in_flight, spool_.documents()));
      const auto now = Clock::now();
      if (!systemic_ && streak_ >= all) {
        systemic_ = true;
        systemic_now_ = true;
        stalled = true;
        systemic_backoff_ = options_.first_backoff;
        systemic_until_ = now + systemic_backoff_;
      } else if (systemic_) {
        systemic_backoff_ = std::min(options_.last_backoff, systemic_backoff_ * 2);
        systemic_until_ = now + systemic_backoff_;
      }
    }
  }
  if (outcome == Outcome::kDelivered || outcome == Outcome::kNotNeeded) {
    if (auto st = spool_.Remove(seq); !st) {
      // Sent but still on disk: sent again after a restart, which the
      // version stamp makes harmless.
      log_.Error(st.error().Context("remove delivered record from the spool").message());
    }
  }
  if (dead) {
    state::SpoolEntry d = e;
    d.reason = error;
    d.attempts = e.attempts + attempts;
    if (auto st = spool_.MoveToDead(seq, d); !st) {
      // Kept in the spool, and tried again later.
      log_.Error(st.error().Context("dead-letter a refused record").message(), {{"document", document}});
      dead = false;
    } else {
      log_.Error("record dead-lettered: the site refuses it for good while it accepts others; see replicate -spool",
                 {{"id", state::EntryId(e)},
                  {"index", index},
                  {"document", document},
                  {"version", e.version},
                  {"attempts", d.attempts},
                  {"answer", error}});
      observer_.DeadLettered(index);
    }
  }
  {
    util::MutexLock lock(&mu_);
    busy_.erase(document);
    in_flight_seqs_.erase(seq);
    if (!failed || dead) {
      tries_.erase(seq);
      again_.push_back(document);
    } else {
      const Tries& t = tries_[seq];
      // 1 s, doubling with each failure of this record, up to the last.
      const auto backoff = std::min(options_.last_backoff,
                                    options_.first_backoff * (int64_t{1} << std::min<int64_t>(t.attempts - 1, 20)));
      const auto until = Clock::now() + backoff;
      waiting_[document].until = until;
      due_.insert({until, document});
    }
    woken_ = true;
    wake_.SignalAll();
  }
  if (stalled) {
    log_.Warning("every spooled record fails: the site or the way to it fails, so nothing is dead-lettered; the "
                 "spool waits, trying one record at a time",
                 {{"error", error}, {"spooled", static_cast<int64_t>(spool_.size())}});
    observer_.SpoolStalled(error.empty() ? "the site's answer has no text" : error);
  }
  if (outcome != Outcome::kCancelled && !(failed && !dead)) SpoolChanged();
}

void Drainer::SpoolChanged() {
  observer_.Spooled(spool_.size());
  observer_.SpoolDetail(spool_.oldest_ms(), spool_.dead());
  // Else /healthz would say the spool does not drain until the stream next
  // has a record accepted, however quiet the forum.
  EndSystemic(true);
}

}  // namespace durable
