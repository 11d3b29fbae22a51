// The status library on its own: the exposition, health verdicts, the
// per-minute history and the status page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "node/status/history.h"
#include "node/status/metrics.h"
#include "node/status/page.h"
#include "node/status/resync_board.h"
#include "node/status/state.h"
#include "tests/status/prom_text.h"

namespace {

using namespace std::chrono_literals;

// Each text goes through the parser that the later tests use to read the registry's output, so a
// parser that let malformed text pass would weaken those tests too. A case with a null error must
// parse; in the others the message must contain the given substring, which keeps the rest of the
// wording free.
TEST(PromTextTest, ReaderIsStrict) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // substring, or nullptr when it must parse
  };
  const Case cases[] = {
      {"counter with labels", "# HELP a_total x\n# TYPE a_total counter\na_total{k=\"v\",l=\"\\\"q\\\\\"} 3\n", nullptr},
      {"histogram parts", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_sum 0.5\nh_count 1\n", nullptr},
      {"sample before its TYPE", "a 1\n# TYPE a gauge\n", "sample without a TYPE"},
      {"bad value", "# TYPE a gauge\na one\n", "bad value"},
      {"unterminated label", "# TYPE a gauge\na{k=\"v} 1\n", "unterminated"},
      {"unknown escape", "# TYPE a gauge\na{k=\"\\t\"} 1\n", "bad escape"},
      {"bucket without le", "# TYPE h histogram\nh_bucket 1\n", "bucket without le"},
      {"missing final line feed", "# TYPE a gauge\na 1", "line feed"},
      {"second TYPE", "# TYPE a gauge\n# TYPE a gauge\n", "second TYPE"},
      {"bad name", "# TYPE a gauge\n9a 1\n", "bad metric name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = promtext::Parse(c.text);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      // The assertion leaves the test at once, cases still to come included, because the next line
      // reads error(), which has a meaning only when parsing failed.
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
}

TEST(MetricsTest, ExpositionHoldsEveryMetricWithCachedChildren) {
  status::Metrics m;
  // The state and the probe are both built on the same registry, so what either of them is told
  // shows up in m.Text(). They are declared after it and are therefore destroyed before it.
  status::StreamState state(m, 10s);
  status::PipelineProbe probe(m, state);
  probe.Rows("forum.pw_members", "insert", 3);
  // The same table and action again: the amount is added to the existing child, 3 + 2 = 5, and no
  // second series appears.
  probe.Rows("forum.pw_members", "insert", 2);
  probe.Rows("forum.pw_members", "update", 1);
  probe.Enriched(2ms);
  probe.Sent("user", 5ms);
  probe.Sent("user", 5ms);
  probe.Failed("thread", 1s, "none 200 status code: 500");
  state.OnAttached({"mysql-bin.000007", 4});
  // An event time of 0 stands for an event without a time. It still counts as an event and still
  // moves the position.
  state.OnEvent(0, {"mysql-bin.000007", 400});
  state.OnEvent(0, {"mysql-bin.000008", 120});  // rotated: only the new file's series remains

  auto e = promtext::Parse(m.Text());
  // Stops here when the text does not parse, since everything below dereferences the result.
  ASSERT_TRUE(e.has_value()) << e.error().message() << "\n" << m.Text();
  const std::pair<const char*, const char*> kinds[] = {
      {"forumsync_up", "gauge"},
      {"forumsync_binlog_events_total", "counter"},
      {"forumsync_rows_total", "counter"},
      {"forumsync_records_sent_total", "counter"},
      {"forumsync_records_failed_total", "counter"},
      {"forumsync_records_spooled", "gauge"},
      {"forumsync_send_duration_seconds", "histogram"},
      {"forumsync_enrich_duration_seconds", "histogram"},
      {"forumsync_reconnects_total", "counter"},
      {"forumsync_primary_changes_total", "counter"},
      {"forumsync_seconds_behind_source", "gauge"},
      {"forumsync_binlog_position", "gauge"},
      {"forumsync_last_heartbeat_success_timestamp_seconds", "gauge"},
      {"forumsync_resync_running", "gauge"},
  };
  for (const auto& [name, type] : kinds) {
    SCOPED_TRACE(name);
    EXPECT_EQ(e->types[name], type);
  }
  EXPECT_EQ(e->Sum("forumsync_rows_total", {{"table", "forum.pw_members"}, {"action", "insert"}}), 5);
  // A label filter may name just some of the labels: every series with action "update" is summed
  // whatever its table, here the single row of forum.pw_members.
  EXPECT_EQ(e->Sum("forumsync_rows_total", {{"action", "update"}}), 1);
  EXPECT_EQ(e->Sum("forumsync_records_sent_total", {{"index", "user"}}), 2);
  EXPECT_EQ(e->Sum("forumsync_records_failed_total", {{"index", "thread"}}), 1);
  // A failed record is timed as well as a sent one, so the two Sent calls and the one Failed call
  // give 3 observations.
  EXPECT_EQ(e->Sum("forumsync_send_duration_seconds_count"), 3);
  EXPECT_EQ(e->Sum("forumsync_enrich_duration_seconds_count"), 1);
  // The two OnEvent calls count; the attach before them does not, although it also carries a
  // position.
  EXPECT_EQ(e->Sum("forumsync_binlog_events_total"), 2);
  EXPECT_EQ(e->Sum("forumsync_up"), 1);
  // Summing with a file filter would not notice a leftover series for mysql-bin.000007, so the
  // number of series is checked first.
  ASSERT_EQ(e->Find("forumsync_binlog_position").size(), 1u);
  EXPECT_EQ(e->Sum("forumsync_binlog_position", {{"file", "mysql-bin.000008"}}), 120);
}

// What operators' scrapes and alert rules read, line for line: names, HELP
// and TYPE text, labels, bucket bounds and number formatting. Compared as
// sorted lines, as the order of series within a family is the registry's.
TEST(MetricsTest, ExpositionTextIsStable) {
  status::Metrics m;
  status::StreamState state(m, 10s);
  status::PipelineProbe probe(m, state);
  probe.Rows("forum.pw_members", "insert", 3);
  probe.Rows("forum.pw_members", "insert", 2);
  probe.Rows("forum.pw_members", "update", 1);
  probe.Rows("forum.pw_threads", "delete", 7);
  probe.Enriched(2ms);
  // Lies above the 10 s bound, so only the buckets le="30" and le="+Inf" reach 2. The 2 ms
  // observation already counts from le="0.0025" on, and the sum is 0.002 + 20 = 20.002.
  probe.Enriched(20s);
  // Bucket bounds are inclusive: 5 ms falls into le="0.005", not first into le="0.01". With the
  // second send and the failure of 1 s, the sum is 0.005 + 0.005 + 1 = 1.01.
  probe.Sent("user", 5ms);
  probe.Sent("user", 5ms);
  probe.Failed("thread", 1s, "none 200 status code: 500");
  probe.Spooled(12);
  // The time is given in milliseconds and exposed in seconds with its fraction: 1767000000500
  // becomes 1767000000.5. The 2 sets the gauge of dead letters waiting.
  probe.SpoolDetail(1'767'000'000'500, 2);
  // Raises only the counter for the index "user". The gauge of waiting dead letters keeps the 2
  // set above, so the two metrics differ on purpose in the expected text.
  probe.DeadLettered("user");
  // Stands for a server without binlog expiry and must be printed as +Inf, the spelling the
  // exposition format uses.
  m.SetPurgeHeadroom(std::numeric_limits<double>::infinity());
  m.SetHealthy(true);
  state.OnAttached({"mysql-bin.000007", 4});
  state.OnEvent(0, {"mysql-bin.000007", 400});
  state.OnDetached("binlog stream: Lost connection");
  // With false as the second argument the server is noted without counting a change of primary;
  // the call with true further down accounts for the single one expected.
  state.OnServer({1, "", "mariadb"}, false, {});
  // Counts as a reconnect because a detach came before it. The very first attach does not, so the
  // expected total is 1.
  state.OnAttached({"mysql-bin.000007", 400});
  state.OnEvent(0, {"mysql-bin.000008", 120});
  // This is the heartbeat of the binlog stream. It leaves the event counter at 2, and it does not
  // touch the timestamp of the last heartbeat the site service answered, which stays 0 in the
  // expected text.
  state.OnHeartbeat();
  state.OnServer({2, "", "mariadb"}, true, {});  // a failover followed
  EXPECT_EQ(state.View().primary, "server_id 2 (mariadb)");
  EXPECT_EQ(state.View().primary_changes, 1);
  status::ResyncBoard board(m);
  // Feeds the running counter of rows handled. Progress below sets the gauges instead, so the 40
  // is given in both places and is not added up twice.
  board.Rows("forum.pw_members", 40);
  // The remaining rows are the total less the rows done: 100 - 40 = 60 for the members and 20 - 0
  // = 20 for the threads.
  board.Progress({.running = true,
                  .what = "members and threads",
                  .tables = {{"members", "forum.pw_members", 40, 100, 12.5, false},
                             {"threads", "forum.pw_threads", 0, 20, 0, false}},
                  .queued = 0});

  // The indexes "thread" and "user" are both listed with 0 where nothing was reported, so their
  // series exist before the first event. Row series, in contrast, are expected only for the pairs
  // of table and action reported above. A change to any name, HELP text or bucket bound has to be
  // made here as well.
  const char* const kWant = R"(# HELP forumsync_binlog_events_total Binlog events received, heartbeats not counted
# TYPE forumsync_binlog_events_total counter
forumsync_binlog_events_total 2
# HELP forumsync_rows_total Rows of watched tables in row events, by table and action
# TYPE forumsync_rows_total counter
forumsync_rows_total{action="delete",table="forum.pw_threads"} 7
forumsync_rows_total{action="update",table="forum.pw_members"} 1
forumsync_rows_total{action="insert",table="forum.pw_members"} 5
# HELP forumsync_records_sent_total Records the site service accepted, by index
# TYPE forumsync_records_sent_total counter
forumsync_records_sent_total{index="thread"} 0
forumsync_records_sent_total{index="user"} 2
# HELP forumsync_records_failed_total Records given up after the last send attempt, by index
# TYPE forumsync_records_failed_total counter
forumsync_records_failed_total{index="thread"} 1
forumsync_records_failed_total{index="user"} 0
# HELP forumsync_reconnects_total Times the binlog stream was attached again after losing it
# TYPE forumsync_reconnects_total counter
forumsync_reconnects_total 1
# HELP forumsync_primary_changes_total Times the stream followed another primary behind the same address, by GTID
# TYPE forumsync_primary_changes_total counter
forumsync_primary_changes_total 1
# HELP forumsync_up 1 while the binlog stream is attached
# TYPE forumsync_up gauge
forumsync_up 1
# HELP forumsync_records_spooled Records waiting in the spool
# TYPE forumsync_records_spooled gauge
forumsync_records_spooled 12
# HELP forumsync_seconds_behind_source Age of the last binlog event handled; 0 once the primary has nothing newer
# TYPE forumsync_seconds_behind_source gauge
forumsync_seconds_behind_source 0
# HELP forumsync_binlog_position Offset in the binlog file after the last event handled
# TYPE forumsync_binlog_position gauge
forumsync_binlog_position{file="mysql-bin.000008"} 120
# HELP forumsync_records_dead_total Spooled records set aside as dead letters (the site refuses them for good), by index
# TYPE forumsync_records_dead_total counter
forumsync_records_dead_total{index="thread"} 0
forumsync_records_dead_total{index="user"} 1
# HELP forumsync_records_dead Records waiting in the dead letters for an operator
# TYPE forumsync_records_dead gauge
forumsync_records_dead 2
# HELP forumsync_spool_oldest_record_timestamp_seconds Unix time the oldest spooled record first failed; 0 when the spool is empty
# TYPE forumsync_spool_oldest_record_timestamp_seconds gauge
forumsync_spool_oldest_record_timestamp_seconds 1767000000.5
# HELP forumsync_healthy 1 while /healthz answers 200, 0 while it answers 503 (updated every second)
# TYPE forumsync_healthy gauge
forumsync_healthy 1
# HELP forumsync_checkpoint_purge_headroom_seconds Seconds until the server's binlog expiry may purge the checkpoint's binlog; +Inf without expiry
# TYPE forumsync_checkpoint_purge_headroom_seconds gauge
forumsync_checkpoint_purge_headroom_seconds +Inf
# HELP forumsync_last_heartbeat_success_timestamp_seconds Unix time of the last heartbeat the site service answered
# TYPE forumsync_last_heartbeat_success_timestamp_seconds gauge
forumsync_last_heartbeat_success_timestamp_seconds 0
# HELP forumsync_send_duration_seconds Time to send one record, retries included
# TYPE forumsync_send_duration_seconds histogram
forumsync_send_duration_seconds_count 3
forumsync_send_duration_seconds_sum 1.01
forumsync_send_duration_seconds_bucket{le="0.001"} 0
forumsync_send_duration_seconds_bucket{le="0.0025"} 0
forumsync_send_duration_seconds_bucket{le="0.005"} 2
forumsync_send_duration_seconds_bucket{le="0.01"} 2
forumsync_send_duration_seconds_bucket{le="0.025"} 2
forumsync_send_duration_seconds_bucket{le="0.05"} 2
forumsync_send_duration_seconds_bucket{le="0.1"} 2
forumsync_send_duration_seconds_bucket{le="0.25"} 2
forumsync_send_duration_seconds_bucket{le="0.5"} 2
forumsync_send_duration_seconds_bucket{le="1"} 3
forumsync_send_duration_seconds_bucket{le="2.5"} 3
forumsync_send_duration_seconds_bucket{le="5"} 3
forumsync_send_duration_seconds_bucket{le="10"} 3
forumsync_send_duration_seconds_bucket{le="30"} 3
forumsync_send_duration_seconds_bucket{le="+Inf"} 3
# HELP forumsync_enrich_duration_seconds Time to enrich one record from the forum database
# TYPE forumsync_enrich_duration_seconds histogram
forumsync_enrich_duration_seconds_count 2
forumsync_enrich_duration_seconds_sum 20.002
forumsync_enrich_duration_seconds_bucket{le="0.001"} 0
forumsync_enrich_duration_seconds_bucket{le="0.0025"} 1
forumsync_enrich_duration_seconds_bucket{le="0.005"} 1
forumsync_enrich_duration_seconds_bucket{le="0.01"} 1
forumsync_enrich_duration_seconds_bucket{le="0.025"} 1
forumsync_enrich_duration_seconds_bucket{le="0.05"} 1
forumsync_enrich_duration_seconds_bucket{le="0.1"} 1
forumsync_enrich_duration_seconds_bucket{le="0.25"} 1
forumsync_enrich_duration_seconds_bucket{le="0.5"} 1
forumsync_enrich_duration_seconds_bucket{le="1"} 1
forumsync_enrich_duration_seconds_bucket{le="2.5"} 1
forumsync_enrich_duration_seconds_bucket{le="5"} 1
forumsync_enrich_duration_seconds_bucket{le="10"} 1
forumsync_enrich_duration_seconds_bucket{le="30"} 2
forumsync_enrich_duration_seconds_bucket{le="+Inf"} 2
# HELP forumsync_resync_rows_total Rows a resync handled (sent, or left to a newer live change), by table
# TYPE forumsync_resync_rows_total counter
forumsync_resync_rows_total{table="forum.pw_members"} 40
# HELP forumsync_resync_remaining_rows Rows left to the resync running now, by table
# TYPE forumsync_resync_remaining_rows gauge
forumsync_resync_remaining_rows{table="forum.pw_members"} 60
forumsync_resync_remaining_rows{table="forum.pw_threads"} 20
# HELP forumsync_resync_running 1 while a resync runs
# TYPE forumsync_resync_running gauge
forumsync_resync_running 1
)";
  auto lines = [](std::string_view text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);
      // For a last line without a line feed, nl is npos and the length nl - at is huge; substr
      // cuts it off at the end of the text. A text that ends in a line feed yields no empty line
      // after it.
      out.emplace_back(text.substr(at, nl - at));
      at = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string got = m.Text();
  // The unsorted text is printed on failure, as the sorted lines alone no longer show which family
  // a line belongs to.
  EXPECT_EQ(lines(got), lines(kWant)) << got;
}

// When a binlog file was closed at the earliest, from the events read: the
// next file's first event, else this file's last one read.
TEST(StreamStateTest, BinlogFilesClosedNotBefore) {
  status::Metrics m;
  status::StreamState state(m, 10s);
  state.OnAttached({"b.000001", 4});
  state.OnEvent(0, {"b.000001", 100});  // artificial: no time
  state.OnEvent(1000, {"b.000001", 200});
  state.OnEvent(1010, {"b.000001", 300});
  // The first event of the next file settles when b.000001 was closed: 1020, later than the 1010
  // of its own last event.
  state.OnEvent(1020, {"b.000002", 120});
  state.OnEvent(1030, {"b.000002", 220});
  EXPECT_EQ(state.ClosedNotBefore("b.000001"), 1020);
  EXPECT_EQ(state.ClosedNotBefore("b.000002"), 1030);  // still read: its last event so far
  // A file from which no event was read has no answer, rather than a time of 0.
  EXPECT_EQ(state.ClosedNotBefore("b.000000"), std::nullopt);
}

// One state goes through all the steps, so each verdict depends on the steps before it, and a step
// cannot be moved or removed on its own.
TEST(StreamStateTest, HealthVerdicts) {
  status::Metrics m;
  // Twice this period is 80 ms, which the sleep of 120 ms below exceeds. A much longer period
  // would keep the silent step healthy; a much shorter one could make the other steps look silent
  // on a slow machine.
  status::StreamState state(m, 40ms);
  struct Step {
    const char* name;
    std::function<void()> act;
    const char* want;  // "ok" or a prefix of the reason
  };
  // The actions run in the loop below, not while the table is built. The last steps show the order
  // of reasons: a stalled spool hides a failed send, yet the failure is remembered and comes back
  // once the stall is cleared with an empty text, until a send succeeds.
  const Step steps[] = {
      {"before the first attach", [] {}, "binlog stream not attached"},
      {"attached", [&] { state.OnAttached({"b.000001", 4}); }, "ok"},
      {"silent for over twice the heartbeat period", [] { std::this_thread::sleep_for(120ms); },
       "no event or heartbeat for"},
      {"a heartbeat revives it", [&] { state.OnHeartbeat(); }, "ok"},
      {"a failed send", [&] { state.SendFailed("none 200 status code: 500"); },
       "last send failed: none 200 status code: 500"},
      {"the next send succeeds", [&] { state.SendSucceeded(); }, "ok"},
      {"the link is lost", [&] { state.OnDetached("binlog stream: Lost connection"); },
       "binlog stream not attached: binlog stream: Lost connection"},
      {"attached again", [&] { state.OnAttached({"b.000001", 400}); }, "ok"},
      {"every spooled record fails", [&] { state.SpoolStalled("sign mismatch"); },
       "spool not draining: every record fails: sign mismatch"},
      {"before a failed send too", [&] { state.SendFailed("none 200 status code: 503"); },
       "spool not draining: every record fails: sign mismatch"},
      {"the spool drains again", [&] { state.SpoolStalled(""); }, "last send failed: none 200 status code: 503"},
      {"and a send succeeds", [&] { state.SendSucceeded(); }, "ok"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    const status::Health h = state.Check();
    // Keeps the flag and the text in step: a healthy verdict has the reason "ok", any other has ok
    // set to false.
    EXPECT_EQ(h.ok, std::string(s.want) == "ok");
    // Only the start is compared, because the reason for a silent stream goes on with a part this
    // test leaves open.
    EXPECT_TRUE(h.reason.starts_with(s.want)) << h.reason;
  }
  auto e = promtext::Parse(m.Text());
  ASSERT_TRUE(e.has_value()) << e.error().message();
  // Of the two attaches only the one after the lost link counts; the time of silence ended by a
  // heartbeat was no reconnect.
  EXPECT_EQ(e->Sum("forumsync_reconnects_total"), 1);
  EXPECT_EQ(e->Sum("forumsync_up"), 1);
}

// Row images that lack columns the layout reads make the service
// unhealthy, naming the tables and the fix, for as long as they last; the
// reason comes before a failed send's.
TEST(StreamStateTest, RowImagesThatLackColumnsWhileTheyLast) {
  status::Metrics m;
  status::StreamState state(m, 10s);
  state.OnAttached({"b.000001", 4});
  struct Step {
    const char* name;
    std::function<void()> act;
    const char* want;
    bool restart_helps;  // the watchdog falls silent
  };
  // The tables are listed by name, not in the order reported: the member table comes second but is
  // named first. The failed send does not change the reason while images lack columns, but it
  // turns restart_helps to true, since there is now a trouble besides the row images. Clearing a
  // table that was never reported changes nothing.
  const Step steps[] = {
      {"the post table's images lack columns", [&] { state.RowImagesLack("forum.pre_forum_post", true); },
       "row images lack columns of forum.pre_forum_post: set binlog_row_image=FULL", false},
      {"and the member table's", [&] { state.RowImagesLack("forum.pre_common_member", true); },
       "row images lack columns of forum.pre_common_member, forum.pre_forum_post: set binlog_row_image=FULL", false},
      {"a send fails meanwhile", [&] { state.SendFailed("none 200 status code: 500"); },
       "row images lack columns of forum.pre_common_member, forum.pre_forum_post: set binlog_row_image=FULL", true},
      {"the member table's are full again", [&] { state.RowImagesLack("forum.pre_common_member", false); },
       "row images lack columns of forum.pre_forum_post: set binlog_row_image=FULL", true},
      {"the post table's too", [&] { state.RowImagesLack("forum.pre_forum_post", false); },
       "last send failed: none 200 status code: 500", true},
      {"a table never lacking them", [&] { state.RowImagesLack("forum.x", false); },
       "last send failed: none 200 status code: 500", true},
      {"a send succeeds", [&] { state.SendSucceeded(); }, "ok", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    const status::Health h = state.Check();
    EXPECT_EQ(h.ok, std::string(s.want) == "ok");
    // The whole reason is compared here, so a table left over in the list or a change in the
    // advice fails the test.
    EXPECT_EQ(h.reason, s.want);
    EXPECT_EQ(h.restart_helps, s.restart_helps);
  }
}

TEST(StreamStateTest, LagFromEventTimesAndHeartbeats) {
  status::Metrics m;
  status::StreamState state(m, 10s);
  // Binlog events carry their time as 32-bit Unix seconds, hence the cast.
  const auto now = static_cast<uint32_t>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  state.OnEvent(now - 90, {"b.000001", 100});
  // The clock may move on between reading now and handling the event, so the lag may come out a
  // little above 90.
  EXPECT_NEAR(m.SecondsBehind(), 90, 2);
  state.OnEvent(0, {"b.000001", 200});  // an untimed event changes nothing
  EXPECT_NEAR(m.SecondsBehind(), 90, 2);
  // A heartbeat arrives when the primary has nothing newer to send, so the lag drops to 0 although
  // the last timed event is 90 seconds old.
  state.OnHeartbeat();
  EXPECT_EQ(m.SecondsBehind(), 0);
  state.OnEvent(now + 5, {"b.000001", 300});  // a primary clock ahead is not negative lag
  EXPECT_EQ(m.SecondsBehind(), 0);
}

TEST(HistoryTest, OneSamplePerClosedMinuteKeepingTheLastHour) {
  status::History h;
  const int64_t t0 = 1'700'000'040;  // a minute's start
  // Tick takes the time, the running totals of sent and failed records, and the current lag. The
  // first call only records the totals; without it the 10 records sent earlier would be counted
  // into the first minute.
  h.Tick(t0 + 5, 10, 1, 0);          // baseline
  EXPECT_TRUE(h.Samples().empty());
  h.Tick(t0 + 30, 15, 1, 3);  // same minute: nothing closes
  EXPECT_TRUE(h.Samples().empty());
  // The first tick in a later minute closes the one before. The sample holds differences of the
  // totals, 25 - 10 = 15 sent and 3 - 1 = 2 failed, and the lag of 4 that came with this tick.
  h.Tick(t0 + 61, 25, 3, 4);
  auto s = h.Samples();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].minute, t0);
  EXPECT_EQ(s[0].sent, 15);
  EXPECT_EQ(s[0].failed, 2);
  EXPECT_EQ(s[0].lag, 4);
  // Each tick closes the minute before it, so after i = 100 the minutes 0 to 99 have been closed.
  // The oldest 40 have been dropped, which leaves 40 to 99.
  for (int i = 2; i <= 100; ++i) h.Tick(t0 + 60 * i, 25 + i, 3, 0);
  s = h.Samples();
  ASSERT_EQ(s.size(), status::History::kMinutes);
  EXPECT_EQ(s.back().minute, t0 + 60 * 99);
  EXPECT_EQ(s.front().minute, t0 + 60 * 40);
  for (size_t i = 1; i < s.size(); ++i) EXPECT_EQ(s[i].minute - s[i - 1].minute, 60);
}

TEST(PageTest, SelfContainedWithThreeChartsAndEscapedText) {
  const int64_t now = 1'700'003'630;
  std::vector<status::MinuteSample> samples;
  // Here now % 60 is 50, so taking it off gives the start of the current minute, and the samples
  // lie on the 60 whole minutes before that. The newest comes first.
  for (int i = 1; i <= 60; ++i) samples.push_back({now - now % 60 - 60 * i, double(i), double(i % 3), 0.5 * i});
  status::StreamView v{false, "mysql-bin.000003", 1234, 7, 42, 3, "none 200 status code: <500> & more",
                       "server_id 2 (mariadb)", 1};
  v.spooled = 4;
  // 3725 seconds are 1 h 2 min 5 s; the page is expected to leave out the seconds of the age but
  // to show them in the time of the first failure.
  v.spool_oldest_ms = (now - 3725) * int64_t{1000};
  v.dead = 2;
  const std::string page = status::RenderPage("bbs<x>", {false, "last send failed: <500>"}, v, samples, now);
  // Catches a tag left open or a lone bracket. Text such as "<500>" would keep the counts equal
  // even unescaped, so the escaping is checked separately below.
  EXPECT_EQ(std::count(page.begin(), page.end(), '<') - std::count(page.begin(), page.end(), '>'), 0);
  EXPECT_NE(page.find("bbs&lt;x&gt;"), std::string::npos);
  EXPECT_NE(page.find("none 200 status code: &lt;500&gt; &amp; more"), std::string::npos);
  EXPECT_NE(page.find("mysql-bin.000003:1234"), std::string::npos);
  EXPECT_NE(page.find("<th>Primary</th><td id=\"primary\">server_id 2 (mariadb)</td>"), std::string::npos);
  EXPECT_NE(page.find("<th>Primary changes followed</th><td id=\"primary-changes\">1</td>"), std::string::npos);
  EXPECT_NE(page.find("<th>Spooled records</th><td id=\"spooled\">4</td>"), std::string::npos);
  EXPECT_NE(page.find("<td id=\"spool-oldest\">1 h 2 min old (first failed 2023-11-14 22:11:45 UTC)</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<th>Dead-lettered records</th><td id=\"dead\">2</td>"), std::string::npos);
  // The page must work without scripts and without loading or linking to anything else, so none of
  // these may occur anywhere in it.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("href="), std::string::npos);
  auto count = [&page](std::string_view needle) {
    size_t n = 0;
    for (size_t at = page.find(needle); at != std::string::npos; at = page.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<svg "), 3u);
  // Three charts with 60 bars each. The failed count i % 3 is 0 for every third sample, so a value
  // of 0 must still produce a bar.
  EXPECT_EQ(count("class=\"bar\""), 180u);
}

}  // namespace

namespace {

// While a resync runs the page has a bar per table; once it is done (or
// cancelled), none, and the remaining-rows series fall to 0.
TEST(PageTest, ResyncProgressBarsWhileItRuns) {
  status::Metrics m;
  status::ResyncBoard board(m);
  const resync::View running{.running = true,
                             .what = "members <1>",
                             .tables = {{"members", "forum.pre_common_member", 250, 1000, 49.6, false}},
                             .queued = 2};
  // One call serves both readers: it sets the resync gauges in the registry and keeps the view
  // that the page is rendered from below.
  board.Progress(running);
  const int64_t now = 1'700'003'630;
  std::string page = status::RenderPage("bbs", {true, "ok"}, {}, {}, now, board.View());
  EXPECT_EQ(std::count(page.begin(), page.end(), '<') - std::count(page.begin(), page.end(), '>'), 0);
  // The bar shows percent, 250 of 1000 being 25, and the rate of 49.6 is rounded to 50. The title
  // is escaped like all other text.
  for (const char* piece : {"Resync of members &lt;1&gt; (2 more queued)", "<progress id=\"resync-members\" max=\"100\" value=\"25\">",
                            "250/1000 rows, 50 rows/s"}) {
    EXPECT_NE(page.find(piece), std::string::npos) << piece << "\n" << page;
  }
  auto e = promtext::Parse(m.Text());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Sum("forumsync_resync_running"), 1);
  // 1000 - 250 = 750 rows are left.
  EXPECT_EQ(e->Sum("forumsync_resync_remaining_rows", {{"table", "forum.pre_common_member"}}), 750);

  // A default view has running unset and no tables, which is how the end of a resync is reported
  // to the board.
  board.Progress(resync::View{});
  page = status::RenderPage("bbs", {true, "ok"}, {}, {}, now, board.View());
  EXPECT_EQ(page.find("<progress"), std::string::npos);
  // The parsed result is a snapshot of the text, so the registry has to be read again to see the
  // change.
  e = promtext::Parse(m.Text());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Sum("forumsync_resync_running"), 0);
  EXPECT_EQ(e->Sum("forumsync_resync_remaining_rows", {{"table", "forum.pre_common_member"}}), 0);
}

}  // namespace
