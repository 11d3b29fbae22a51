/*
 * Works through queued re-sync requests on one background thread, feeding table rows into the live
 * pipeline chunk by chunk. Control handlers change the queue under mu_ and write it to disk, while
 * the worker takes a copy of the front request and walks its tables. A chunk is read inside a
 * handover window, turned into records, partly completed, offered to the stream and waited for;
 * only then does its progress reach the stored state. A generation number, raised by a cancel,
 * tells the worker that its copy is out of date.
 */
#include "node/resync/resync.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstdio>

#include "lib/util/pause.h"

namespace resync {

namespace {

using Clock = std::chrono::steady_clock;

// A table starts with small reads, and RunTable adjusts the size from the time they take.
constexpr size_t kFirstChunk = 64;
// A chunk read quicker than this grows, one slower than kSlowRead shrinks:
// a long read holds a MyISAM table's lock against the forum's writes.
constexpr std::chrono::milliseconds kQuickRead{50};
constexpr std::chrono::milliseconds kSlowRead{250};
constexpr std::chrono::milliseconds kLagPause{100};
constexpr std::chrono::seconds kFirstRetry{1};
// The pauses between failed reads double up to this: 1, 2, 4, 8, 16, 32, then 60 seconds.
constexpr std::chrono::seconds kLastRetry{60};
constexpr std::chrono::seconds kRateWindow{10};
// Records completed by one read per table: a few round trips for a chunk
// instead of one or two per record, few enough placeholders per statement.
constexpr size_t kCompleteGroup = 1000;
// A chunk's first group: its text is not known before it is read (a group
// of long first posts can hold hundreds of MiB).
constexpr size_t kFirstCompleteGroup = 64;

// About the bytes of text in `record`'s body (the first posts are most of
// a completed chunk's memory).
size_t TextBytes(const forumkit::HandledResp& record) {
  // Only strings and byte values count; a record without Data counts as 0.
  size_t n = 0;
  if (!record.Data) return n;
  for (const auto& [key, value] : *record.Data) {
    if (const auto* s = std::get_if<std::string>(&value)) n += s->size();
    if (const auto* b = std::get_if<util::Bytes>(&value)) n += b->data.size();
  }
  return n;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NewRequestId() {
  static std::atomic<uint32_t> n{0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The counter tells apart requests made in the same millisecond. It starts at 0 again with each
  // process, where the time part takes over.
  return std::to_string(ms) + "-" + std::to_string(n++);
}

Ask AskOf(const state::ResyncRequest& r) { return {r.what, r.ids}; }

// Rows per second as the log shows them: one decimal is plenty.
double Rounded(double per_second) { return std::round(per_second * 10) / 10; }

}  // namespace

// Rows per second of one table over the last kRateWindow.
struct Service::Rate {
  std::deque<std::pair<Clock::time_point, uint64_t>> samples;
  // Takes the running total, not an increment. At least two samples stay, so chunks slower than
  // the window still give a rate: 1000 rows at 0 s and 1600 at 30 s give 20 rows/s. The first call
  // returns 0, having nothing to compare with.
  double Add(uint64_t done) {
    const auto now = Clock::now();
    samples.emplace_back(now, done);
    while (samples.size() > 2 && now - samples.front().first > kRateWindow) samples.pop_front();
    const auto& [t0, d0] = samples.front();
    const double seconds = std::chrono::duration<double>(now - t0).count();
    return seconds > 0 ? static_cast<double>(done - d0) / seconds : 0;
  }
};

Service::Service(Options options, std::unique_ptr<forumkit::ForumEventHandler> analysis,
                 pipeline::binlogEventHandler& rows, pipeline::VersionClock& versions, pipeline::RecordSender& sender,
                 util::Logger& log, Observer* observer)
    : options_(std::move(options)),
      analysis_(std::move(analysis)),
      log_(log),
      observer_(observer),
      handover_(rows, versions, sender) {}

util::Result<std::unique_ptr<Service>> Service::Open(Options options,
                                                     std::unique_ptr<forumkit::ForumEventHandler> analysis,
                                                     pipeline::binlogEventHandler& rows,
                                                     pipeline::VersionClock& versions,
                                                     pipeline::RecordSender& sender, util::Logger& log,
                                                     Observer* observer) {
  std::unique_ptr<Service> s(
      new Service(std::move(options), std::move(analysis), rows, versions, sender, log, observer));
  auto stored = state::ReadResyncState(s->options_.state_dir);
  // An unreadable state file is moved aside and the service starts with an empty queue. If even
  // the rename fails, Open fails and leaves the file where it is.
  if (!stored) {
    // Kept for whoever wants to look; the re-sync starts afresh rather than
    // holding the stream up.
    const std::string path = s->options_.state_dir + "/" + state::kResyncFile;
    const std::string aside = path + ".damaged";
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
      return util::Fail(stored.error().Context("keep it aside as " + aside + ": " + util::ErrnoText(errno)));
    }
    log.Error(stored.error().message() + "; kept as " + aside + ": ask for the resync again");
  } else {
    util::MutexLock lock(&s->mu_);
    s->state_ = std::move(*stored);
  }
  return s;
}

Service::~Service() { Stop(); }

// The handlers keep a plain pointer to this service, so the server must not call them once it is
// destroyed.
void Service::Register(control::Server& server) {
  server.Handle(std::string(kAskKind), [this](const std::string& body) { return AskFor(body); });
  server.Handle(std::string(kCancelKind), [this](const std::string&) { return Cancel(); });
  server.Handle(std::string(kStatusKind), [this](const std::string&) { return Status(); });
}

void Service::Start(std::stop_token stop) {
  thread_ = std::jthread([this, outer = std::move(stop)](std::stop_token own) {
    // The worker has to end on either the caller's token or Stop, but the waits below take a
    // single token, so both feed one source. A callback registered after its token was already
    // stopped runs at once, so an early stop is not lost.
    std::stop_source both;
    std::stop_callback a(outer, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    Run(both.get_token());
  });
}

void Service::Stop() {
  // Nothing to join before Start or after an earlier Stop, which makes the destructor's call
  // harmless after an explicit one.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

// The pointer leads into options_.tables and holds only as long as that vector is unchanged; null
// means the layout has no such table.
const forumkit::ResyncTable* Service::Definition(std::string_view name) const {
  auto it = std::ranges::find(options_.tables, name, &forumkit::ResyncTable::name);
  return it == options_.tables.end() ? nullptr : &*it;
}

// Callers hold mu_, so that the file is written from one consistent state_ and writes follow the
// order of the changes.
util::Status Service::WriteState() { return state::WriteResyncState(options_.state_dir, state_); }

state::ControlReply Service::AskFor(const std::string& body) {
  auto ask = AskFromBody(body);
  if (!ask) return {false, ask.error().message()};
  const std::string what = Describe(*ask);
  util::MutexLock lock(&mu_);
  for (size_t i = 0; i < state_.requests.size(); ++i) {
    // An equal request is not queued twice and the answer still counts as success. The ids are
    // normalised, so 3,1 matches 1,3.
    if (state_.requests[i].what == ask->what && state_.requests[i].ids == ask->ids) {
      return {true, "already " + std::string(i == 0 ? "running" : "queued") + ": resync of " + what};
    }
  }
  state_.requests.push_back(NewRequest(*ask, NewRequestId(), UnixNow()));
  if (auto st = WriteState(); !st) {
    // A request that could not be stored is taken back, since the caller is told it was not
    // queued. The lock is held throughout, so the worker never sees it.
    state_.requests.pop_back();
    return {false, st.error().Context("resync of " + what + " not queued").message()};
  }
  log_.Info("resync queued", {{"what", what}, {"queued", static_cast<int64_t>(state_.requests.size())}});
  asked_.SignalAll();
  const size_t before = state_.requests.size() - 1;
  return {true, "queued: resync of " + what +
                    (before == 0 ? std::string() : " (after " + std::to_string(before) + " earlier)")};
}

state::ControlReply Service::Cancel() {
  std::string text;
  {
    util::MutexLock lock(&mu_);
    if (state_.requests.empty()) return {true, "no resync queued or running"};
    for (const state::ResyncRequest& r : state_.requests) {
      text += "cancelled: resync of " + Describe(AskOf(r)) + "\n";
    }
    const auto dropped = std::move(state_.requests);
    state_.requests.clear();
    // The worker compares this with the number it started under and gives up its run; Save also
    // refuses progress from an older generation.
    ++generation_;
    if (auto st = WriteState(); !st) {
      // The queue is put back but the generation stays raised. The worker therefore drops its
      // current run, takes the same request again and goes on from its last saved progress.
      state_.requests = dropped;
      return {false, st.error().Context("resync not cancelled").message()};
    }
    rates_.clear();
    asked_.SignalAll();
  }
  log_.Info("resync cancelled");
  // Called after the lock is released, so a slow observer does not hold up the worker or other
  // requests.
  if (observer_) observer_->Progress(View{});
  return {true, text};
}

state::ControlReply Service::Status() {
  util::MutexLock lock(&mu_);
  return {true, StatusText(state_, {}, &rates_, UnixNow())};
}

bool Service::Cancelled(uint64_t gen) {
  util::MutexLock lock(&mu_);
  return generation_ != gen;
}

void Service::Save(const state::ResyncRequest& r, uint64_t gen) {
  util::MutexLock lock(&mu_);
  // After a cancel, the front may be gone or be another request. Writing this copy then would
  // bring the cancelled one back or overwrite its successor.
  if (generation_ != gen || state_.requests.empty() || state_.requests.front().id != r.id) return;
  state_.requests.front() = r;
  if (auto st = WriteState(); !st) {
    // Kept in memory; a restart before the next write reads the chunk again.
    log_.Error(st.error().Context("write resync state").message());
  }
}

void Service::Tell(const state::ResyncRequest& r, bool running) {
  if (!observer_) return;
  View v;
  v.running = running;
  v.what = Describe(AskOf(r));
  {
    util::MutexLock lock(&mu_);
    // The front is taken as the one in work, so three requests in the state give two queued.
    v.queued = state_.requests.empty() ? 0 : state_.requests.size() - 1;
    for (const state::ResyncTable& t : r.tables) {
      const forumkit::ResyncTable* def = Definition(t.name);
      TableView tv;
      tv.name = t.name;
      // A table the layout does not know is shown under its plain name.
      tv.table = def ? options_.database + "." + options_.table_prefix + std::string(def->table) : t.name;
      tv.done = t.done;
      tv.total = t.total;
      tv.finished = t.finished;
      if (auto it = rates_.find(t.name); it != rates_.end()) tv.rows_per_second = it->second;
      v.tables.push_back(std::move(tv));
    }
  }
  observer_->Progress(v);
}

// Returns false when stopped or cancelled. Without a lag function there is no waiting, and the
// last line still checks both, because the loop may not have run at all.
bool Service::WaitForStream(uint64_t gen, const std::stop_token& stop) {
  // Live changes first: the re-sync waits while the stream lags.
  while (options_.lag && options_.lag() > kMaxLag) {
    if (!util::PauseFor(kLagPause, stop) || Cancelled(gen)) return false;
  }
  return !stop.stop_requested() && !Cancelled(gen);
}

// Completes records from the front until about text_bytes of text is held, and returns how many
// are done. The limit is checked between groups, so one group can overshoot it. text_per_record is
// carried by the caller from chunk to chunk, so only the first group of a table has to guess.
forumkit::ForumEventHandler::Completed CompleteInGroups(forumkit::ForumEventHandler& adapter,
                                                       std::span<forumkit::HandledResp> records, size_t text_bytes,
                                                       size_t& text_per_record, const std::stop_token& stop) {
  forumkit::ForumEventHandler::Completed out;
  size_t bytes = 0;
  while (out.count < records.size() && bytes < text_bytes && !stop.stop_requested()) {
    // As many records as what is left of `text_bytes` holds at the text per
    // record known so far.
    size_t group = text_per_record == 0 ? kFirstCompleteGroup
                                        : std::max<size_t>(1, (text_bytes - bytes) / text_per_record);
    // Suppose 64 records held 640,000 bytes and text_bytes is 8,000,000: at 10,000 a record, the
    // 7,360,000 left allow 736 more. The group is then cut to kCompleteGroup and to the records
    // that remain.
    group = std::min({group, kCompleteGroup, records.size() - out.count});
    const auto part = records.subspan(out.count, group);
    auto completed = adapter.LoadRowDataBatch(part, stop);
    // Only the completed front of the group counts; on a failure the records before it are kept as
    // done.
    for (size_t i = 0; i < completed.count; ++i) bytes += TextBytes(part[i]);
    out.count += completed.count;
    // Rounded up and at least 1, because 0 means "not known yet" and the value is a divisor above.
    // Records without text give 1, and kCompleteGroup then sets the group size.
    if (out.count > 0) text_per_record = std::max<size_t>(1, (bytes + out.count - 1) / out.count);
    if (!completed.failure) {
      out.failure = std::move(completed.failure);
      break;
    }
  }
  return out;
}

size_t Service::Complete(std::span<forumkit::HandledResp> records, const std::string& qualified,
                         size_t& text_per_record, const std::stop_token& stop) {
  auto completed = CompleteInGroups(*analysis_, records, options_.chunk_bytes, text_per_record, stop);
  // Delivery completes the rest one at a time, under the delivery policy's
  // attempts.
  if (!completed.failure && !completed.failure.error().Is(util::ErrorKind::kCancelled)) {
    log_.Warning(completed.failure.error().Context("resync completes records one at a time").message(),
                 {{"table", qualified}});
  }
  return completed.count;
}

// Connects on first use and again after a failed read has reset reader_. The pointer is valid
// until that reset.
util::Result<Reader*> Service::Connected() {
  if (!reader_) {
    auto r = Reader::Open(options_.connection);
    if (!r) return util::Fail(r.error());
    reader_.emplace(std::move(*r));
  }
  return &*reader_;
}

void Service::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    state::ResyncRequest r;
    uint64_t gen = 0;
    {
      util::MutexLock lock(&mu_);
      while (state_.requests.empty()) {
        if (!asked_.Wait(mu_, stop)) return;
      }
      // A copy is worked on without the lock; Save brings its progress back into state_.
      r = state_.requests.front();
      gen = generation_;
    }
    Tell(r, true);
    // False means stopped or cancelled. Nothing is removed here: the loop either ends or takes
    // whatever is now at the front.
    if (!RunRequest(r, gen, stop)) continue;
    uint64_t rows = 0;
    for (const state::ResyncTable& t : r.tables) rows += t.done;
    {
      util::MutexLock lock(&mu_);
      // A cancel may have come after the last chunk; the front is then no longer this request and
      // must not be erased.
      if (generation_ != gen || state_.requests.empty() || state_.requests.front().id != r.id) continue;
      // The move from the queue to last goes into one write, so the file does not show the request
      // in both places or in neither.
      state_.last = r;
      state_.requests.erase(state_.requests.begin());
      rates_.clear();
      if (auto st = WriteState(); !st) log_.Error(st.error().Context("write resync state").message());
    }
    log_.Info("resync done", {{"what", Describe(AskOf(r))}, {"rows", static_cast<int64_t>(rows)}});
    Tell(r, false);
  }
}

bool Service::RunRequest(state::ResyncRequest& r, uint64_t gen, std::stop_token stop) {
  for (size_t i = 0; i < r.tables.size(); ++i) {
    // A request resumed after a restart skips the tables it had finished.
    if (r.tables[i].finished) continue;
    if (!RunTable(r, i, gen, stop)) return false;
  }
  return true;
}

// Walks one table in key order, from its stored position to its end. True means finished or not in
// the layout; false means stopped, cancelled or a chunk not delivered, and the stored progress
// then lets a later run go on from the last settled chunk.
bool Service::RunTable(state::ResyncRequest& r, size_t index, uint64_t gen, std::stop_token stop) {
  state::ResyncTable& t = r.tables[index];
  const forumkit::ResyncTable* def = Definition(t.name);
  if (def == nullptr) {
    log_.Error("resync: the layout has no table " + t.name + "; skipped");
    // Marked as finished so that an unknown table cannot hold up the rest of the request.
    t.finished = true;
    Save(r, gen);
    return true;
  }
  const std::string table = options_.table_prefix + std::string(def->table);
  const std::string qualified = options_.database + "." + table;
  // ChunkQuery below only holds a span of these names, so they must outlive the whole walk.
  const std::vector<std::string> columns = ResyncColumns(*analysis_, qualified, *def);
  // The documents of the table's records begin with their index: the
  // stream's other records need no note.
  std::string prefix;
  // Id 0 is only a probe: the record is built for its DataSource and is not sent.
  if (auto gone = GoneRecord(*analysis_, qualified, *def, 0); gone && *gone) prefix = (*gone)->DataSource + ":";

  auto backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
  // A failed read: logged, the connection dropped, tried again later.
  auto failed = [&](const util::Error& e) {
    log_.Warning(e.Context("resync read failed").message(), {{"table", qualified}});
    // The next try connects afresh, which also gets rid of a transaction the failed read may have
    // left open.
    reader_.reset();
    if (!util::PauseFor(backoff, stop)) return false;
    backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLastRetry));
    return !Cancelled(gen);
  };

  // `read` on a connected reader into `out`, tried again (see `failed`)
  // until it succeeds; false when stopped or cancelled first.
  auto until_read = [&]<class T>(T& out, const auto& read) {
    for (;;) {
      auto reader = Connected();
      // A failed connection is handled like a failed read, with the same pause and retry.
      util::Result<T> got = reader ? read(**reader) : util::Result<T>(util::Fail(reader.error()));
      if (got) {
        out = std::move(*got);
        return true;
      }
      if (!failed(got.error())) return false;
    }
  };

  bool snapshot = false;
  if (!until_read(snapshot, [&](Reader& reader) { return reader.Snapshots(table); })) return false;
  // Done on the first run only. After a restart the stored start time and total stay, so done and
  // total still belong together.
  if (t.started_at == 0) {
    uint64_t total = 0;
    if (r.ids.empty()) {
      if (!until_read(total, [&](Reader& reader) { return reader.CountFrom(table, def->key, t.next); })) {
        return false;
      }
    } else {
      // Counts the ids not yet passed: for 2, 5, 9 and a next of 6, that is 1.
      total = static_cast<uint64_t>(r.ids.end() - std::lower_bound(r.ids.begin(), r.ids.end(), t.next));
    }
    t.total = total;
    t.started_at = UnixNow();
    Save(r, gen);
  }
  log_.Info("resync started", {{"table", qualified},
                               {"done", static_cast<int64_t>(t.done)},
                               {"total", static_cast<int64_t>(t.total)},
                               {"snapshot", snapshot ? std::string("exact") : std::string("window")}});
  Tell(r, true);

  Rate rate;
  (void)rate.Add(t.done);
  auto last_log = Clock::now();
  const auto began = Clock::now();
  const uint64_t done_at_start = t.done;
  size_t limit = std::min(options_.chunk_rows, kFirstChunk);
  uint64_t cursor = t.next;  // the next key to read; t.next moves once a chunk is done
  size_t text_per_record = 0;  // of the records completed so far (Complete)
  // What settle needs to move the stored progress once the chunk is delivered: the rows it covered
  // and the key to go on from.
  struct Pending {
    uint64_t rows;
    uint64_t next;
    uint64_t chunk;  // Handed::chunk
  };
  // The chunk in delivery whose progress is not stored yet; the next one
  // joins it in delivery before it is settled.
  std::optional<Pending> pending;
  const ChunkQuery q{.table = table,
                     .key = std::string(def->key),
                     .columns = columns,
                     .snapshot = snapshot,
                     .before_read = options_.before_read};

  // A run that ends early (a stop, a cancel, a failure) waits for none of
  // the chunks it emitted: the handover lets go of them once they are done.
  struct LetGo {
    Handover& handover;
    std::vector<uint64_t> chunks;  // emitted, not settled
    // Runs on each return from RunTable. After a normal finish the list is empty, as settle has
    // removed what it waited for.
    ~LetGo() {
      for (uint64_t c : chunks) handover.Forget(c);
    }
  } unsettled{handover_, {}};

  // Once the pending chunk is done, its progress is stored.
  auto settle = [&]() -> bool {
    if (!pending) return true;
    // When a record was lost or a stop came, t.next stays where it was, so a later run reads this
    // chunk again.
    if (!handover_.WaitDone(pending->chunk, stop)) return false;
    std::erase(unsettled.chunks, pending->chunk);
    t.done += pending->rows;
    t.next = pending->next;
    if (observer_) observer_->Rows(qualified, pending->rows);
    pending.reset();
    const double per_second = rate.Add(t.done);
    {
      // Status and Tell read rates_ too, and Status runs on behalf of the control server.
      util::MutexLock lock(&mu_);
      rates_[t.name] = per_second;
    }
    Save(r, gen);
    Tell(r, true);
    if (Clock::now() - last_log >= options_.log_every) {
      last_log = Clock::now();
      log_.Info("resync progress", {{"table", qualified},
                                    {"done", static_cast<int64_t>(t.done)},
                                    {"total", static_cast<int64_t>(t.total)},
                                    {"rows_per_second", Rounded(per_second)}});
    }
    return true;
  };

  // Once the last chunk is done, the table is: stored, logged and shown.
  auto finish = [&]() -> bool {
    if (!settle()) return false;
    t.finished = true;
    t.finished_at = UnixNow();
    // Rows inserted during the walk can bring done above the first count, so the total is raised
    // to match. With ids the total is exact from the start.
    if (r.ids.empty()) t.total = std::max(t.total, t.done);
    Save(r, gen);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    log_.Info("resync finished", {{"table", qualified},
                                  {"done", static_cast<int64_t>(t.done)},
                                  {"total", static_cast<int64_t>(t.total)},
                                  {"rows_per_second",
                                   Rounded(seconds > 0 ? static_cast<double>(t.done - done_at_start) / seconds : 0)}});
    Tell(r, true);
    return true;
  };

  for (;;) {
    if (!WaitForStream(gen, stop)) return false;
    std::vector<uint64_t> ids;
    if (!r.ids.empty()) {
      auto from = std::lower_bound(r.ids.begin(), r.ids.end(), cursor);
      // At most limit ids from the cursor on: with 2, 5, 9, 12, a cursor of 6 and a limit of 1,
      // this is 9.
      ids.assign(from, from + static_cast<ptrdiff_t>(std::min<size_t>(limit, r.ids.end() - from)));
    }
    const bool nothing_left = !r.ids.empty() && ids.empty();
    util::Result<ChunkRead> read = ChunkRead{};
    const auto started = Clock::now();
    if (!nothing_left) {
      // Must come before the read. A document the stream changes between the read and a later Open
      // would not be noted, and its older chunk record would then be sent after the live one.
      handover_.Open(prefix);
      auto reader = Connected();
      if (!reader) {
        read = util::Fail(reader.error());
      } else if (r.ids.empty()) {
        read = (*reader)->Range(q, cursor, limit, options_.chunk_bytes);
      } else {
        read = (*reader)->Ids(q, ids);
      }
      if (!read) {
        handover_.Close();
        // The cursor has not moved, so the next turn reads the same keys again in a new window.
        if (!failed(read.error())) return false;
        continue;
      }
    }
    // A read that worked ends the series of failures; the next failure starts again at one second.
    backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
    // Covers the connection and the read, not completion or delivery, so slow workers do not
    // shrink the chunks.
    const auto took = Clock::now() - started;
    // Both must be empty: a chunk of ids that are all gone has no rows but still has delete
    // records to send.
    if (read->rows.empty() && read->gone.empty()) {
      handover_.Close();
      return finish();
    }
    Chunk chunk;
    chunk.table = qualified;
    chunk.records = ResyncRecords(*analysis_, qualified, *def, columns, read->rows,
                                  [&](const util::Row& row, const util::Error& e) {
                                    log_.Warning("resync skipped a row its layout cannot read: " + e.message(),
                                                 {{"table", qualified}, {"pk", row.empty() ? util::Value{} : row[0]}});
                                  });
    // An asked-for id without a row becomes a record that removes its document, where the layout
    // has one.
    for (uint64_t id : read->gone) {
      auto gone = GoneRecord(*analysis_, qualified, *def, id);
      if (!gone) {
        log_.Warning("resync skipped an id its layout cannot delete: " + gone.error().message(),
                     {{"table", qualified}, {"pk", id}});
      } else if (*gone) {
        chunk.records.push_back(std::move(**gone));
      }
    }
    chunk.documents.reserve(chunk.records.size());
    for (const forumkit::HandledResp& rec : chunk.records) chunk.documents.push_back(pipeline::DocumentKey(rec));
    // After the keys: completion renames thread ids.
    chunk.completed = Complete(chunk.records, qualified, text_per_record, stop);
    // Skipped rows and ids count as well, so that done can reach total.
    const uint64_t rows = read->rows.size() + read->gone.size();
    // With ids the last one asked for counts even when it is gone; the last key read could lie
    // before it and the missing ids would come round again.
    const uint64_t last = r.ids.empty() ? read->keys.back() : ids.back();
    // Adding 1 to the largest key would wrap to 0 and start the table over. It is kept as it is,
    // and the loop ends below.
    const uint64_t next = last == UINT64_MAX ? last : last + 1;

    // Two chunks in delivery at most: this one joins the one before (other
    // documents), which is then waited for, so that the workers never run
    // dry between chunks.
    const uint64_t chunk_from = cursor;
    handover_.Offer(std::move(chunk), std::move(read->high));
    auto handed = handover_.WaitEmitted(stop);
    if (!handed) return false;
    // Nothing of the chunk was emitted and the cursor stays. Half the rows, 64 becoming 32, should
    // make a shorter window with fewer notes; the limit never falls below 1.
    if (handed->redo) {
      log_.Warning("resync reads a chunk again: the stream changed too many documents while it was read",
                   {{"table", qualified}, {"from", static_cast<int64_t>(chunk_from)}});
      limit = std::max<size_t>(1, limit / 2);
      continue;
    }
    // Listed before settle is called, so that if settle fails both this chunk and the one before
    // are let go.
    unsettled.chunks.push_back(handed->chunk);
    // Waits for the chunk before this one. After chunk 2 is emitted this settles chunk 1, and
    // chunk 2 becomes pending while chunk 3 is read.
    if (!settle()) return false;
    pending = Pending{rows, next, handed->chunk};
    // Runs ahead of t.next, which moves only in settle. A restart goes by t.next and repeats
    // whatever was emitted but not settled.
    cursor = next;
    if (last == UINT64_MAX) return finish();
    // Quick reads double the limit up to chunk_rows, slow ones halve it, and from 50 to 250 ms it
    // stays. From 64, three quick reads give 512 if chunk_rows allows.
    if (took < kQuickRead) {
      limit = std::min(options_.chunk_rows, limit * 2);
    } else if (took > kSlowRead) {
      limit = std::max<size_t>(1, limit / 2);
    }
  }
}

}  // namespace resync
