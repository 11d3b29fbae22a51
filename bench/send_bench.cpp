// Send round trips on loopback over kept-alive connections, and the
// client-side work of one notification without the network.
//
// Two servers: sitestub (checks every signature, writes a record line per
// request) and a minimal in-process cpp-httplib server with TCP_NODELAY that
// only answers. CPU time is that of the sending threads alone, so cpu/real
// is the client's share of a round trip.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_records.h"
#include "lib/site/curl_global.h"
#include "lib/site/gzip.h"
#include "lib/site/random.h"
#include "lib/site/sign.h"
#include "lib/site/site_handler.h"
#include "tests/support/sitestub_process.h"

namespace {

void Send(benchmark::State& state, site::SiteHandler* handler, const forumkit::HandledResp& record) {
  for (auto _ : state) {
    auto id = handler->Send(std::span(&record, 1), "content");
    if (!id) {
      state.SkipWithError(id.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// What Send does besides the HTTP exchange: encode, compress, digest, sign,
// build the address.
void Prepare(benchmark::State& state, bool gzip, const forumkit::HandledResp& record) {
  site::Gzipper gz(2);
  for (auto _ : state) {
    auto json = forumkit::EncodeRecords(std::span(&record, 1));
    std::string bytes = gzip ? *gz.Compress(*json) : std::move(*json);
    const std::string rand = site::getRandom(6);
    const std::string sign = site::Sign("bbs", "token", rand, site::Md5Hex(bytes), 1700000000);
    std::string url = "http://127.0.0.1:1/notification/bbs/content/async?hostname=bbs&sign=" + sign +
                      "&rand=" + rand + "&time=1700000000";
    benchmark::DoNotOptimize(url.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Answers every POST with a task id, nothing else.
class LocalServer {
 public:
  LocalServer() {
    server_.set_tcp_nodelay(true);
    server_.Post(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"code":0,"text":"","time":1700000000,"data":{"task_id":"task-1"}})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() { server_.stop(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  auto curl = site::CurlGlobal::Init();
  if (!curl) {
    std::fprintf(stderr, "%s\n", curl.error().message().c_str());
    return 2;
  }
  testenv::SitestubProcess stub(FORUMSYNC_SITESTUB_BIN);
  if (auto st = stub.Start(); !st) {
    std::fprintf(stderr, "sitestub: %s\n", st.error().message().c_str());
    return 2;
  }
  LocalServer local;
  util::Logger log;
  const forumkit::HandledResp member = bench::MemberRecord();
  const forumkit::HandledResp thread = bench::ThreadRecord();
  std::vector<std::unique_ptr<site::SiteHandler>> handlers;
  for (const auto& [server, base] : {std::pair{"stub", stub.base_url()}, std::pair{"local", local.base_url()}}) {
    for (bool gzip : {false, true}) {
      auto h = site::NewSiteHandler("bbs", testenv::kSitestubToken, gzip, log, *site::ParseSiteUrl(base));
      handlers.push_back(std::move(*h));
      const std::string suffix = std::string("/") + server + (gzip ? "/gzip" : "/plain");
      for (int threads : {1, 4}) {
        benchmark::RegisterBenchmark(("BM_SendMember" + suffix).c_str(), Send, handlers.back().get(), member)
            ->Threads(threads)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_SendThread" + suffix).c_str(), Send, handlers.back().get(), thread)
            ->Threads(threads)->UseRealTime();
      }
    }
  }
  for (bool gzip : {false, true}) {
    const std::string suffix = gzip ? "/gzip" : "/plain";
    benchmark::RegisterBenchmark(("BM_PrepareMember" + suffix).c_str(), Prepare, gzip, member);
    benchmark::RegisterBenchmark(("BM_PrepareThread" + suffix).c_str(), Prepare, gzip, thread);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
