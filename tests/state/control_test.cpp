// The state directory's control channel and re-sync state as files: requests
// in order, replies, damage named, the lock's holder seen without taking
// the lock; the re-sync state's round trip and its damage.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/state/control.h"
#include "lib/state/resync_state.h"
#include "lib/state/state_dir.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Exercises the control channel and the re-sync state through real files, each test in its own
// scratch directory, so no state passes between tests. Requests go in by PostRequest, are listed
// by PendingRequests and leave when Answer writes the reply that ReadReply then finds. Write puts
// files there directly, to stand for damage and half-finished writes; it doesn't check its stream,
// so the target's directory must already exist.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

TEST(ControlChannelTest, RequestsAreListedOldestFirstAndLeaveOnceAnswered) {
  testenv::TempDir tmp;
  // Neither "new" nor "state" exists yet, so the first PostRequest has to make the whole path.
  const std::string dir = tmp.path() + "/new/state";
  struct Ask {
    const char* kind;
    const char* body;
  };
  const Ask asks[] = {{"resync", R"({"what":"all"})"}, {"resync-cancel", ""}, {"spool-list", R"({"n": 3})"}};
  std::vector<std::string> ids;
  for (const Ask& a : asks) {
    auto id = state::PostRequest(dir, a.kind, a.body);
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(*id);
  }
  // Made as a state directory is: private.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A request holds no secret and is readable by the service's account when
  // someone else asked.
  ASSERT_EQ(::stat((dir + "/requests/" + ids[0] + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A write in progress is not a request yet.
  Write(dir + "/requests/99999999999999999999-1-0.json.tmp", "{");

  auto pending = state::PendingRequests(dir);
  ASSERT_TRUE(pending) << pending.error().message();
  // Three, not four: the .json.tmp file is passed over altogether, without even an entry naming a
  // problem.
  ASSERT_EQ(pending->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(asks[i].kind);
    EXPECT_EQ((*pending)[i].problem, "");
    EXPECT_EQ((*pending)[i].request.id, ids[i]);
    EXPECT_EQ((*pending)[i].request.kind, asks[i].kind);
  }
  EXPECT_EQ((*pending)[0].request.body, R"({"what":"all"})");
  // The empty body posted for "resync-cancel" reads back as an empty object, so a reader gets a
  // JSON object either way.
  EXPECT_EQ((*pending)[1].request.body, "{}");

  auto none = state::ReadReply(dir, ids[1]);
  ASSERT_TRUE(none) << none.error().message();
  // No reply yet is a success holding nothing; an error is kept for a reply that cannot be read.
  // Hence the two checks, one on the result and one on the optional inside it.
  EXPECT_FALSE(*none);
  // The middle request is answered first, so that the list below shows only the named one leaving
  // and the order of the others kept. The newline in the message has to survive the file.
  ASSERT_TRUE(state::Answer(dir, ids[1], {false, "no such thing\nat all"}));
  auto reply = state::ReadReply(dir, ids[1]);
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, (state::ControlReply{false, "no such thing\nat all"}));
  pending = state::PendingRequests(dir);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].request.id, ids[0]);
  EXPECT_EQ((*pending)[1].request.id, ids[2]);

  // Old replies go; the others stay.
  ASSERT_TRUE(state::Answer(dir, ids[0], {true, "queued"}));
  // Sets the file's modification time back instead of waiting: 3600 seconds is past the limit of
  // 600, while the reply to ids[0] was written just now. Both requests were posted moments ago, so
  // it is the file's time that decides.
  fs::last_write_time(dir + "/replies/" + ids[1] + ".json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  state::DropOldReplies(dir, std::chrono::seconds(600));
  EXPECT_FALSE(fs::exists(dir + "/replies/" + ids[1] + ".json"));
  EXPECT_TRUE(fs::exists(dir + "/replies/" + ids[0] + ".json"));
}

TEST(ControlChannelTest, BadInputIsNamedNeverTakenForARequest) {
  testenv::TempDir tmp;
  const std::string dir = tmp.path();
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  };
  const Case bodies[] = {
      {"not JSON", "{what", "request body is not JSON"},
      {"not an object", "[1, 2]", "request body is not a JSON object"},
  };
  for (const Case& c : bodies) {
    SCOPED_TRACE(c.name);
    auto id = state::PostRequest(dir, "resync", c.body);
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().message().find(c.error), std::string::npos) << id.error().message();
  }
  // No post has succeeded in this test, so the directory the files below go into is made by hand.
  ASSERT_TRUE(fs::create_directories(dir + "/requests"));
  struct File {
    const char* name;
    const char* text;
    const char* problem;
  };
  // In the order their names sort, digits before "o", because the loop below matches files[i] with
  // the i-th pending entry. The second lacks a "kind"; the last has good content, so only its name
  // is at fault.
  const File files[] = {
      {"00000000000000000001-1-0.json", "not json", " is not a request: "},
      {"00000000000000000002-1-0.json", R"({"id":"x","body":{}})", " is not a request: "},
      {"00000000000000000003-1-0.json", R"({"kind":"resync","body":7})", "\"body\" is not an object"},
      {"odd name.json", R"({"kind":"resync","body":{}})", "unexpected file name"},
  };
  for (const File& f : files) Write(dir + "/requests/" + f.name, f.text);
  auto pending = state::PendingRequests(dir);
  ASSERT_TRUE(pending) << pending.error().message();
  // Each bad file is listed with its problem: one of them neither fails the whole listing nor
  // drops out of it unseen.
  ASSERT_EQ(pending->size(), 4u);
  for (size_t i = 0; i < pending->size(); ++i) {
    const File& f = files[i];
    SCOPED_TRACE(f.name);
    EXPECT_NE((*pending)[i].problem.find(f.problem), std::string::npos) << (*pending)[i].problem;
    EXPECT_NE((*pending)[i].problem.find(f.name), std::string::npos) << (*pending)[i].problem;
  }
  // An unreadable request is answered (refused) and removed like any other;
  // one without an id for a name only removed.
  for (const state::PendingRequest& p : *pending) {
    ASSERT_TRUE(state::Answer(dir, p.request.id, {false, p.problem}));
  }
  pending = state::PendingRequests(dir);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  EXPECT_FALSE(fs::exists(dir + "/replies/odd name.json"));

  Write(dir + "/replies/00000000000000000009-1-0.json", "{\"ok\":");
  auto damaged = state::ReadReply(dir, "00000000000000000009-1-0");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message().find("00000000000000000009-1-0.json is damaged"), std::string::npos);
  // The id becomes part of a path, so one that would lead out of the replies directory must be an
  // error; a reply merely not found would make this result true.
  EXPECT_FALSE(state::ReadReply(dir, "../../etc/passwd"));
}

TEST(ControlChannelTest, TheLockHolderIsSeenWithoutTakingTheLock) {
  testenv::TempDir tmp;
  const std::string dir = tmp.path() + "/state";
  auto none = state::LockHolder(dir);
  ASSERT_TRUE(none) << none.error().message();
  // Before the state directory exists, asking for its holder is no error: there is none.
  EXPECT_FALSE(*none);
  {
    // Held only within this block: leaving it destroys the StateDir and releases the lock, which
    // the last check needs.
    auto held = state::StateDir::Open(dir);
    ASSERT_TRUE(held) << held.error().message();
    auto holder = state::LockHolder(dir);
    ASSERT_TRUE(holder) << holder.error().message();
    ASSERT_TRUE(*holder);
    EXPECT_EQ(**holder, ::getpid());
    // Looking took nothing: the holder still has it alone.
    auto second = state::StateDir::Open(dir);
    EXPECT_FALSE(second);
  }
  // The lock file stays, unheld.
  auto after = state::LockHolder(dir);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(ResyncStateTest, RoundTripsAndNamesDamage) {
  testenv::TempDir tmp;
  auto empty = state::ReadResyncState(tmp.path());
  ASSERT_TRUE(empty) << empty.error().message();
  // A missing file reads as the default state, unlike the empty file further down, which is
  // damage.
  EXPECT_EQ(*empty, state::ResyncState{});

  state::ResyncState s;
  state::ResyncRequest running{.id = "1-0", .what = "all", .ids = {}, .queued_at = 1700000000, .tables = {}};
  // A table stopped midway, with different values in next, done and total, so that fields swapped
  // in writing or reading would show. The "threads" table below sets only its name, to cover the
  // defaults.
  running.tables.push_back({.name = "members",
                            .next = 1234,
                            .finished = false,
                            .done = 1200,
                            .total = 5000,
                            .started_at = 1700000001,
                            .finished_at = 0});
  running.tables.push_back({.name = "threads"});
  s.requests.push_back(running);
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit id; passing through a signed
  // integer or a double would change it.
  s.requests.push_back({.id = "2-0", .what = "members", .ids = {3, 18446744073709551615u}, .queued_at = 5, .tables = {{.name = "members"}}});
  s.last = running;
  ASSERT_TRUE(state::WriteResyncState(tmp.path(), s));
  auto back = state::ReadResyncState(tmp.path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);

  // An empty file, JSON cut short, an id that is a number where the state holds text, and a whole
  // object that still is not a valid state: parsing as JSON is not enough.
  const char* damaged[] = {"", "{\"requests\": [", "{\"requests\": [{\"id\": 1}]}", "{\"last\": null}"};
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    Write(tmp.path() + "/resync.json", text);
    auto bad = state::ReadResyncState(tmp.path());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(util::ErrorKind::kBadData));
    EXPECT_NE(bad.error().message().find(tmp.path() + "/resync.json is damaged"), std::string::npos)
        << bad.error().message();
  }
}

}  // namespace
