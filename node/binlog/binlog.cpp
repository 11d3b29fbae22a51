#include "node/binlog/binlog.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "lib/util/ascii.h"
#include "lib/util/retry.h"

namespace pipeline {

std::string DocumentKey(const forumkit::HandledResp& record) {
  std::string key = record.DataSource;
  key += ':';
  if (!util::IsAbsent(record.PrimaryId)) {
    util::AppendText(key, record.PrimaryId);
    return key;
  }
  if (record.Data) {
    for (const char* field : {"uid", "tid"}) {
      if (const util::Value* v = record.Data->Find(field); v && !util::IsAbsent(*v)) {
        key.append(field).append("=");
        util::AppendText(key, *v);
        return key;
      }
    }
  }
  key += '*';
  return key;
}

util::Status binlogEventHandler::HandleRows(std::string_view schema, std::string_view table, std::string_view action,
                                            std::span<const util::Row> rows, const binlog::BinlogPosition& pos,
                                            std::span<const std::string> columns,
                                            const std::function<void()>& release_rows,
                                            std::span<const uint32_t> absent, std::span<const std::string> charsets) {
  // The tap hands nothing in while the event is handled: its records come
  // before or after all of this event's.
  util::MutexLock turn(&turn_mu_);
  // One version per event: its records are different documents; the next
  // event's, whichever documents it has, is higher.
  const int64_t version = versions_.Next();

  std::string qualified;
  qualified.reserve(schema.size() + 1 + table.size());
  qualified.append(schema).append(".").append(table);

  if (auto st = Failed(); !st) return st;
  observer_.Rows(qualified, action, action == "update" ? rows.size() / 2 : rows.size());
  if ((!absent.empty() || lacking_now_ > 0) && LacksColumns(qualified, action, pos, columns, absent)) {
    if (release_rows) release_rows();
    return {};
  }
  auto records = forumHandler_.Analysis(qualified, action, columns, charsets, rows);
  // The records hold what they need: a very long text in the rows need not
  // stay through enrichment and sending.
  if (release_rows) release_rows();
  if (!records && records.error().Is(util::ErrorKind::kBadData)) {
    // The table changed under the adapter: operators must see it, as every
    // following event of the table will be skipped the same way.
    log_.Error("skipped row event: " + records.error().message(), {{"table", qualified},
                                                                    {"action", std::string(action)},
                                                                    {"file", pos.file},
                                                                    {"pos", pos.offset}});
    return {};
  }
  if (!records) {
    log_.Warning("skipped unreadable row event: " + records.error().message(),
                 {{"table", qualified}, {"action", std::string(action)}});
    return {};
  }
  for (auto& record : *records) {
    if (!record.Replicate) continue;
    Job job{this, Outgoing{std::move(record), qualified, std::string(action), pos, std::string(), version}};
    // Taken before enrichment, which may rename the record's id.
    job.o.document = DocumentKey(job.o.record);
    if (tap_) tap_->Touched(job.o.document);
    // Run in place, or moved to a worker once Submit has the key.
    const bool run = flight_->Submit(job.o.document, std::move(job), stop_);
    // The stop came while waiting for room: this record is not handled.
    if (!run) return Abandon(util::Error(util::ErrorKind::kCancelled, "stopped"));
    if (auto st = Failed(); !st) return st;
  }
  return {};
}

namespace {

// Row images that lack a column the adapter reads are reported once in
// this period per table.
constexpr std::chrono::minutes kLackingReportPeriod{1};

uint8_t ActionBit(std::string_view action) {
  return action == "insert" ? 1 : action == "update" ? 2 : 4;
}

}  // namespace

bool binlogEventHandler::LacksColumns(const std::string& table, std::string_view action,
                                      const binlog::BinlogPosition& pos, std::span<const std::string> columns,
                                      std::span<const uint32_t> absent) {
  std::string missing;
  if (!absent.empty()) {
    const std::vector<std::string_view> read = forumHandler_.ColumnsRead(table);
    for (const uint32_t i : absent) {
      // Without names the images follow the reference layout: any column
      // may be one the adapter reads.
      const bool needed = i >= columns.size() || std::any_of(read.begin(), read.end(), [&](std::string_view r) {
                            return util::EqualsIgnoreCase(r, columns[i]);
                          });
      if (!needed) continue;
      if (!missing.empty()) missing += ", ";
      missing += i < columns.size() ? columns[i] : "column " + std::to_string(i + 1);
    }
  }
  const uint8_t bit = ActionBit(action);
  if (missing.empty()) {
    auto it = lacking_.find(table);
    if (it == lacking_.end() || (it->second.actions & bit) == 0) return false;
    it->second.actions &= static_cast<uint8_t>(~bit);
    if (it->second.actions == 0) {
      --lacking_now_;
      observer_.RowImagesLack(table, false);
    }
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  auto [it, added] = lacking_.try_emplace(table);
  Lacking& l = it->second;
  if (l.actions == 0) {
    ++lacking_now_;
    observer_.RowImagesLack(table, true);
  }
  l.actions |= bit;
  ++l.skipped;
  if (added || now - l.reported >= kLackingReportPeriod) {
    log_.Error("row images lack columns the forum layout reads (" + missing +
                   "): set binlog_row_image=FULL; the changes of such events are not sent",
               {{"table", table},
                {"action", std::string(action)},
                {"file", pos.file},
                {"pos", pos.offset},
                {"skipped", l.skipped}});
    l.reported = now;
    l.skipped = 0;
  }
  return true;
}

void binlogEventHandler::Passed(const binlog::BinlogPosition& pos) {
  if (tap_ == nullptr) return;
  util::MutexLock turn(&turn_mu_);
  if (!passed_) {
    passed_ = pos;
  } else {
    // The file's name rarely changes: no allocation per event.
    passed_->file.assign(pos.file);
    passed_->offset = pos.offset;
  }
  tap_->Between(*passed_);
}

void binlogEventHandler::ServerChanged() {
  if (tap_ == nullptr) return;
  util::MutexLock turn(&turn_mu_);
  passed_.reset();
  tap_->ServerChanged();
}

bool binlogEventHandler::Between() {
  if (tap_ == nullptr) return false;
  util::MutexLock turn(&turn_mu_);
  if (!passed_) return false;
  tap_->Between(*passed_);
  return true;
}

void binlogEventHandler::SubmitBackground(std::vector<BackgroundRecord> records, const std::string& table,
                                          int64_t version, const binlog::BinlogPosition& pos, RecordSender& sender,
                                          const std::function<void(bool)>& done) {
  std::vector<std::pair<std::string, InFlight::Job>> jobs;
  jobs.reserve(records.size());
  for (BackgroundRecord& r : records) {
    std::string key = r.document;
    jobs.emplace_back(std::move(key),
                      BackgroundJob{Job{this, Outgoing{std::move(r.record), table, "resync", pos, std::move(r.document),
                                                       version, &sender, r.completed}},
                                    done});
  }
  flight_->SubmitBackground(std::move(jobs));
}

void binlogEventHandler::BackgroundJob::operator()() {
  const bool delivered = job.Run().has_value();
  if (done) done(delivered);
}

util::Status binlogEventHandler::Job::Run() {
  util::Status st = handler->Deliver(o);
  if (!st) {
    util::MutexLock lock(&handler->failed_mu_);
    if (!handler->failed_) handler->failed_ = st.error();
  }
  return st;
}

util::Status binlogEventHandler::Abandon(util::Error why) {
  abandoned_ = true;
  {
    util::MutexLock lock(&failed_mu_);
    if (!failed_) {
      failed_ = why;
      // At once, from this thread: the stream may be blocked in a read for
      // as long as the forum is quiet.
      if (on_failure_ && !why.Is(util::ErrorKind::kCancelled)) on_failure_(*failed_);
    }
  }
  return util::Fail(std::move(why));
}

util::Status binlogEventHandler::Deliver(Outgoing& o) {
  forumkit::HandledResp& record = o.record;
  const std::string& qualified = o.table;
  const std::string& action = o.action;
  const binlog::BinlogPosition& pos = o.pos;
  // Hands `record` to the policy, or stops the stream when it can be
  // neither delivered nor kept.
  auto give_up = [&](std::string_view stage, const std::string& reason) -> util::Status {
    if (auto st = policy_.GiveUp(record, stage, o.document, reason); !st) {
      return Abandon(st.error().Context("record of " + o.document + " (" + action + " on " + qualified + ") at " +
                                        pos.file + ":" + std::to_string(pos.offset) +
                                        " can be neither delivered nor kept"));
    }
    return {};
  };

  // Stamped once, whether it is sent or kept: enrichment leaves it alone.
  record.VersionType = "external";
  record.Version = o.version;
  auto started = std::chrono::steady_clock::now();
  util::Status enriched;
  if (!o.completed) {
    enriched = util::Retry(policy_.enrich_attempts(), stop_, [&] { return forumHandler_.LoadRowData(record, stop_); });
    observer_.Enriched(std::chrono::steady_clock::now() - started);
  }
  if (!enriched) {
    // A record cut short by the stop signal is neither sent nor kept: the
    // stream ends here, before any checkpoint passes it.
    if (enriched.error().Is(util::ErrorKind::kCancelled)) return Abandon(enriched.error());
    log_.Error(enriched.error().Context("enrichment read failed").message(), {{"table", qualified},
                                                                              {"action", action},
                                                                              {"pk", record.PrimaryId},
                                                                              {"file", pos.file},
                                                                              {"pos", pos.offset}});
    return give_up("enrich", enriched.error().message());
  }
  // Enrichment found nothing to send for this record (row gone, hidden):
  // skip it and go on with the rest of the event.
  if (!record.Replicate) return {};
  if (policy_.Holds(o.document)) {
    if (auto kept = give_up("send", "queued behind earlier records of its document"); !kept) return kept;
    log_.Info("queued behind earlier records of its document",
              {{"table", qualified}, {"action", action}, {"pk", record.PrimaryId}});
    return {};
  }
  started = std::chrono::steady_clock::now();
  RecordSender& sender = o.sender ? *o.sender : sender_;
  auto task = sender.Send(record, record.DataSource, policy_.send_attempts(), stop_);
  const auto took = std::chrono::steady_clock::now() - started;
  if (task) {
    observer_.Sent(record.DataSource, took);
    policy_.Accepted();
    log_.Info("", {{"table", qualified},
                   {"action", action},
                   {"task_id", site::TaskIdValue(*task)},
                   {"pk", record.PrimaryId}});
    return {};
  }
  // The record left unsent is named either way; a send cut short by the
  // stop is no failure of the site.
  log_.Error(task.error().message(), {{"table", qualified},
                                      {"action", action},
                                      {"task_id", util::Absent{}},
                                      {"pk", record.PrimaryId}});
  if (task.error().Is(util::ErrorKind::kCancelled)) return Abandon(task.error());
  observer_.Failed(record.DataSource, took, task.error().message());
  return give_up("send", task.error().message());
}

binlogEventHandler::binlogEventHandler(util::Logger& log, forumkit::ForumEventHandler& forumHandler,
                                       RecordSender& sender, DeliveryPolicy& policy, std::stop_token stop,
                                       size_t in_flight, Observer* observer, VersionClock* versions)
    : log_(log),
      forumHandler_(forumHandler),
      sender_(sender),
      policy_(policy),
      stop_(std::move(stop)),
      observer_(observer ? *observer : no_observer_),
      versions_(versions ? *versions : own_versions_),
      checkpoints_(policy.keeps_checkpoints()) {
  // One at a time runs inline on the stream's thread; more get workers,
  // with room for other documents' records while one document has a backlog.
  const size_t workers = in_flight > 1 ? in_flight : 0;
  flight_ = std::make_unique<InFlight>(workers, 4 * workers,
                                       [this](uint64_t done_through) { AdvanceCheckpoint(done_through); });
}

binlogEventHandler::~binlogEventHandler() { Finish(); }

void binlogEventHandler::Finish() { flight_->Drain(); }

util::Status binlogEventHandler::Failed() {
  util::MutexLock lock(&failed_mu_);
  if (failed_) return util::Fail(*failed_);
  return {};
}

util::Status binlogEventHandler::OnRow(const binlog::RowsEvent& e) {
  if (auto st = HandleRows(e.table->schema, e.table->name, e.action, e.rows, e.pos, e.table->columns,
                           e.release_rows, e.absent, e.table->charsets);
      !st) {
    return st;
  }
  // A long transaction is not read again from its start after a crash: the
  // checkpoint may stand after any of its row events whose records are done.
  if (checkpoints_ && e.group_start != nullptr) {
    // Both sides lvalues: the server is passed by reference, not copied
    // (two atomic count changes) for every row event.
    const std::shared_ptr<const binlog::ServerIdentity> no_server;
    AddMark(e.group_start->file, e.group_start->offset, e.group_row_event,
            e.boundary ? &e.boundary->gtid : nullptr, e.group_gtid, e.boundary ? e.boundary->server : no_server,
            e.group_changes);
    AdvanceCheckpoint(flight_->done_through());
  }
  return {};
}

util::Status binlogEventHandler::OnPosSynced(const binlog::BinlogPosition& pos) {
  if (auto st = Failed(); !st) return st;
  if (!checkpoints_) return {};
  AddMark(pos.file, pos.offset, 0, nullptr, {}, nullptr);
  AdvanceCheckpoint(flight_->done_through());
  return {};
}

util::Status binlogEventHandler::OnSynced(const binlog::StreamPoint& point) {
  if (auto st = Failed(); !st) return st;
  if (!checkpoints_) return {};
  AddMark(point.pos.file, point.pos.offset, 0, &point.gtid, point.group_gtid, point.server);
  AdvanceCheckpoint(flight_->done_through());
  return {};
}

void binlogEventHandler::AddMark(std::string_view file, uint64_t offset, uint64_t row_events,
                                 const binlog::GtidPosition* gtid, const binlog::Gtid& group_gtid,
                                 const std::shared_ptr<const binlog::ServerIdentity>& server,
                                 std::optional<uint64_t> row_changes) {
  // Only this (the stream's) thread submits: the count cannot move meanwhile.
  const uint64_t last_record = flight_->submitted();
  util::MutexLock lock(&marks_mu_);
  if (files_.empty() || files_.back().second != file) files_.emplace_back(++last_file_, std::string(file));
  const uint64_t file_number = last_file_;
  auto fill = [&](Mark& m) {
    m.last_record = last_record;
    m.offset = offset;
    m.row_events = row_events;
    m.file = file_number;
    // Copy-assigned over the slot's last position: its storage is reused.
    if (gtid) {
      m.gtid = *gtid;
    } else if (m.gtid.known()) {
      m.gtid = binlog::GtidPosition();
    }
    m.group_gtid = group_gtid;
    if (m.server != server) m.server = server;
    m.row_changes = row_changes;
  };
  if (marks_count_ > 0) {
    // No record since the mark before: this one says more, with the same wait.
    Mark& back = marks_[(marks_head_ + marks_count_ - 1) % marks_.size()];
    if (back.last_record == last_record) {
      fill(back);
      return;
    }
  }
  if (marks_count_ == marks_.size()) {
    // Full: unroll into a ring twice the size (rare: the ring keeps its size).
    std::vector<Mark> grown(std::max<size_t>(16, 2 * marks_.size()));
    for (size_t i = 0; i < marks_count_; ++i) grown[i] = std::move(marks_[(marks_head_ + i) % marks_.size()]);
    marks_ = std::move(grown);
    marks_head_ = 0;
  }
  fill(marks_[(marks_head_ + marks_count_) % marks_.size()]);
  ++marks_count_;
}

void binlogEventHandler::AdvanceCheckpoint(uint64_t done_through) {
  // Under the lock, so that checkpoints are written in binlog order. The
  // mark reached stays in its slot until the next AddMark, which needs the
  // lock: it is read there, not copied.
  util::MutexLock lock(&marks_mu_);
  std::optional<size_t> reached;
  while (marks_count_ > 0 && marks_[marks_head_].last_record <= done_through) {
    reached = marks_head_;
    marks_head_ = (marks_head_ + 1) % marks_.size();
    --marks_count_;
  }
  if (!reached) return;
  const Mark& m = marks_[*reached];
  if (!abandoned_) {
    for (const auto& [number, name] : files_) {
      if (number == m.file) {
        policy_.Checkpoint({name, m.offset, m.row_events, m.gtid.known() ? &m.gtid : nullptr, &m.group_gtid,
                            m.server.get(), m.row_changes});
        break;
      }
    }
  }
  // The names no mark refers to any more (the newest stays for the next).
  const uint64_t oldest = marks_count_ > 0 ? marks_[marks_head_].file : last_file_;
  while (files_.size() > 1 && files_.front().first < oldest) files_.pop_front();
}

}  // namespace pipeline
