// The hand-over of a resync chunk to the stream, on the real pipeline with a
// scripted adapter and a recording sender: a chunk enters once the stream has
// passed its window's high end, between events, stamped above every record
// before it; a row whose document the stream handed a record of while the
// window was open is left to that record; the records of one document reach
// the sender in stream order, chunk records included. One at a time and with
// records in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "node/binlog/binlog.h"
#include "node/resync/handover.h"
#include "tests/support/child_process.h"

namespace {

using forumkit::HandledResp;
using binlog::BinlogPosition;

HandledResp Member(uint64_t uid, const std::string& from) {
  HandledResp r;
  r.PrimaryId = uid;
  r.Replicate = true;
  r.DataSource = "user";
  r.Action = "index";
  r.MutableData().Set("from", from);
  return r;
}

// Every event gives the records of `uids` ("live").
class Adapter final : public forumkit::ForumEventHandler {
 public:
  std::vector<uint64_t> uids;
  util::Result<std::vector<HandledResp>> Analysis(std::string_view, std::string_view, std::span<const std::string>,
                                                  std::span<const std::string>, std::span<const util::Row>) override {
    std::vector<HandledResp> out;
    for (uint64_t uid : uids) out.push_back(Member(uid, "live"));
    return out;
  }
  bool Handles(std::string_view) const override { return true; }
  util::Status LoadRowData(HandledResp& r, std::stop_token) override {
    std::lock_guard lock(mu);
    loaded.push_back(std::get<uint64_t>(r.PrimaryId));
    return {};
  }
  std::mutex mu;
  std::vector<uint64_t> loaded;  // uids LoadRowData completed
};

// What reached the site, in order: (uid, from, version).
class Sender final : public pipeline::RecordSender {
 public:
  struct Sent {
    uint64_t uid;
    std::string from;
    int64_t version;
  };
  util::Result<site::TaskId> Send(const HandledResp& r, std::string_view, const util::AttemptPolicy&,
                                  std::stop_token) override {
    if (before) before(std::get<uint64_t>(r.PrimaryId));
    std::lock_guard lock(mu);
    sent.push_back({std::get<uint64_t>(r.PrimaryId), std::get<std::string>(*r.Data->Find("from")), r.Version});
    return site::TaskId::Text("t");
  }
  std::vector<Sent> Of(uint64_t uid) {
    std::lock_guard lock(mu);
    std::vector<Sent> out;
    for (const Sent& s : sent) {
      if (s.uid == uid) out.push_back(s);
    }
    return out;
  }
  std::function<void(uint64_t uid)> before;  // runs before each send (set before any)
  std::mutex mu;
  std::vector<Sent> sent;
};

BinlogPosition At(uint64_t offset, const std::string& file = "mysql-bin.000002") { return {file, offset}; }

resync::Chunk ChunkOf(std::initializer_list<uint64_t> uids) {
  resync::Chunk c;
  c.table = "forum.pre_common_member";
  for (uint64_t uid : uids) {
    c.records.push_back(Member(uid, "resync"));
    c.documents.push_back(pipeline::DocumentKey(c.records.back()));
  }
  return c;
}

// One pipeline with the handover as its tap.
struct Pipe {
  explicit Pipe(size_t in_flight, size_t max_notes = resync::Handover::kMaxNotes)
      : rows(log, adapter, sender, policy, {}, in_flight, nullptr, &versions),
        handover(rows, versions, sender, max_notes) {
    rows.SetTap(&handover);
  }
  // A live event of `uids` that ends at `pos`, as the stream hands it on.
  void Live(std::vector<uint64_t> uids, const BinlogPosition& pos) {
    adapter.uids = std::move(uids);
    const util::Row row{uint64_t{0}};
    ASSERT_TRUE(rows.HandleRows("forum", "pre_common_member", "update", std::span<const util::Row>(&row, 1), pos));
    ASSERT_TRUE(rows.OnPosSynced(pos));
    rows.Passed(pos);
  }
  // Holds the site's request for `uid` until the returned promise is set
  // (before any request is sent).
  std::promise<void> Hold(uint64_t uid) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    sender.before = [released, uid](uint64_t u) {
      if (u == uid) released.wait();
    };
    return release;
  }
  // `chunk`, read in a window the stream changed nothing in, offered and
  // waited for until emitted.
  std::optional<resync::Handed> Emit(resync::Chunk chunk, const BinlogPosition& high) {
    handover.Open("user:");
    handover.Offer(std::move(chunk), high);
    return handover.WaitEmitted({});
  }
  // One look: the chunk's fate if it was emitted.
  std::optional<resync::Handed> Emitted() {
    std::stop_source stopped;
    stopped.request_stop();
    return handover.WaitEmitted(stopped.get_token());
  }

  util::Logger log;
  Adapter adapter;
  Sender sender;
  pipeline::DropAfterAttempts policy;
  pipeline::VersionClock versions;
  pipeline::binlogEventHandler rows;
  resync::Handover handover;
};

TEST(HandoverTest, AChunkEntersOnceTheStreamPassedItsWindowWithoutWhatTheStreamChanged) {
  for (size_t in_flight : {1u, 4u}) {
    SCOPED_TRACE("in_flight " + std::to_string(in_flight));
    Pipe p(in_flight);
    p.Live({1, 2}, At(100));  // before the window: no note
    p.handover.Open("user:");
    p.Live({3}, At(200));  // in the window: 3's row is left to this record
    p.handover.Offer(ChunkOf({1, 2, 3, 4}), At(300));
    EXPECT_FALSE(p.Emitted()) << "the stream is before the high end";
    p.Live({5}, At(250));
    EXPECT_FALSE(p.Emitted());
    p.Live({}, At(300));
    auto handed = p.Emitted();
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->sent, 3u);
    EXPECT_EQ(handed->dropped, 1u);
    EXPECT_FALSE(handed->redo);
    ASSERT_TRUE(p.handover.WaitDone({}));
    // A change of 1 after the hand-over comes after the chunk's record.
    p.Live({1}, At(400));
    p.rows.Finish();

    const auto one = p.sender.Of(1);
    ASSERT_EQ(one.size(), 3u);
    EXPECT_EQ(one[0].from, "live");
    EXPECT_EQ(one[1].from, "resync");
    EXPECT_EQ(one[2].from, "live");
    EXPECT_LT(one[0].version, one[1].version);
    EXPECT_LT(one[1].version, one[2].version);
    // Stamped above every record before it, 5's (after the window opened) too.
    EXPECT_GT(one[1].version, p.sender.Of(5).at(0).version);
    const auto three = p.sender.Of(3);
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(three[0].from, "live");
    EXPECT_EQ(p.sender.Of(4).size(), 1u);
  }
}

// An idle stream has no event to pass: the handover asks to be heard
// between events and the chunk enters at once.
TEST(HandoverTest, AnIdleStreamPastTheHighEndTakesTheChunkAtOnce) {
  for (size_t in_flight : {1u, 4u}) {
    SCOPED_TRACE("in_flight " + std::to_string(in_flight));
    Pipe p(in_flight);
    p.Live({9}, At(500, "mysql-bin.000003"));
    p.handover.Open("user:");
    p.handover.Offer(ChunkOf({7, 8}), At(40, "mysql-bin.000003"));
    auto handed = p.handover.WaitEmitted({});
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->sent, 2u);
    ASSERT_TRUE(p.handover.WaitDone({}));
    EXPECT_EQ(p.sender.Of(7).size(), 1u);
    EXPECT_EQ(p.sender.Of(8).size(), 1u);
  }
}

// The next chunk is handed over while the one before is still delivered:
// each is waited for on its own. The records a chunk's batch completed
// already are not completed again.
TEST(HandoverTest, ChunksAreDeliveredSideBySideAndWaitedForEachOnItsOwn) {
  Pipe p(4);
  std::promise<void> release = p.Hold(7);
  p.Live({9}, At(100));
  resync::Chunk first = ChunkOf({7, 70});
  first.completed = 1;  // 7's record came completed
  auto a = p.Emit(std::move(first), At(100));
  ASSERT_TRUE(a);
  auto b = p.Emit(ChunkOf({8, 80}), At(100));
  ASSERT_TRUE(b);
  EXPECT_NE(a->chunk, b->chunk);
  // The second is done while 7 of the first is still on its way.
  ASSERT_TRUE(p.handover.WaitDone(b->chunk, {}));
  EXPECT_EQ(p.sender.Of(8).size(), 1u);
  EXPECT_EQ(p.sender.Of(80).size(), 1u);
  EXPECT_TRUE(p.sender.Of(7).empty());
  release.set_value();
  ASSERT_TRUE(p.handover.WaitDone(a->chunk, {}));
  EXPECT_EQ(p.sender.Of(7).size(), 1u);
  ASSERT_TRUE(p.handover.WaitDone({}));
  p.rows.Finish();
  std::lock_guard lock(p.adapter.mu);
  std::vector<uint64_t> loaded = p.adapter.loaded;
  std::sort(loaded.begin(), loaded.end());
  // 9 is the live record; 7 came completed.
  EXPECT_EQ(loaded, (std::vector<uint64_t>{8, 9, 70, 80}));
}

// A run that ends early lets go of the chunks it emitted: one done goes at
// once, one still in delivery once its last record is done; nothing is
// held afterwards (each cancel used to leave its entries behind).
TEST(HandoverTest, ChunksLetGoOfLeaveOnceTheirRecordsAreDone) {
  Pipe p(4);
  std::promise<void> release = p.Hold(7);
  p.Live({9}, At(100));
  auto first = p.Emit(ChunkOf({5}), At(100));
  ASSERT_TRUE(first);
  auto second = p.Emit(ChunkOf({7, 70}), At(100));
  ASSERT_TRUE(second);
  ASSERT_TRUE(testenv::WaitFor([&] { return !p.sender.Of(5).empty(); }, std::chrono::minutes(1)));
  EXPECT_EQ(p.handover.Held(), 2u);  // nobody waited for either
  p.handover.Forget(first->chunk);
  p.handover.Forget(second->chunk);
  p.handover.Forget(12345);  // never emitted: nothing happens
  // The first goes (once its record's done callback is through); the
  // second stays while 7 is on its way.
  EXPECT_TRUE(testenv::WaitFor([&] { return p.handover.Held() <= 1; }, std::chrono::minutes(1)));
  EXPECT_EQ(p.handover.Held(), 1u);
  EXPECT_TRUE(p.sender.Of(7).empty());
  release.set_value();
  EXPECT_TRUE(testenv::WaitFor([&] { return p.handover.Held() == 0; }, std::chrono::minutes(1)));
  EXPECT_EQ(p.sender.Of(7).size(), 1u);
  ASSERT_TRUE(p.handover.WaitDone({}));
  p.rows.Finish();
}

TEST(HandoverTest, NotesOnlyItsIndexAndReadsAgainWhenItCannotTell) {
  struct Case {
    const char* name;
    size_t max_notes;
    std::string prefix;
    std::vector<uint64_t> live;
    size_t sent, dropped;
    bool redo;
  };
  const Case cases[] = {
      {"another index is not noted", 10, "content:", {1, 2}, 2, 0, false},
      {"its own index is", 10, "user:", {1}, 1, 1, false},
      {"more notes than it keeps", 2, "user:", {5, 6, 7}, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p(1, c.max_notes);
    p.handover.Open(c.prefix);
    p.Live(c.live, At(10));
    p.handover.Offer(ChunkOf({1, 2}), At(10));
    auto handed = p.Emitted();
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->sent, c.sent);
    EXPECT_EQ(handed->dropped, c.dropped);
    EXPECT_EQ(handed->redo, c.redo);
    ASSERT_TRUE(p.handover.WaitDone({}));
    p.rows.Finish();
  }
}

}  // namespace

// A failover while a window is open, before or after its chunk was offered:
// the window's positions are the old server's, so no position of the new
// one says whether the stream passed them. The chunk is read again, at the
// first event there; a window opened after the switch is judged as before.
TEST(HandoverTest, AFailoverReadsTheOpenWindowsChunkAgain) {
  struct Case {
    const char* name;
    bool offered_before;  // the chunk was offered before the switch
  };
  for (const Case& c : {Case{"offered before the switch", true}, Case{"offered after it", false}}) {
    SCOPED_TRACE(c.name);
    Pipe p(1);
    p.Live({9}, At(100, "mysql-bin.000007"));
    p.handover.Open("user:");
    if (c.offered_before) p.handover.Offer(ChunkOf({1, 2}), At(900, "mysql-bin.000007"));
    p.rows.ServerChanged();
    if (!c.offered_before) p.handover.Offer(ChunkOf({1, 2}), At(900, "mysql-bin.000007"));
    EXPECT_FALSE(p.Emitted()) << "no event of the new server yet";
    p.Live({}, At(300, "replica-bin.000001"));  // before the old high end, on another server
    auto handed = p.Emitted();
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->redo);
    EXPECT_EQ(handed->sent, 0u);

    p.handover.Open("user:");
    p.handover.Offer(ChunkOf({1, 2}), At(400, "replica-bin.000001"));
    EXPECT_FALSE(p.Emitted()) << "the stream is before the high end";
    p.Live({}, At(400, "replica-bin.000001"));
    handed = p.Emitted();
    ASSERT_TRUE(handed);
    EXPECT_FALSE(handed->redo);
    EXPECT_EQ(handed->sent, 2u);
    ASSERT_TRUE(p.handover.WaitDone({}));
    p.rows.Finish();
  }
}
