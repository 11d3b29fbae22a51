// Reconnecting: the client's dump thread is ended at the server (KILL
// CONNECTION) again and again while the stream is idle; each iteration is
// the time from the kill to the stream attached again (a new replication
// connection: connect, the server's identity and settings, the dump's
// start), with the reconnect pause set to 1 ms.
//
// Needs a server: FORUMSYNC_TEST_MYSQL_{HOST,PORT,USER,PASSWORD} (see
// docs/benchmarks.md), which it should have to itself.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "lib/binlog/client.h"
#include "lib/binlog/schema.h"
#include "bench/bench_server.h"
#include "lib/mysql/link.h"

namespace {

using bench::Env;
mysql::LinkOptions Options() { return bench::ServerOptions(); }

// Counts the attaches and lets the bench wait for the next one.
class Attaches final : public binlog::StreamObserver {
 public:
  void OnAttached(const binlog::BinlogPosition&) override {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  void OnDetached(std::string_view) override {}
  void OnEvent(uint32_t, const binlog::BinlogPosition&) override {}
  void OnHeartbeat() override {}
  uint64_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  bool WaitBeyond(uint64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ > n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

class Quiet final : public binlog::BinlogEventHandler {
 public:
  util::Status OnRow(const binlog::RowsEvent&) override { return {}; }
};

void BM_Reconnect(benchmark::State& state) {
  if (std::string(Env("FORUMSYNC_TEST_MYSQL_PORT")).empty()) {
    state.SkipWithError("FORUMSYNC_TEST_MYSQL_PORT not set");
    return;
  }
  const mysql::LinkOptions o = Options();
  auto admin = mysql::Link::Open(o);
  if (!admin) {
    state.SkipWithError(admin.error().message().c_str());
    return;
  }
  Attaches attaches;
  Quiet quiet;
  binlog::BinlogSettings s;
  s.addr = o.host + ":" + std::to_string(o.port);
  s.user = o.user;
  s.password = o.password;
  s.server_id = 7000 + static_cast<uint32_t>(getpid() % 1000);
  s.observer = &attaches;
  s.reconnect_delay = std::chrono::milliseconds(1);
  auto client = binlog::BinlogClient::Create(std::move(s));
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  (*client)->SetEventHandler(&quiet);
  std::thread run([&] { (void)(*client)->RunFrom(binlog::BinlogPosition{}); });
  attaches.WaitBeyond(0);
  for (auto _ : state) {
    auto ids = binlog::Query(admin->get(), "SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%'");
    if (!ids || ids->empty()) {
      state.SkipWithError("no dump thread");
      break;
    }
    const uint64_t before = attaches.count();
    const auto start = std::chrono::steady_clock::now();
    for (const binlog::TextRow& row : *ids) (void)binlog::Query(admin->get(), "KILL CONNECTION " + row[0].value_or("0"));
    if (!attaches.WaitBeyond(before)) {
      state.SkipWithError("not attached again within 10 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  (*client)->Close();
  run.join();
}

BENCHMARK(BM_Reconnect)->UseManualTime()->Iterations(200)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
