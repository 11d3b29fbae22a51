// The durable mode's files: the locked state directory, the checkpoint and
// the spool, on a scratch directory, including what a crash or a full disk
// leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/state/checkpoint.h"
#include "lib/state/spool.h"
#include "lib/state/state_dir.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using state::Checkpoint;
using state::Spool;
using state::SpoolEntry;
using state::StateDir;

using testenv::ReadAll;

}  // namespace

namespace state {
void PrintTo(const SpoolEntry& e, std::ostream* os) {
  *os << e.stage << " " << e.data_source << " " << e.document << " v" << e.version << " " << e.record << " (" << e.reason
      << ")";
}
}  // namespace state

namespace {

SpoolEntry Entry(const std::string& document, int64_t version, const std::string& stage = "send") {
  return {stage, "content", document, R"({"id":")" + document + R"(","action":"index","body":{"n":)" +
                                          std::to_string(version) + "}}",
          version, "none 200 status code: 503"};
}

// The oldest queued entry, and its removal, by the calls the drainer makes:
// the oldest entry is the first of the first document HeadsAfter(0) names.
util::Result<std::optional<SpoolEntry>> Front(const Spool& spool) {
  const std::vector<state::SpoolHead> heads = spool.HeadsAfter(0, 1);
  if (heads.empty()) return std::optional<SpoolEntry>();
  auto e = spool.Read(heads[0].seq);
  if (!e) return util::Fail(e.error());
  return std::optional<SpoolEntry>(std::move(*e));
}

util::Status PopFront(Spool& spool) {
  const std::vector<state::SpoolHead> heads = spool.HeadsAfter(0, 1);
  return heads.empty() ? util::Status{} : spool.Remove(heads[0].seq);
}

TEST(StateDirTest, CreatedPrivateAndHeldByOneProcessAtATime) {
  testenv::TempDir tmp;
  const std::string path = tmp.path() + "/a/b/state";
  {
    auto dir = StateDir::Open(path);
    ASSERT_TRUE(dir) << dir.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(ReadAll(path + "/lock"), std::to_string(::getpid()) + "\n");

    // A second holder (another open of the lock, as another process would
    // make) is refused with the first one's process id.
    auto second = StateDir::Open(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(util::ErrorKind::kRefused));
    EXPECT_EQ(second.error().message(),
              "state directory " + path + " is in use by process " + std::to_string(::getpid()));
  }
  // Released with its holder.
  EXPECT_TRUE(StateDir::Open(path));

  std::ofstream(tmp.path() + "/file") << "x";
  auto not_dir = StateDir::Open(tmp.path() + "/file");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "state directory " + tmp.path() + "/file: not a directory");
}

TEST(StateDirTest, AtomicWriteReplacesTheWholeFile) {
  testenv::TempDir tmp;
  const std::string path = tmp.path() + "/f";
  ASSERT_TRUE(state::WriteFileAtomically(path, "a longer first content\n"));
  ASSERT_TRUE(state::WriteFileAtomically(path, "short\n"));
  EXPECT_EQ(ReadAll(path), "short\n");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto bad = state::WriteFileAtomically(tmp.path() + "/missing/f", "x");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("No such file or directory"), std::string::npos) << bad.error().message();
}

TEST(CheckpointTest, RoundTripAbsentAndDamaged) {
  testenv::TempDir tmp;
  auto dir = StateDir::Open(tmp.path() + "/state");
  ASSERT_TRUE(dir);
  auto none = state::ReadCheckpoint(*dir);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const Checkpoint cp{"mysql-bin.000012", 98765, "0-1-443", "", 1, "mariadb", 1'700'000'000'123};
  ASSERT_TRUE(state::WriteCheckpoint(*dir, cp));
  auto back = state::ReadCheckpoint(*dir);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, cp);

  // A file from before versions were kept reads as version 0.
  std::ofstream(dir->File(state::kCheckpointFile), std::ios::trunc)
      << R"({"file":"mysql-bin.000012","pos":98765,"gtid":"","server_uuid":"","server_id":1,"flavor":"mariadb"})";
  auto old = state::ReadCheckpoint(*dir);
  ASSERT_TRUE(old && old->has_value());
  EXPECT_EQ((*old)->version, 0);
  // ... and at a transaction's end: no row events to pass over.
  EXPECT_EQ((*old)->row_events, 0u);

  // Inside a transaction, and read without holding the directory (as
  // -check reads a running service's); keys of later versions are ignored.
  Checkpoint inside = cp;
  inside.row_events = 71'416;
  ASSERT_TRUE(state::WriteCheckpoint(*dir, inside));
  auto unlocked = state::ReadCheckpointFile(dir->path());
  ASSERT_TRUE(unlocked && unlocked->has_value());
  EXPECT_EQ(**unlocked, inside);
  // With the row changes in those row events.
  inside.row_changes = 902'113;
  ASSERT_TRUE(state::WriteCheckpoint(*dir, inside));
  EXPECT_NE(ReadAll(dir->File(state::kCheckpointFile)).find("\"row_changes\":902113"), std::string::npos);
  auto with_changes = state::ReadCheckpoint(*dir);
  ASSERT_TRUE(with_changes && with_changes->has_value());
  EXPECT_EQ(**with_changes, inside);
  std::ofstream(dir->File(state::kCheckpointFile), std::ios::trunc)
      << R"({"file":"mysql-bin.000012","pos":98765,"row_events":3,"gtid_state":{"0":"0-1-443"},"later":[1,2]})";
  auto newer = state::ReadCheckpoint(*dir);
  ASSERT_TRUE(newer && newer->has_value()) << newer.error().message();
  EXPECT_EQ((*newer)->row_events, 3u);
  EXPECT_FALSE((*newer)->row_changes);  // not kept: row events are passed over
  EXPECT_EQ((*newer)->server_id, 0u);

  struct Case {
    const char* name;
    std::string text;
    std::string why;  // what the message says after "is damaged: "
  };
  const std::vector<Case> damaged = {
      {"cut short", R"({"file":"mysql-bin.000012","po)", "syntax error while parsing object"},
      {"no position", R"({"file":"mysql-bin.000012"})", "no binlog position (\"file\" and \"pos\")"},
      {"position before the first event", R"({"file":"mysql-bin.000012","pos":0})", "no binlog position"},
      {"empty", "", "syntax error while parsing value"},
      {"garbage", "\x7f\x45\x4c\x46 not json", "syntax error"},
      {"not an object", R"(["mysql-bin.000012", 98765])", "not a JSON object"},
      {"position as text", R"({"file":"mysql-bin.000012","pos":"98765"})",
       "\"pos\" is not a whole number of 0 or more that fits"},
      {"negative row events", R"({"file":"mysql-bin.000012","pos":98765,"row_events":-1})",
       "\"row_events\" is not a whole number of 0 or more"},
      {"row changes as text", R"({"file":"mysql-bin.000012","pos":98765,"row_events":3,"row_changes":"7"})",
       "\"row_changes\" is not a whole number of 0 or more"},
      {"server_id too large", R"({"file":"mysql-bin.000012","pos":98765,"server_id":4294967296})",
       "\"server_id\" is not a whole number"},
      {"file as a number", R"({"file":12,"pos":98765})", "\"file\" is not a text"},
      {"version as a fraction", R"({"file":"mysql-bin.000012","pos":98765,"version":1.5})",
       "\"version\" is not a whole number that fits"},
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir->File(state::kCheckpointFile), std::ios::trunc) << c.text;
    auto r = state::ReadCheckpoint(*dir);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(util::ErrorKind::kBadData));
    const std::string head = "checkpoint " + dir->File(state::kCheckpointFile) + " is damaged: ";
    EXPECT_EQ(r.error().message().rfind(head, 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(c.why, head.size()), std::string::npos) << r.error().message();
  }

  // One that cannot be read is no "none" either (that would start at the
  // server's head unseen): here a directory where the file should be.
  fs::remove(dir->File(state::kCheckpointFile));
  fs::create_directory(dir->File(state::kCheckpointFile));
  auto unreadable = state::ReadCheckpoint(*dir);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().rfind("read checkpoint " + dir->File(state::kCheckpointFile) + ": ", 0), 0u)
      << unreadable.error().message();
}

TEST(CheckpointTest, WriterKeepsTheNewestAndWritesAtMostOncePerInterval) {
  testenv::TempDir tmp;
  auto dir = StateDir::Open(tmp.path() + "/state");
  ASSERT_TRUE(dir);
  state::CheckpointWriter w(*dir, std::chrono::hours(1));
  const Checkpoint first{"mysql-bin.000001", 400, "", "u", 1, "mysql"};
  const Checkpoint second{"mysql-bin.000001", 800, "", "u", 1, "mysql"};
  const Checkpoint third{"mysql-bin.000002", 4, "", "u", 1, "mysql"};
  ASSERT_TRUE(w.Offer(first));  // the first write is never held back
  ASSERT_TRUE(w.Offer(second));
  ASSERT_TRUE(w.Offer(third));
  EXPECT_EQ(**state::ReadCheckpoint(*dir), first);
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(**state::ReadCheckpoint(*dir), third);
  EXPECT_EQ(*w.written(), third);
}

// The same rule on a clock of the test's own, whatever it reads at the start:
// a steady clock counts from the boot, so a machine up for a minute reads
// less than the interval.
TEST(CheckpointTest, WriterTimesItsIntervalFromItsFirstWriteNotFromTheClocksEpoch) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration start;  // the clock's reading at the first offer
  };
  const Case cases[] = {
      {"machine up one minute", 1min},
      {"machine up a month", 24h * 30},
      {"clock at its epoch", 0s},
  };
  const Checkpoint cps[] = {{"mysql-bin.000001", 400, "", "u", 1, "mysql"},
                            {"mysql-bin.000001", 800, "", "u", 1, "mysql"},
                            {"mysql-bin.000002", 4, "", "u", 1, "mysql"},
                            {"mysql-bin.000002", 900, "", "u", 1, "mysql"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir tmp;
    auto dir = StateDir::Open(tmp.path() + "/state");
    ASSERT_TRUE(dir);
    std::chrono::steady_clock::time_point now{c.start};
    state::CheckpointWriter w(*dir, std::chrono::hours(1), [&] { return now; });
    ASSERT_TRUE(w.Offer(cps[0]));  // the first write is never held back
    ASSERT_TRUE(w.written());
    EXPECT_EQ(*w.written(), cps[0]);
    EXPECT_EQ(**state::ReadCheckpoint(*dir), cps[0]);
    now += 59min;
    ASSERT_TRUE(w.Offer(cps[1]));  // within the hour: kept, not written
    EXPECT_EQ(*w.written(), cps[0]);
    now += 1min;
    ASSERT_TRUE(w.Offer(cps[2]));  // the hour has passed: the newest is written
    EXPECT_EQ(*w.written(), cps[2]);
    EXPECT_EQ(**state::ReadCheckpoint(*dir), cps[2]);
    now += 1s;
    ASSERT_TRUE(w.Offer(cps[3]));  // the hour counts again from that write
    EXPECT_EQ(**state::ReadCheckpoint(*dir), cps[2]);
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(**state::ReadCheckpoint(*dir), cps[3]);
  }
}

TEST(SpoolTest, EntriesLeaveInOrderOnlyWhenPoppedAndSurviveReopening) {
  testenv::TempDir tmp;
  auto dir = StateDir::Open(tmp.path() + "/state");
  ASSERT_TRUE(dir);
  {
    auto spool = Spool::Open(*dir);
    ASSERT_TRUE(spool) << spool.error().message();
    EXPECT_TRUE((*spool)->empty());
    auto front = Front(**spool);
    ASSERT_TRUE(front);
    EXPECT_FALSE(front->has_value());
    for (const SpoolEntry& e : {Entry("thread-1", 1), Entry("thread-2", 2), Entry("thread-1", 3, "enrich")}) {
      ASSERT_TRUE((*spool)->Append(e));
    }
    EXPECT_EQ((*spool)->size(), 3u);
    EXPECT_TRUE((*spool)->Holds("thread-1"));
    EXPECT_TRUE((*spool)->Holds("thread-2"));
    EXPECT_FALSE((*spool)->Holds("thread-3"));
    EXPECT_EQ(**Front(**spool), Entry("thread-1", 1));
    ASSERT_TRUE(PopFront(**spool));
    EXPECT_TRUE((*spool)->Holds("thread-1"));  // its second record is still queued
  }
  auto spool = Spool::Open(*dir);
  ASSERT_TRUE(spool) << spool.error().message();
  EXPECT_EQ((*spool)->size(), 2u);
  EXPECT_EQ(**Front(**spool), Entry("thread-2", 2));
  ASSERT_TRUE(PopFront(**spool));
  EXPECT_FALSE((*spool)->Holds("thread-2"));
  EXPECT_EQ(**Front(**spool), Entry("thread-1", 3, "enrich"));
  ASSERT_TRUE(PopFront(**spool));
  EXPECT_TRUE((*spool)->empty());
  EXPECT_FALSE((*spool)->Holds("thread-1"));
  // Emptied, the spool starts a new generation and drops the old file.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir->path())) {
    if (e.path().extension() == ".jsonl") ++files;
  }
  EXPECT_EQ(files, 1u);
  ASSERT_TRUE((*spool)->Append(Entry("thread-9", 9)));
  spool->reset();
  auto again = Spool::Open(*dir);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->size(), 1u);
  EXPECT_EQ(**Front(**again), Entry("thread-9", 9));
}

TEST(SpoolTest, ACrashMidWriteLosesOnlyTheUnfinishedEntryAndDamageIsReported) {
  testenv::TempDir tmp;
  auto dir = StateDir::Open(tmp.path() + "/state");
  ASSERT_TRUE(dir);
  std::string data;
  {
    auto spool = Spool::Open(*dir);
    ASSERT_TRUE(spool);
    ASSERT_TRUE((*spool)->Append(Entry("user-1", 1)));
    ASSERT_TRUE((*spool)->Append(Entry("user-2", 2)));
  }
  for (const auto& e : fs::directory_iterator(dir->path())) {
    if (e.path().extension() == ".jsonl") data = e.path().string();
  }
  ASSERT_FALSE(data.empty());
  const std::string whole = ReadAll(data);
  // A third entry cut short by a crash.
  const std::string cut = R"({"stage":"send","data_source":"user","docu)";
  std::ofstream(data, std::ios::app) << cut;
  {
    auto spool = Spool::Open(*dir);
    ASSERT_TRUE(spool) << spool.error().message();
    EXPECT_EQ((*spool)->size(), 2u);
    EXPECT_EQ(ReadAll(data), whole);
    // Said, naming the file and where the line began.
    EXPECT_EQ((*spool)->recovered(),
              "spool " + data + ": the last entry, at offset " + std::to_string(whole.size()) +
                  " (" + std::to_string(cut.size()) + " bytes), was cut short by a crash while it was written and is dropped; its change was never "
                  "acknowledged as kept, so it is read from the binlog again");
  }
  {
    auto spool = Spool::Open(*dir);
    ASSERT_TRUE(spool) << spool.error().message();
    EXPECT_EQ((*spool)->recovered(), "");  // a whole spool repairs nothing
  }
  // Damage before the last line is not a crash: it is reported, not skipped.
  std::string broken = whole;
  broken[5] = '#';
  std::ofstream(data, std::ios::trunc) << broken;
  auto spool = Spool::Open(*dir);
  ASSERT_FALSE(spool);
  EXPECT_TRUE(spool.error().Is(util::ErrorKind::kBadData));
  EXPECT_EQ(spool.error().message().rfind("spool " + data + ": unreadable entry at offset 0: key 'stage' not found", 0), 0u)
      << spool.error().message();
  // So is a head that is not "<generation> <offset>".
  std::ofstream(data, std::ios::trunc) << whole;
  for (const char* head : {"", "one 0\n", "1 0 and more\n", "0 0\n"}) {
    SCOPED_TRACE(head);
    std::ofstream(dir->File("spool.head"), std::ios::trunc) << head;
    auto damaged = Spool::Open(*dir);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().Is(util::ErrorKind::kBadData));
    EXPECT_EQ(damaged.error().message(),
              "spool head " + dir->File("spool.head") + " is damaged: it holds no \"<generation> <offset>\"");
  }
  // Without its head, generation 1 is the spool and a later one beside it
  // the leftover of a compaction cut short; a later one alone is damage,
  // and kept.
  fs::remove(dir->File("spool.head"));
  std::ofstream(dir->File("spool.2.jsonl")) << whole << whole;
  {
    auto first = Spool::Open(*dir);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ((*first)->size(), 2u);
    EXPECT_FALSE(fs::exists(dir->File("spool.2.jsonl")));
  }
  fs::rename(data, dir->File("spool.4.jsonl"));
  auto headless = Spool::Open(*dir);
  ASSERT_FALSE(headless);
  EXPECT_TRUE(headless.error().Is(util::ErrorKind::kBadData));
  EXPECT_EQ(headless.error().message(), "spool head " + dir->File("spool.head") + " is missing, but " +
                                            dir->File("spool.4.jsonl") + " holds records");
  EXPECT_EQ(ReadAll(dir->File("spool.4.jsonl")), whole);
}

// A spool that cannot grow (the file size limit stands in for a full disk)
// fails the append and keeps what it held, whole.
TEST(SpoolTest, AFullDiskFailsTheAppendAndKeepsTheSpoolWhole) {
  testenv::TempDir tmp;
  const std::string path = tmp.path() + "/state";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto dir = StateDir::Open(path);
    if (!dir) ::_exit(10);
    auto spool = Spool::Open(*dir);
    if (!spool || !(*spool)->Append(Entry("thread-1", 1))) ::_exit(11);
    struct rlimit limit = {300, 300};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(12);
    SpoolEntry big = Entry("thread-2", 2);
    big.reason.assign(1000, 'x');
    auto st = (*spool)->Append(big);
    if (st) ::_exit(13);
    if (st.error().message().find("write spool") == std::string::npos) ::_exit(14);
    if ((*spool)->size() != 1) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto dir = StateDir::Open(path);
  ASSERT_TRUE(dir);
  auto spool = Spool::Open(*dir);
  ASSERT_TRUE(spool) << spool.error().message();
  EXPECT_EQ((*spool)->size(), 1u);
  EXPECT_EQ(**Front(**spool), Entry("thread-1", 1));
}

// Once most of a generation has been acknowledged, the entries still queued
// move to a new one: same order, same content, the old file gone.
TEST(SpoolTest, CompactionKeepsTheQueuedEntries) {
  testenv::TempDir tmp;
  auto dir = StateDir::Open(tmp.path() + "/state");
  ASSERT_TRUE(dir);
  auto spool = Spool::Open(*dir, /*compact_after=*/100);
  ASSERT_TRUE(spool);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE((*spool)->Append(Entry("user-" + std::to_string(i), i)));
  auto data_files = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir->path())) {
      if (e.path().extension() == ".jsonl") out.push_back(e.path().filename().string());
    }
    return out;
  };
  const std::vector<std::string> before = data_files();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PopFront(**spool));
  const std::vector<std::string> after = data_files();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
  ASSERT_TRUE((*spool)->Append(Entry("user-6", 6)));
  spool->reset();
  auto again = Spool::Open(*dir, 100);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ((*again)->size(), 3u);
  for (int i : {4, 5, 6}) {
    EXPECT_EQ(**Front(**again), Entry("user-" + std::to_string(i), i));
    ASSERT_TRUE(PopFront(**again));
  }
}

// Entries of different documents leave in any order, each document's in
// order; what left out of order stays gone after reopening (its offset is
// noted beside the generation), and a compaction keeps the rest.
TEST(SpoolTest, EntriesLeaveOutOfOrderAndStayGone) {
  struct Case {
    const char* name;
    std::vector<int> remove;  // indexes into the entries below, in this order
    uint64_t compact_after;
  };
  const std::vector<Case> cases = {
      {"the second document first", {1}, 16u << 20},
      {"the last, then the first", {3, 0}, 16u << 20},
      {"all but one, compacted on the way", {1, 3, 0}, 100},
  };
  // Documents a, b, a, c: a's second entry waits behind its first.
  const std::vector<SpoolEntry> entries = {Entry("a", 1), Entry("b", 2), Entry("a", 3), Entry("c", 4)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir tmp;
    auto dir = StateDir::Open(tmp.path() + "/state");
    ASSERT_TRUE(dir);
    std::vector<uint64_t> seqs;
    std::vector<bool> left(entries.size(), false);
    {
      auto spool = Spool::Open(*dir, c.compact_after);
      ASSERT_TRUE(spool);
      for (const SpoolEntry& e : entries) {
        auto seq = (*spool)->Append(e);
        ASSERT_TRUE(seq) << seq.error().message();
        seqs.push_back(*seq);
      }
      // Each document's first entry, oldest first; a's second is not one.
      auto heads = (*spool)->HeadsAfter(0, 10);
      ASSERT_EQ(heads.size(), 3u);
      EXPECT_EQ(heads[0].document, "a");
      EXPECT_EQ(heads[1].document, "b");
      EXPECT_EQ(heads[2].document, "c");
      EXPECT_EQ((*spool)->HeadsAfter(heads[0].seq, 1).at(0).document, "b");
      for (int i : c.remove) {
        ASSERT_TRUE((*spool)->Remove(seqs[i]));
        left[i] = true;
      }
      if (left[0]) {
        EXPECT_EQ((*spool)->HeadOf("a"), seqs[2]);  // a's second is its first now
      }
    }
    auto spool = Spool::Open(*dir, c.compact_after);
    ASSERT_TRUE(spool) << spool.error().message();
    auto listed = (*spool)->List();
    ASSERT_TRUE(listed);
    std::vector<SpoolEntry> want;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!left[i]) want.push_back(entries[i]);
    }
    std::vector<SpoolEntry> got;
    for (const auto& l : *listed) got.push_back(l.entry);
    EXPECT_EQ(got, want);
  }
}

// An ack a crash cut short is dropped (its entry is sent again) and is no
// part of the next ack: were it, the "1" left of "1345" followed by "345"
// would read as 1345, and the entry there would be lost.
TEST(SpoolTest, AnAckCutShortIsNoPartOfTheNext) {
  auto line_length = [](const SpoolEntry& e) {
    testenv::TempDir scratch;
    auto d = StateDir::Open(scratch.path() + "/state");
    EXPECT_TRUE(d);
    auto s = Spool::Open(*d);
    EXPECT_TRUE(s && (*s)->Append(e));
    return fs::file_size(d->File("spool.1.jsonl"));
  };
  // At offsets 0, 345 and 1345: their reasons padded to fit.
  SpoolEntry a = Entry("a", 1), b = Entry("b", 2), c = Entry("c", 3);
  a.reason.append(345 - line_length(a), 'x');
  b.reason.append(1000 - line_length(b), 'x');
  testenv::TempDir tmp;
  auto dir = StateDir::Open(tmp.path() + "/state");
  ASSERT_TRUE(dir);
  const std::string data = dir->File("spool.1.jsonl");
  {
    auto spool = Spool::Open(*dir);
    ASSERT_TRUE(spool);
    for (const SpoolEntry& e : {a, b, c}) ASSERT_TRUE((*spool)->Append(e));
  }
  ASSERT_EQ(fs::file_size(data), 1345 + line_length(c));
  // c's ack ("1345\n") cut short after its first byte.
  std::ofstream(dir->File("spool.1.acks")) << "1";
  {
    auto spool = Spool::Open(*dir);
    ASSERT_TRUE(spool) << spool.error().message();
    EXPECT_EQ((*spool)->size(), 3u);
    auto seq = (*spool)->HeadOf("b");
    ASSERT_TRUE(seq);
    ASSERT_TRUE((*spool)->Remove(*seq));  // out of order: a is still the first
  }
  auto spool = Spool::Open(*dir);
  ASSERT_TRUE(spool) << spool.error().message();
  auto listed = (*spool)->List();
  ASSERT_TRUE(listed);
  std::vector<std::string> got;
  for (const auto& l : *listed) got.push_back(l.entry.document);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c"}));
}

// The dead letters: a refused record moves there with the site's answer,
// no longer holds its document, and comes back to the spool's end with its
// version on a retry; an operator drops entries by id from either place,
// but never a document's later entry before its first.
TEST(SpoolTest, DeadLettersMoveRetryAndDrop) {
  testenv::TempDir tmp;
  auto dir = StateDir::Open(tmp.path() + "/state");
  ASSERT_TRUE(dir);
  SpoolEntry refused = Entry("user:7", 70);
  refused.first_failure_ms = 1'767'000'000'000;
  refused.attempts = 3;
  const std::string id = state::EntryId(refused);
  EXPECT_EQ(id.size(), 12u);
  {
    auto spool = Spool::Open(*dir);
    ASSERT_TRUE(spool);
    auto seq = (*spool)->Append(refused);
    ASSERT_TRUE(seq);
    ASSERT_TRUE((*spool)->Append(Entry("user:7", 71)));
    ASSERT_TRUE((*spool)->Append(Entry("user:8", 80)));
    EXPECT_EQ((*spool)->oldest_ms(), refused.first_failure_ms);
    // Not the document's first: refused, and nothing changes.
    auto later = (*spool)->Drop(state::EntryId(Entry("user:7", 71)));
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().Is(util::ErrorKind::kRefused));
    EXPECT_NE(later.error().message().find("waits behind earlier records of its document"), std::string::npos);
    SpoolEntry dead = refused;
    dead.reason = "record refused: bad body";
    dead.attempts = 6;
    ASSERT_TRUE((*spool)->MoveToDead(*seq, dead));
    EXPECT_EQ((*spool)->size(), 2u);
    EXPECT_EQ((*spool)->dead(), 1u);
    EXPECT_EQ((*spool)->HeadOf("user:7"), *seq + 1);
    EXPECT_EQ((*spool)->oldest_ms(), 0);  // the others' first failures are not known
  }
  auto spool = Spool::Open(*dir);
  ASSERT_TRUE(spool) << spool.error().message();
  auto found = (*spool)->Find(id);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->dead);
  EXPECT_EQ(found->entry.reason, "record refused: bad body");
  EXPECT_EQ(found->entry.attempts, 6);
  EXPECT_EQ(found->entry.first_failure_ms, refused.first_failure_ms);
  auto missing = (*spool)->Find("000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(util::ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().message(), "no spooled or dead-lettered record has the id 000000000000");

  auto back = (*spool)->RetryDead(id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->version, 70);
  EXPECT_EQ(back->retries, 1);
  EXPECT_EQ((*spool)->dead(), 0u);
  EXPECT_FALSE(fs::exists(dir->File("dead.jsonl")));
  auto listed = (*spool)->List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->back().id, id);  // at the end, behind the document's newer record
  EXPECT_FALSE(listed->back().dead);

  // Dropped from the spool (the first of its document) and from the dead
  // letters, for good.
  auto dropped = (*spool)->Drop(state::EntryId(Entry("user:8", 80)));
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(dropped->entry.version, 80);
  SpoolEntry other = Entry("user:9", 90);
  auto seq9 = (*spool)->Append(other);
  ASSERT_TRUE(seq9);
  ASSERT_TRUE((*spool)->MoveToDead(*seq9, other));
  ASSERT_TRUE((*spool)->Drop(state::EntryId(other)));
  spool->reset();
  auto again = Spool::Open(*dir);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->size(), 2u);
  EXPECT_EQ((*again)->dead(), 0u);
  EXPECT_FALSE((*again)->Find(state::EntryId(Entry("user:8", 80))));
}

// A crash between the two writes of a move (the hook ends the process
// there) leaves the entry in both places; the next open finishes the
// dead-lettering, or keeps the retry, so that it is in exactly one. The
// other entries are untouched.
TEST(SpoolTest, AMoveCutShortByACrashEndsInExactlyOnePlace) {
  struct Case {
    const char* step;
    bool dead_after;  // where the entry ends: the dead letters, or the spool
    int64_t retries;
  };
  const std::vector<Case> cases = {{"dead-letter", true, 0}, {"retry", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    testenv::TempDir tmp;
    const std::string path = tmp.path() + "/state";
    const SpoolEntry moved = Entry("user:1", 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto dir = StateDir::Open(path);
      if (!dir) ::_exit(10);
      auto spool = Spool::Open(*dir);
      if (!spool) ::_exit(11);
      auto seq = (*spool)->Append(moved);
      if (!seq || !(*spool)->Append(Entry("user:2", 2))) ::_exit(12);
      if (std::string_view(c.step) == "retry" && !(*spool)->MoveToDead(*seq, moved)) ::_exit(13);
      state::SetMoveHookForTesting([&](std::string_view step) {
        if (step == c.step) ::_exit(42);
      });
      if (std::string_view(c.step) == "retry") {
        (void)(*spool)->RetryDead(state::EntryId(moved));
      } else {
        (void)(*spool)->MoveToDead(*seq, moved);
      }
      ::_exit(14);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE(open == 0 ? "first open" : "second open");
      auto dir = StateDir::Open(path);
      ASSERT_TRUE(dir);
      auto spool = Spool::Open(*dir);
      ASSERT_TRUE(spool) << spool.error().message();
      auto listed = (*spool)->List();
      ASSERT_TRUE(listed);
      size_t places = 0;
      for (const auto& l : *listed) {
        if (l.id != state::EntryId(moved)) continue;
        ++places;
        EXPECT_EQ(l.dead, c.dead_after);
        EXPECT_EQ(l.entry.retries, c.retries);
      }
      EXPECT_EQ(places, 1u);
      EXPECT_TRUE((*spool)->Holds("user:2"));
      EXPECT_EQ((*spool)->size(), c.dead_after ? 1u : 2u);
    }
  }
}

}  // namespace
