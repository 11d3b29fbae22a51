// The row pipeline driven through a fake delivery policy and a fake sender:
// what becomes of a record that cannot be completed or sent, a stop in the
// middle of a send, per-document order and where the checkpoint may go, the
// same one at a time (inline) and with records in flight.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "node/binlog/binlog.h"
#include "tests/binlog/captured_log.h"

namespace {

using forumkit::HandledResp;
using namespace std::chrono_literals;

// Three attempts with no pause: the policy's count matters here, not its
// pauses.
constexpr std::chrono::milliseconds kNoPause[] = {0ms, 0ms};
constexpr util::AttemptPolicy kThreeQuick{kNoPause};

uint64_t Uid(const HandledResp& r) { return std::get<uint64_t>(r.PrimaryId); }

// Records for the given uids, in that order; each carries its place in the
// event as "seq".
class FakeAdapter final : public forumkit::ForumEventHandler {
 public:
  std::vector<uint64_t> uids;
  std::set<uint64_t> fail_on_load;  // enrichment reads that fail
  std::set<uint64_t> unmark_on_load;
  std::mutex mu;
  std::map<uint64_t, int> loads;  // uid -> enrichment attempts

  util::Result<std::vector<HandledResp>> Analysis(std::string_view, std::string_view, std::span<const std::string>,
                                                  std::span<const std::string>, std::span<const util::Row>) override {
    std::vector<HandledResp> out;
    for (size_t i = 0; i < uids.size(); ++i) {
      HandledResp r;
      r.PrimaryId = uids[i];
      r.Replicate = true;
      r.DataSource = "user";
      r.Action = "index";
      r.MutableData().Set("seq", static_cast<int64_t>(i));
      out.push_back(std::move(r));
    }
    return out;
  }
  bool Handles(std::string_view) const override { return true; }
  std::vector<std::string_view> read = {"uid", "username"};  // the columns its rules read
  std::vector<std::string_view> ColumnsRead(std::string_view) const override { return read; }
  util::Status LoadRowData(HandledResp& r, std::stop_token) override {
    std::lock_guard lock(mu);
    ++loads[Uid(r)];
    if (fail_on_load.contains(Uid(r))) return util::Fail(util::ErrorKind::kLinkLost, "server gone");
    if (unmark_on_load.contains(Uid(r))) r.Replicate = false;
    return {};
  }
};

// Takes every record but those of `fail` (refused on every attempt) and
// `block` (held until the stop, then cut short).
class FakeSender final : public pipeline::RecordSender {
 public:
  std::set<uint64_t> fail;
  std::optional<uint64_t> block;
  std::optional<uint64_t> hold;  // held until Release, then taken
  bool released = false;
  std::mutex mu;
  std::condition_variable_any cv;
  bool blocked = false;
  std::map<uint64_t, std::vector<int64_t>> sent;  // uid -> seq, in the order taken
  std::map<uint64_t, std::vector<int64_t>> versions;  // uid -> version, in the order taken
  std::map<uint64_t, size_t> attempts_asked;      // uid -> the policy's attempts

  util::Result<site::TaskId> Send(const HandledResp& record, std::string_view, const util::AttemptPolicy& attempts,
                                  std::stop_token stop) override {
    const uint64_t uid = Uid(record);
    std::unique_lock lock(mu);
    attempts_asked[uid] = attempts.attempts();
    if (block == uid) {
      blocked = true;
      cv.notify_all();
      cv.wait(lock, stop, [] { return false; });
      return util::Fail(util::ErrorKind::kCancelled, "stopped");
    }
    if (hold == uid) {
      blocked = true;
      cv.notify_all();
      cv.wait(lock, [this] { return released; });
    }
    if (fail.contains(uid)) return util::Fail(util::ErrorKind::kRefused, "none 200 status code: 500");
    const util::Value* seq = record.Data->Find("seq");
    sent[uid].push_back(std::get<int64_t>(*seq));
    versions[uid].push_back(record.Version);
    return site::TaskId::Text("task-" + std::to_string(uid));
  }
  void WaitBlocked() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return blocked; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

struct GivenUp {
  std::string stage;
  std::string document;
  int64_t version;
  bool operator<(const GivenUp& o) const { return std::tie(stage, document) < std::tie(o.stage, o.document); }
};

class FakePolicy final : public pipeline::DeliveryPolicy {
 public:
  std::set<std::string> holds;
  bool keep_fails = false;
  bool keeps = true;  // keeps_checkpoints
  std::mutex mu;
  std::vector<GivenUp> given_up;
  // Each checkpoint as (file, offset, row events done inside its transaction).
  std::vector<binlog::BinlogPosition> checkpoints;
  std::vector<uint64_t> row_events;
  std::vector<std::optional<uint64_t>> row_changes;  // of each checkpoint

  const util::AttemptPolicy& enrich_attempts() const override { return kThreeQuick; }
  const util::AttemptPolicy& send_attempts() const override { return kThreeQuick; }
  bool Holds(std::string_view document) override {
    std::lock_guard lock(mu);
    return holds.contains(std::string(document));
  }
  util::Status GiveUp(const HandledResp& record, std::string_view stage, std::string_view document,
                      std::string_view) override {
    std::lock_guard lock(mu);
    if (keep_fails) return util::Fail("write spool: No space left on device");
    EXPECT_EQ(record.VersionType, "external");
    given_up.push_back({std::string(stage), std::string(document), record.Version});
    return {};
  }
  bool keeps_checkpoints() const override { return keeps; }
  void Checkpoint(const pipeline::ResumePoint& at) override {
    std::lock_guard lock(mu);
    checkpoints.push_back({std::string(at.file), at.offset});
    row_events.push_back(at.row_events);
    row_changes.push_back(at.row_changes);
  }
  void SawGtid(std::string_view) override {}
};

TEST(PipelinePolicyTest, RecordOutcomesAndCheckpoints) {
  struct Case {
    const char* name;
    std::vector<uint64_t> uids;
    std::set<uint64_t> fail_on_load = {};
    std::set<uint64_t> unmark_on_load = {};
    std::set<uint64_t> fail_send = {};
    std::set<std::string> holds = {};
    bool keep_fails = false;
    std::optional<uint64_t> block_send = {};
    // Expected.
    std::vector<uint64_t> sent;  // uids the site took
    std::vector<std::pair<std::string, std::string>> given_up = {};  // (stage, document), sorted
    bool stream_fails = false;
    std::optional<util::ErrorKind> failure_kind = {};
  };
  const std::vector<Case> cases = {
      {.name = "every record delivered", .uids = {1, 2, 3}, .sent = {1, 2, 3}},
      {.name = "failed enrichment: tried as the policy says, then given up at stage enrich",
       .uids = {1, 2, 3},
       .fail_on_load = {2},
       .sent = {1, 3},
       .given_up = {{"enrich", "user:2"}}},
      {.name = "unmarked by enrichment: neither sent nor given up",
       .uids = {1, 2, 3},
       .unmark_on_load = {2},
       .sent = {1, 3}},
      {.name = "failed send: given up at stage send",
       .uids = {1, 2, 3},
       .fail_send = {2},
       .sent = {1, 3},
       .given_up = {{"send", "user:2"}}},
      {.name = "a held document queues behind its earlier records unsent",
       .uids = {1, 2, 3},
       .holds = {"user:2"},
       .sent = {1, 3},
       .given_up = {{"send", "user:2"}}},
      {.name = "neither delivered nor kept: the stream stops and no checkpoint passes the record",
       .uids = {1, 2},
       .fail_send = {2},
       .keep_fails = true,
       .sent = {1},
       .stream_fails = true},
      {.name = "stop during a send: the stream ends without passing the record",
       .uids = {1, 2},
       .block_send = 2,
       .sent = {1},
       .stream_fails = true,
       .failure_kind = util::ErrorKind::kCancelled},
  };
  for (const size_t in_flight : {size_t{1}, size_t{4}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (in_flight > 1 ? ", in flight" : ", inline"));
      util::Logger log;
      log.SetOutputFd(::open("/dev/null", O_WRONLY));
      FakeAdapter adapter;
      adapter.uids = c.uids;
      adapter.fail_on_load = c.fail_on_load;
      adapter.unmark_on_load = c.unmark_on_load;
      FakeSender sender;
      sender.fail = c.fail_send;
      sender.block = c.block_send;
      FakePolicy policy;
      policy.holds = c.holds;
      policy.keep_fails = c.keep_fails;
      std::stop_source stop;
      std::jthread stopper;
      if (c.block_send) {
        stopper = std::jthread([&] {
          sender.WaitBlocked();
          stop.request_stop();
        });
      }
      pipeline::binlogEventHandler h(log, adapter, sender, policy, stop.get_token(), in_flight);
      const binlog::BinlogPosition end_of_event{"mysql-bin.000007", 4567};
      const std::vector<util::Row> rows = {util::Row{uint32_t{1}}};
      const auto handled = h.HandleRows("forum", "pre_common_member", "insert", rows, end_of_event);
      h.Finish();
      const auto synced = h.OnPosSynced(end_of_event);

      std::vector<uint64_t> sent;
      for (const auto& [uid, seqs] : sender.sent) sent.insert(sent.end(), seqs.size(), uid);
      EXPECT_EQ(sent, c.sent);
      for (const auto& [uid, n] : sender.attempts_asked) EXPECT_EQ(n, 3u) << uid;
      for (uint64_t uid : c.fail_on_load) EXPECT_EQ(adapter.loads[uid], 3) << uid;

      std::vector<std::pair<std::string, std::string>> given_up;
      for (const GivenUp& g : policy.given_up) {
        given_up.emplace_back(g.stage, g.document);
        EXPECT_GT(g.version, 0) << g.document;
      }
      std::sort(given_up.begin(), given_up.end());
      EXPECT_EQ(given_up, c.given_up);

      const bool failed = !handled || !synced;
      EXPECT_EQ(failed, c.stream_fails);
      if (c.failure_kind) {
        const util::Error& e = !handled ? handled.error() : synced.error();
        EXPECT_TRUE(e.Is(*c.failure_kind)) << e.message();
      }
      if (c.stream_fails) {
        EXPECT_TRUE(policy.checkpoints.empty());
      } else {
        ASSERT_EQ(policy.checkpoints.size(), 1u);
        EXPECT_EQ(policy.checkpoints[0].offset, end_of_event.offset);
      }
    }
  }
}

// Many changes to few documents with records in flight: each document's
// records reach the sender in binlog order with versions that go up from
// event to event however the clock stands, and the checkpoint after each
// event waits for that event's slowest record.
TEST(PipelinePolicyTest, PerDocumentOrderAndCheckpointsInOrder) {
  for (const size_t in_flight : {size_t{1}, size_t{8}}) {
    SCOPED_TRACE(in_flight);
    util::Logger log;
    log.SetOutputFd(::open("/dev/null", O_WRONLY));
    FakeAdapter adapter;
    for (int i = 0; i < 60; ++i) adapter.uids.push_back(1 + i % 3);
    FakeSender sender;
    FakePolicy policy;
    // A clock that stands still: versions must go up all the same.
    pipeline::VersionClock versions([] { return int64_t{1'700'000'000'000}; });
    pipeline::binlogEventHandler h(log, adapter, sender, policy, {}, in_flight, nullptr, &versions);
    const std::vector<util::Row> rows = {util::Row{uint32_t{1}}};
    std::vector<uint64_t> offsets;
    for (uint64_t event = 1; event <= 5; ++event) {
      const binlog::BinlogPosition pos{"mysql-bin.000001", 1000 * event};
      ASSERT_TRUE(h.HandleRows("forum", "pre_common_member", "insert", rows, pos));
      ASSERT_TRUE(h.OnPosSynced(pos));
      offsets.push_back(pos.offset);
    }
    h.Finish();
    ASSERT_TRUE(h.OnPosSynced({"mysql-bin.000001", 6000}));
    offsets.push_back(6000);
    for (uint64_t uid = 1; uid <= 3; ++uid) {
      const std::vector<int64_t>& seqs = sender.sent[uid];
      ASSERT_EQ(seqs.size(), 100u) << uid;
      // Five events of the same 20 records each: seq restarts each event.
      for (size_t i = 1; i < seqs.size(); ++i) {
        if (i % 20 != 0) {
          EXPECT_LT(seqs[i - 1], seqs[i]) << uid << " at " << i;
        }
      }
    }
    // Each event's records share its version; a document's records go up.
    for (uint64_t uid = 1; uid <= 3; ++uid) {
      const std::vector<int64_t>& v = sender.versions[uid];
      for (size_t i = 1; i < v.size(); ++i) {
        if (i % 20 == 0) {
          EXPECT_LT(v[i - 1], v[i]) << uid << " at " << i;
        } else {
          EXPECT_EQ(v[i - 1], v[i]) << uid << " at " << i;
        }
      }
    }
    EXPECT_EQ(versions.last(), 1'700'000'000'004);  // five events
    // Checkpoints only move forward, and the last is where the stream is.
    ASSERT_FALSE(policy.checkpoints.empty());
    for (size_t i = 1; i < policy.checkpoints.size(); ++i) {
      EXPECT_LT(policy.checkpoints[i - 1].offset, policy.checkpoints[i].offset);
    }
    EXPECT_EQ(policy.checkpoints.back().offset, 6000u);
  }
}

// Hears which tables' row images lack columns.
class ImageObserver final : public pipeline::Observer {
 public:
  std::vector<std::pair<std::string, bool>> heard;  // (table, lacking), in order
  void Rows(std::string_view, std::string_view, uint64_t) override {}
  void Enriched(Duration) override {}
  void Sent(std::string_view, Duration) override {}
  void Failed(std::string_view, Duration, std::string_view) override {}
  void Spooled(size_t) override {}
  void RowImagesLack(std::string_view table, bool lacking) override { heard.emplace_back(table, lacking); }
};

// Events whose images lack columns (binlog_row_image MINIMAL or NOBLOB), in
// stream order: one that lacks a column the adapter reads gives no record
// (its NULLs are not values) and is reported once a minute per table; the
// observer hears that from then until an event of that table and action
// has the columns again.
TEST(PipelinePolicyTest, ImagesLackingColumnsTheAdapterReadsGiveNoRecord) {
  struct Step {
    const char* name;
    const char* action;
    std::vector<uint32_t> absent;  // of uid, USERNAME, email
    bool sent;
    std::vector<std::pair<std::string, bool>> heard = {};
    size_t reports = 0;  // report lines so far
  };
  const std::string table = "forum.pre_common_member";
  const std::vector<Step> steps = {
      {"a full image", "insert", {}, true},
      {"an update lacking a column not read", "update", {2}, true},
      {"an update lacking a column read, named in another case", "update", {1}, false, {{table, true}}, 1},
      {"more such updates within the minute: no new line", "update", {0, 1}, false, {}, 1},
      {"a full insert: updates still lack them", "insert", {}, true, {}, 1},
      {"a full update", "update", {}, true, {{table, false}}, 1},
      {"a delete lacking them, within the minute of the report", "delete", {1, 2}, false, {{table, true}}, 1},
  };
  binlog::CapturedLog log;
  FakeAdapter adapter;
  adapter.uids = {1};
  FakeSender sender;
  FakePolicy policy;
  ImageObserver observer;
  pipeline::binlogEventHandler h(log.log, adapter, sender, policy, {}, 1, &observer);
  const std::vector<std::string> columns = {"uid", "USERNAME", "email"};
  const std::vector<util::Row> rows = {util::Row{uint32_t{1}}, util::Row{uint32_t{1}}};
  size_t sent = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    observer.heard.clear();
    const binlog::BinlogPosition pos{"mysql-bin.000003", 100 * (i + 1)};
    ASSERT_TRUE(h.HandleRows("forum", "pre_common_member", step.action, rows, pos, columns, {}, step.absent));
    if (step.sent) ++sent;
    EXPECT_EQ(sender.sent[1].size(), sent);
    EXPECT_EQ(observer.heard, step.heard);
    EXPECT_EQ(log.Count("set binlog_row_image=FULL"), step.reports) << log.Text();
  }
  EXPECT_EQ(log.Count("level=error msg=\"row images lack columns the forum layout reads (USERNAME): set "
                      "binlog_row_image=FULL; the changes of such events are not sent\" action=update "
                      "file=mysql-bin.000003 pos=300 skipped=1 table=forum.pre_common_member"),
            1u)
      << log.Text();
}

// Checkpoints inside one long transaction: after each row event whose
// records are all done (delivered, or kept by the policy), at the
// transaction's start with the number of such row events, so that a restart
// passes them over; never past a record still in flight, nor past one
// neither delivered nor kept, whose failure is told at once; none where the
// policy keeps none.
TEST(PipelinePolicyTest, CheckpointsInsideATransaction) {
  const binlog::BinlogPosition start{"mysql-bin.000007", 1000};
  const binlog::BinlogPosition end{"mysql-bin.000007", 9000};
  struct Case {
    const char* name;
    size_t in_flight;
    // The uids of each row event's records (one row event per entry).
    std::vector<std::vector<uint64_t>> events;
    std::set<uint64_t> fail_send = {};
    bool keep_fails = false;
    std::optional<uint64_t> hold = {};  // held until every event was handed over
    bool keeps = true;
    // Expected: the row events done at each checkpoint inside (in order; the
    // last one counts with records in flight, where offers may merge), then
    // whether the transaction's end was reached.
    std::vector<uint64_t> inside;
    bool reached_end = true;
    bool failure_told = false;
  };
  const std::vector<Case> cases = {
      {.name = "one at a time: after every row event", .in_flight = 1, .events = {{1}, {2, 3}, {4}},
       .inside = {1, 2, 3}},
      {.name = "a row event without records moves it too", .in_flight = 1, .events = {{1}, {}, {2}},
       .inside = {1, 2, 3}},
      {.name = "records kept count as done", .in_flight = 1, .events = {{1}, {2}, {3}}, .fail_send = {2},
       .inside = {1, 2, 3}},
      {.name = "neither delivered nor kept: stops before it, told at once", .in_flight = 1,
       .events = {{1}, {2}, {3}}, .fail_send = {2}, .keep_fails = true, .inside = {1}, .reached_end = false,
       .failure_told = true},
      {.name = "in flight: all done", .in_flight = 4, .events = {{1}, {2, 3}, {4}, {5}}, .inside = {4}},
      {.name = "in flight: a record held holds the checkpoint before its row event", .in_flight = 4,
       .events = {{1}, {2}, {3, 4}, {5}, {6}}, .hold = 2, .inside = {5}},
      {.name = "in flight: neither delivered nor kept, told from the worker", .in_flight = 4,
       .events = {{1}, {2}, {3}}, .fail_send = {2}, .keep_fails = true, .inside = {1}, .reached_end = false,
       .failure_told = true},
      {.name = "a policy that keeps none gets none", .in_flight = 1, .events = {{1}, {2}}, .keeps = false,
       .inside = {}, .reached_end = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Logger log;
    log.SetOutputFd(::open("/dev/null", O_WRONLY));
    FakeAdapter adapter;
    FakeSender sender;
    sender.fail = c.fail_send;
    sender.hold = c.hold;
    FakePolicy policy;
    policy.keep_fails = c.keep_fails;
    policy.keeps = c.keeps;
    pipeline::binlogEventHandler h(log, adapter, sender, policy, {}, c.in_flight);
    std::vector<std::string> told;
    std::mutex told_mu;
    h.SetFailureListener([&](const util::Error& e) {
      std::lock_guard lock(told_mu);
      told.push_back(e.message());
    });
    const binlog::TableInfo table{"forum", "pre_common_member", {"uid"}, {true}};
    bool failed = false;
    for (size_t i = 0; i < c.events.size() && !failed; ++i) {
      adapter.uids = c.events[i];
      binlog::RowsEvent e;
      e.table = &table;
      e.action = "insert";
      e.rows = {util::Row{uint32_t{1}}};
      e.pos = {start.file, start.offset + 100 * (i + 1)};
      e.group_start = &start;
      e.group_row_event = i + 1;
      e.group_changes = 10 * (i + 1);
      failed = !h.OnRow(e);
    }
    if (c.hold) {
      // Nothing passes the held record's row event while it is in flight,
      // however many after it are done.
      sender.WaitBlocked();
      size_t held_event = 0;
      for (size_t i = 0; i < c.events.size(); ++i) {
        if (std::count(c.events[i].begin(), c.events[i].end(), *c.hold) > 0) held_event = i + 1;
      }
      {
        std::lock_guard lock(policy.mu);
        for (uint64_t n : policy.row_events) EXPECT_LT(n, held_event);
      }
      sender.Release();
    }
    h.Finish();
    if (!failed) failed = !h.OnPosSynced(end);
    EXPECT_EQ(failed, c.failure_told);

    std::vector<uint64_t> inside;
    bool reached_end = false;
    for (size_t i = 0; i < policy.checkpoints.size(); ++i) {
      EXPECT_FALSE(reached_end) << "a checkpoint after the transaction's end";
      if (policy.row_events[i] == 0) {
        EXPECT_EQ(policy.checkpoints[i], end);
        reached_end = true;
        continue;
      }
      EXPECT_EQ(policy.checkpoints[i], start);
      // The row changes go with their row event's checkpoint.
      EXPECT_EQ(policy.row_changes[i], std::optional<uint64_t>(10 * policy.row_events[i]));
      EXPECT_TRUE(inside.empty() || inside.back() < policy.row_events[i]) << "checkpoints only move forward";
      inside.push_back(policy.row_events[i]);
    }
    if (c.in_flight > 1 && c.failure_told) {
      // The first event's record may or may not be done when the second
      // fails: never past the last expected.
      for (uint64_t n : inside) EXPECT_LE(n, c.inside.back());
    } else if (c.in_flight > 1 && !c.inside.empty()) {
      // Offers merge while records are in flight: only the last is certain.
      ASSERT_FALSE(inside.empty());
      EXPECT_EQ(inside.back(), c.inside.back());
    } else {
      EXPECT_EQ(inside, c.inside);
    }
    EXPECT_EQ(reached_end, c.reached_end);
    ASSERT_EQ(told.size(), c.failure_told ? 1u : 0u) << ::testing::PrintToString(told);
    if (c.failure_told) {
      // The record that could not be kept: document, table and action, position, cause.
      EXPECT_EQ(told[0].rfind("record of user:2 (insert on forum.pre_common_member) at mysql-bin.000007:1200 can be "
                              "neither delivered nor kept: write spool: No space left on device",
                              0),
                0u)
          << told[0];
    }
  }
}

}  // namespace
