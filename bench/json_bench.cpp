// JSON writing of change records: throughput in bytes and records.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_records.h"
#include "lib/forumkit/record.h"

namespace {

// One output string serves all iterations: clear() keeps its capacity, so after the first pass
// growing the buffer is hardly part of the figure. BM_EncodeRecordsThread measures the other case.
void WriteJson(benchmark::State& state, const std::vector<forumkit::HandledResp>& records) {
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    if (!forumkit::AppendRecordsJson(out, records)) state.SkipWithError("encode failed");
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records.size()));
  // The size of the last encoding, that is of one whole batch, not a sum over iterations.
  state.counters["json_bytes"] = static_cast<double>(out.size());
}

void BM_Member(benchmark::State& state) { WriteJson(state, {bench::MemberRecord()}); }
void BM_Thread(benchmark::State& state) { WriteJson(state, {bench::ThreadRecord()}); }

// A bulk-import batch: members and threads mixed.
void BM_Batch(benchmark::State& state) {
  std::vector<forumkit::HandledResp> batch;
  // Even positions get a member and odd ones a thread, so the 500 records registered below are 250
  // of each.
  for (int i = 0; i < state.range(0); ++i) batch.push_back(i % 2 ? bench::ThreadRecord() : bench::MemberRecord());
  WriteJson(state, batch);
}

// A new string per call, as Send does.
void BM_EncodeRecordsThread(benchmark::State& state) {
  const std::vector<forumkit::HandledResp> records = {bench::ThreadRecord()};
  size_t bytes = 0;
  for (auto _ : state) {
    // The string is created and destroyed inside the loop, so its allocation and growth count
    // towards the time.
    auto out = forumkit::EncodeRecords(records);
    bytes += out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // The batch is a single record, so iterations equal records.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_Member);
BENCHMARK(BM_Thread);
BENCHMARK(BM_Batch)->Arg(500);
BENCHMARK(BM_EncodeRecordsThread);

}  // namespace

BENCHMARK_MAIN();
