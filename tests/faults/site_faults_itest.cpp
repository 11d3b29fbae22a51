// The site service stalling past the request time limit, trickling its reply
// at 1 byte/s and answering with a 10 MB body. Three replicate instances, each
// with a sitestub of its own, run side by side so that the case takes one
// record's three time-limited attempts (about 95 s), not three times that.
//
// Each instance prints a line starting with "FIGURE" with what it measured.
#include "tests/faults/replicate_fault_fixture.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The site client's limit on a whole request, and what scheduling on a
// loaded machine may add to one attempt (logging, a new connection). Below
// the 35 s stall, so that a stall the limit did not cut shows.
constexpr int64_t kRequestLimitUs = 30'000'000;
constexpr int64_t kSlackUs = 4'000'000;
// Attempts follow each other at once.
constexpr int64_t kRetryPauseUs = 0;

// The member whose record meets the faults, and the one inserted after it.
constexpr uint64_t kFailing = 7000;
constexpr uint64_t kNext = 7001;

// One replicate posting to a sitestub of its own, both stopped when it goes
// out of scope: replicate first, so that its kept-alive connections are
// closed before the stub stops.
struct Instance {
  const char* name;
  std::vector<std::string> stub_options;
  const char* error;  // text of each failed attempt's log entry
  testenv::TempDir dir{};
  std::optional<testenv::SitestubProcess> stub{};
  testenv::ChildProcess proc{};

  ~Instance() {
    if (proc.running()) {
      proc.Signal(SIGTERM);
      proc.Wait(10s);  // still running: the ChildProcess kills it
    }
  }
  std::string Log() const { return ReadAll(dir.path() + "/bin/log/bbs.log"); }
};

// The lines of `text` holding every one of `needles`, in order.
std::vector<std::string> LinesWith(const std::string& text, std::initializer_list<std::string> needles) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::all_of(needles.begin(), needles.end(),
                    [&](const std::string& n) { return line.find(n) != std::string::npos; })) {
      out.push_back(line);
    }
  }
  return out;
}

// Checks one instance's stub records and log after both records were
// handled; `table` is the pipeline entries' "table=" pair.
void CheckInstance(const Instance& in, const std::string& table) {
  const std::string log = in.Log();

  // At the stub: three attempts of the failing record, then the next one,
  // in the order received.
  auto records = in.stub->Records();
  ASSERT_TRUE(records.has_value()) << records.error().message();
  std::vector<json> sent;
  for (json& line : *records) {
    if (line["endpoint"] == "notification") sent.push_back(std::move(line));
  }
  std::sort(sent.begin(), sent.end(), [](const json& a, const json& b) { return a["seq"] < b["seq"]; });
  std::vector<uint64_t> uids;
  for (const json& line : sent) {
    uids.push_back(line["records"].is_array() && !line["records"].empty()
                       ? line["records"][0]["body"].value("uid", uint64_t{0})
                       : 0);
  }
  ASSERT_EQ(uids, (std::vector<uint64_t>{kFailing, kFailing, kFailing, kNext})) << log;
  const json& delivered = sent[3];
  EXPECT_EQ(delivered["status"], 200);
  EXPECT_EQ(delivered["reply_code"], 0);

  // In the log: one entry per failed attempt, naming the fault, then one
  // error entry for the failing record, then the next record delivered with
  // the task id the stub gave it.
  const auto failures = LinesWith(log, {"action=send", "retries="});
  ASSERT_EQ(failures.size(), 3u) << log;
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(LinesWith(log, {"action=send", "retries=" + std::to_string(attempt)}).size(), 1u) << log;
  }
  for (const std::string& f : failures) EXPECT_NE(f.find(in.error), std::string::npos) << f;
  // Records carry no primary key in this layout: the pipeline entries
  // are told apart by their order.
  const auto entries = LinesWith(log, {table});
  ASSERT_EQ(entries.size(), 2u) << log;
  EXPECT_NE(entries[0].find("level=error"), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find(in.error), std::string::npos) << entries[0];
  EXPECT_NE(entries[1].find("level=info"), std::string::npos) << entries[1];
  const std::string task = "task_id=task-" + std::to_string(delivered["seq"].get<uint64_t>());
  EXPECT_NE(entries[1].find(task), std::string::npos) << entries[1];
  EXPECT_LT(log.find(failures.back()), log.find(entries[0])) << log;

  // Each attempt bounded by the time limit: the stub sees the next attempt
  // (or record) at most a time limit after the one before.
  std::string gaps;
  int64_t worst = 0;
  for (size_t k = 1; k < sent.size(); ++k) {
    const int64_t gap = sent[k]["received_at_us"].get<int64_t>() - sent[k - 1]["received_at_us"].get<int64_t>();
    EXPECT_LT(gap, kRequestLimitUs + kRetryPauseUs + kSlackUs) << "attempt " << k;
    worst = std::max(worst, gap);
    gaps += (k > 1 ? " / " : "") + Seconds(gap);
  }
  const int64_t total = sent[3]["received_at_us"].get<int64_t>() - sent[0]["received_at_us"].get<int64_t>();
  EXPECT_LT(total, 3 * (kRequestLimitUs + kRetryPauseUs) + kSlackUs);
  Figure(std::string(in.name) + ": 3 attempts, 3 retry entries, 1 record error; attempts ended after " + gaps +
         " (worst " + Seconds(worst) + "); first record " + Seconds(total) +
         " in all, then the next record delivered");
}

// Every record gets exactly three attempts, each ended by the time limit or
// the reply cap, one log entry per failed attempt and one for the record,
// and the next record still goes out.
TEST_F(ReplicateFaultTest, SiteStallTrickleAndHugeReply) {
  Instance instances[] = {
      {"stall 35 s", {"--delay-ms", "35000", "--faults-first", "3"}, "timed out"},
      {"1 byte/s", {"--trickle-ms", "1000", "--faults-first", "3"}, "timed out"},
      {"10 MB reply", {"--reply-size", "10485760", "--faults-first", "3"}, "reply body larger than 1048576 bytes"},
  };
  for (int i = 0; i < 3; ++i) {
    Instance& in = instances[i];
    SCOPED_TRACE(in.name);
    in.stub.emplace(FORUMSYNC_SITESTUB_BINARY);
    ASSERT_TRUE(in.stub->Start(in.stub_options).has_value());
    StartReplicateIn(in.dir.path(), in.proc, in.stub->base_url(), 0, i + 1);
    ASSERT_FALSE(HasFatalFailure());
  }
  // Two transactions, so two records one after the other.
  ASSERT_TRUE(db_->Exec("SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES (" +
                        std::to_string(kFailing) + ", 'failing'); INSERT INTO pw_members (uid, username) VALUES (" +
                        std::to_string(kNext) + ", 'next')"));

  // Each record ends in one pipeline entry: error after the third failure,
  // info once delivered.
  const std::string table = "table=" + db_->name() + ".pw_members";
  const bool finished = testenv::WaitFor(
      [&] {
        return std::all_of(std::begin(instances), std::end(instances),
                           [&](const Instance& in) { return LinesWith(in.Log(), {table}).size() >= 2; });
      },
      200s);
  EXPECT_TRUE(finished);

  // Stopped before the checks: a stub stop also writes the record of an
  // attempt still held, and neither may hang on a held request.
  for (Instance& in : instances) {
    SCOPED_TRACE(in.name);
    in.proc.Signal(SIGTERM);
    EXPECT_EQ(in.proc.Wait(10s), 0);
    auto stopped = in.stub->Stop();
    EXPECT_TRUE(stopped.has_value()) << stopped.error().message();
    if (stopped) {
      EXPECT_EQ(*stopped, 0);
    }
  }

  for (const Instance& in : instances) {
    SCOPED_TRACE(in.name);
    CheckInstance(in, table);
  }
}

}  // namespace
}  // namespace faults
