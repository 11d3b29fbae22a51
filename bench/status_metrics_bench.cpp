// What counting costs the row pipeline and the stream: the per-record and
// per-event metric updates, against the label look-up they avoid, and one
// scrape of /metrics.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "node/status/metrics.h"
#include "node/status/state.h"

namespace {

using namespace std::chrono_literals;

// Ten watched tables of a forum, as the pipeline names them.
std::vector<std::string> Tables() {
  std::vector<std::string> t;
  for (const char* name : {"members", "memberdata", "threads", "tmsgs", "posts", "forums", "attachs", "polls",
                           "memberinfo", "threads_img"}) {
    t.push_back(std::string("forum.pw_") + name);
  }
  return t;
}

// One record as the pipeline counts it: its row event (one row), its
// enrichment time, its send time and outcome.
void BM_PerRecord(benchmark::State& state) {
  status::Metrics m;
  status::StreamState s(m, 10s);
  status::PipelineProbe probe(m, s);
  const auto tables = Tables();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& table = tables[i++ % tables.size()];
    probe.Rows(table, "update", 1);
    probe.Enriched(1200us);
    probe.Sent(i % 2 ? "user" : "thread", 8ms);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same without the cache: the label children looked up by name each
// time (what the pipeline would pay per record without it).
void BM_PerRecordUncached(benchmark::State& state) {
  status::Metrics m;
  const auto tables = Tables();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& table = tables[i++ % tables.size()];
    m.CountRows(table, "update", 1);
    m.ObserveEnrich(1200us);
    m.Index(i % 2 ? "user" : "thread").Sent();
    m.ObserveSend(8ms);
  }
  state.SetItemsProcessed(state.iterations());
}

// One binlog event as the stream reports it: its time and position.
void BM_PerEvent(benchmark::State& state) {
  status::Metrics m;
  status::StreamState s(m, 10s);
  const binlog::BinlogPosition pos{"mysql-bin.000042", 123456789};
  const auto now = static_cast<uint32_t>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  for (auto _ : state) s.OnEvent(now, pos);
  state.SetItemsProcessed(state.iterations());
}

// One scrape: every series in the text format (ten tables, three actions).
void BM_Scrape(benchmark::State& state) {
  status::Metrics m;
  status::StreamState s(m, 10s);
  status::PipelineProbe probe(m, s);
  for (const auto& t : Tables()) {
    for (const char* action : {"insert", "update", "delete"}) probe.Rows(t, action, 1);
  }
  probe.Sent("user", 1ms);
  probe.Sent("thread", 1ms);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = m.Text();
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_PerRecord);
BENCHMARK(BM_PerRecordUncached);
BENCHMARK(BM_PerEvent);
BENCHMARK(BM_Scrape);

}  // namespace

BENCHMARK_MAIN();
