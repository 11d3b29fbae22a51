// Enrichment of Discuz records as replicate does it for every record it
// sends: LoadRowData of a member document (member and its profile) and of a
// thread document (thread and its first post), against a live forum
// database. Real time is the figure that counts: it is mostly the waits on
// the server's round trips (two per record).
//
// Needs a server holding a Discuz forum (prefix pre_) with members and
// threads 1..BENCH_ROWS, each member with a profile and each thread with a
// first post: FORUMSYNC_TEST_MYSQL_{HOST,PORT,USER,PASSWORD} and
// BENCH_DB (bench/replicate_bench.sh sets them up).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/discuz/discuz.h"
#include "lib/mysql/session.h"

namespace {

const char* Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The adapter on a session like replicate's, or null with `error` set.
std::unique_ptr<forumkit::ForumEventHandler> Adapter(std::string& error) {
  mysql::Options o;
  o.host = Env("FORUMSYNC_TEST_MYSQL_HOST", "127.0.0.1");
  o.port = static_cast<uint16_t>(std::atoi(Env("FORUMSYNC_TEST_MYSQL_PORT", "3306")));
  o.user = Env("FORUMSYNC_TEST_MYSQL_USER");
  o.password = Env("FORUMSYNC_TEST_MYSQL_PASSWORD");
  o.database = Env("BENCH_DB", "bbs");
  o.charset = "utf8mb4";
  o.max_open = 2;
  o.max_idle = 2;
  const std::string db = o.database;
  auto s = mysql::Session::Open(std::move(o));
  if (!s) {
    error = s.error().message() + " (set FORUMSYNC_TEST_MYSQL_* and BENCH_DB)";
    return nullptr;
  }
  return discuz::NewDiscuzEventHandler(std::make_shared<const mysql::Session>(std::move(*s)), db, "pre_");
}

// LoadRowData of `source` records whose ids cycle through 1..BENCH_ROWS.
void Load(benchmark::State& state, const char* source) {
  std::string error;
  auto h = Adapter(error);
  if (!h) {
    state.SkipWithError(error.c_str());
    return;
  }
  const uint64_t rows = std::strtoull(Env("BENCH_ROWS", "1000"), nullptr, 10);
  uint64_t id = 0;
  for (auto _ : state) {
    forumkit::HandledResp r;
    r.Replicate = true;
    r.DataSource = source;
    r.Action = "index";
    r.PrimaryId = uint64_t{id % rows + 1};
    ++id;
    if (!h->LoadRowData(r, {})) {
      state.SkipWithError("enrichment read failed");
      return;
    }
    if (!r.Replicate) {
      state.SkipWithError("record not completed: is the forum populated?");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LoadMember(benchmark::State& state) { Load(state, "user"); }
void BM_LoadThread(benchmark::State& state) { Load(state, "content"); }

BENCHMARK(BM_LoadMember)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
