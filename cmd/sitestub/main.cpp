// sitestub: a local stand-in for the site service. Serves the notification
// and heartbeat endpoints on loopback, checks each request the way the real
// service does, records it as one JSON line and answers, optionally with
// injected faults. See Usage() for the command line.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "cmd/sitestub/service.h"

namespace sitestub {
namespace {

// 256 << 20 is 268435456 bytes. The same limit bounds the request payload the server takes in and
// the largest --reply-size that ParseArgs accepts.
constexpr size_t kMaxBody = size_t{256} << 20;

const char* const kUsage = R"(usage: sitestub [options]
A local stand-in for the site service, listening on 127.0.0.1 only.
The shared token is read from the environment variable SITESTUB_TOKEN.

  --port N              port to listen on; 0 (default) picks a free one
  --port-file F         write the bound port to F once listening (atomically)
  --record F            append one JSON line per request to F ("-" = stdout)
  --stats-file F        on SIGTERM/SIGINT write the stats JSON line to F
  --max-skew S          accepted distance of "time" from now, seconds (300)
  --threads N           worker threads (32)
Faults (notifications only, unless --faults-on-heartbeat):
  --status N            reply HTTP status N
  --code N --text T     reply a non-zero code with text T to good requests
  --no-task-id          reply "data" without "task_id"
  --delay-ms N          sleep N ms before replying
  --jitter-ms N         ... plus 0..N ms more, drawn per request from --seed
  --fail-first N        the first N requests get HTTP 500
  --fail-rate P         fail a fraction P of requests with HTTP 500 ...
  --seed S              ... chosen reproducibly from seed S (0)
  --reply-body TEXT     reply TEXT verbatim instead of the JSON reply
  --reply-size N        make the reply body N bytes: padded with spaces
                        (the JSON reply stays valid) or cut short
  --trickle-ms N        send the reply body one byte every N ms
  --faults-first N      the faults above, but for --fail-first, apply to the
                        first N requests only; later ones get normal replies
  --outage-ms N         an outage: HTTP 503 to every request for N ms from
                        the first one on ...
  --outage-after K      ... or from request K+1 on (requests 1..K answered)
  --faults-on-heartbeat apply the faults to heartbeats too
  --refuse TEXT         refuse for good every notification whose records hold
                        TEXT (in their compact JSON): code 6 ...
  --refuse-status N     ... or HTTP status N
  --retry-after V       with --status other than 200: a Retry-After header V
  -h, --help            this text
On SIGTERM/SIGINT, replies still delayed or trickling are cut off: the
connection closes before the body is complete.
Endpoints: POST /notification/<host>/<index>/async?hostname=&sign=&rand=&time=,
POST /heart-beat/<host>?hostname=&sign=&rand=&time=, GET /stats.
Rejections are HTTP 200 with a non-zero "code": 1 bad or missing query field,
2 bad address (hostname or index), 3 stale time, 4 bad Content-Type,
5 sign mismatch, 6 bad body.
)";

// Ends the process with status 2, after the reason and the full usage text on standard error.
// Being noreturn, it lets callers such as the next lambda in ParseArgs call it without a return
// value to follow.
[[noreturn]] void UsageError(const std::string& why) {
  std::cerr << "sitestub: " << why << "\n" << kUsage;
  std::exit(2);
}

// Parses the whole of `text` as a T within lo..hi, both ends included, or ends in UsageError.
// from_chars skips no blanks and takes no plus sign, and for unsigned types no minus sign either.
// So "", " 5", "+5" and "5x" are refused: the last parses as 5 but leaves `end` before the "x". A
// number too large for T comes back as an error code, not as a wrapped value.
template <class T>
T Number(std::string_view opt, std::string_view text, T lo, T hi) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
    UsageError(std::string(opt) + ": bad value \"" + std::string(text) + "\"");
  }
  return v;
}

// Turns the command line into Options, taking both "--name value" and "--name=value". A repeated
// option overwrites the earlier value. Checks that involve two options wait until the loop has
// ended, so the order of options on the command line does not matter.
Options ParseArgs(int argc, char** argv) {
  Options o;
  bool have_text = false;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    std::string_view value;
    bool inline_value = false;
    // Splits at the first "=", so the value may hold more of them: "--text=a=b" gives the option
    // --text and the value "a=b". An argument that next() takes as a value is not looked at here,
    // since the loop index has already moved past it.
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inline_value = true;
    }
    auto flag = [&] {
      if (inline_value) UsageError(std::string(a) + " takes no value");
    };
    // Yields the option's value and, when it is a separate argument, moves `i` on so that the loop
    // skips it. The next argument is taken whatever it looks like: "--text --code" makes "--code"
    // the text. An inline value may be empty, as in "--text=". Call it once per option, or a
    // second argument is used up.
    auto next = [&]() -> std::string_view {
      if (inline_value) return value;
      if (i + 1 >= args.size()) UsageError(std::string(a) + " needs a value");
      return args[++i];
    };
    if (a == "--port") {
      o.port = Number<int>(a, next(), 0, 65535);
    } else if (a == "--port-file") {
      o.port_file = next();
    } else if (a == "--record") {
      o.record_path = next();
    } else if (a == "--stats-file") {
      o.stats_file = next();
    } else if (a == "--max-skew") {
      o.max_skew_s = Number<int64_t>(a, next(), 0, int64_t{1} << 40);
    } else if (a == "--threads") {
      o.threads = Number<int>(a, next(), 1, 1024);
    } else if (a == "--retry-after") {
      o.retry_after = next();
    } else if (a == "--status") {
      o.status = Number<int>(a, next(), 100, 599);
    } else if (a == "--code") {
      o.code = Number<int64_t>(a, next(), INT64_MIN, INT64_MAX);
    } else if (a == "--text") {
      o.text = next();
      have_text = true;
    } else if (a == "--no-task-id") {
      flag();
      o.no_task_id = true;
    } else if (a == "--delay-ms") {
      o.delay_ms = Number<int64_t>(a, next(), 0, 600000);
    } else if (a == "--jitter-ms") {
      o.jitter_ms = Number<int64_t>(a, next(), 0, 600000);
    } else if (a == "--fail-first") {
      o.fail_first = Number<uint64_t>(a, next(), 0, UINT64_MAX);
    } else if (a == "--fail-rate") {
      // strtod needs a terminated string, which a string_view does not promise, hence the copy.
      std::string text(next());
      char* end = nullptr;
      o.fail_rate = std::strtod(text.c_str(), &end);
      // The empty text needs its own test because strtod then stops at the terminator, just as it
      // does after a good number. The range test is written negated so that "nan" fails it too: a
      // comparison with NaN is false.
      if (text.empty() || *end != '\0' || !(o.fail_rate >= 0 && o.fail_rate <= 1)) {
        UsageError("--fail-rate: want a fraction from 0 to 1, got \"" + text + "\"");
      }
    } else if (a == "--seed") {
      o.seed = Number<uint64_t>(a, next(), 0, UINT64_MAX);
    } else if (a == "--reply-body") {
      o.reply_body = std::string(next());
    } else if (a == "--reply-size") {
      o.reply_size = Number<uint64_t>(a, next(), 0, kMaxBody);
    } else if (a == "--trickle-ms") {
      o.trickle_ms = Number<int64_t>(a, next(), 0, 600000);
    } else if (a == "--faults-first") {
      o.faults_first = Number<uint64_t>(a, next(), 0, UINT64_MAX);
    } else if (a == "--outage-ms") {
      // The lowest value is 1 because 0 in Options means that there is no outage.
      o.outage_ms = Number<int64_t>(a, next(), 1, 600000);
    } else if (a == "--outage-after") {
      o.outage_after = Number<uint64_t>(a, next(), 0, UINT64_MAX);
    } else if (a == "--refuse") {
      o.refuse = std::string(next());
      // An empty text is how Options says that nothing is refused, so it cannot serve as a
      // pattern.
      if (o.refuse.empty()) UsageError("--refuse: want a text to match");
    } else if (a == "--refuse-status") {
      o.refuse_status = Number<int>(a, next(), 100, 599);
    } else if (a == "--faults-on-heartbeat") {
      flag();
      o.faults_on_heartbeat = true;
    } else {
      UsageError("unknown option \"" + std::string(a) + "\"");
    }
  }
  if (have_text && !o.code) UsageError("--text needs --code");
  if (o.outage_after > 0 && o.outage_ms == 0) UsageError("--outage-after needs --outage-ms");
  // The option is an optional, so a given 0 differs from none given. Code 0 is what a good reply
  // carries and would not be a fault.
  if (o.code && *o.code == 0) UsageError("--code: a fault code must not be 0");
  if (o.refuse_status != 0 && o.refuse.empty()) UsageError("--refuse-status needs --refuse");
  return o;
}

// Writes `text` to `path` through a temporary file and a rename, so a reader
// never sees it half-written.
bool WriteAtomically(const std::string& path, const std::string& text) {
  // The temporary file sits in the directory of the target, because rename replaces a file in one
  // step only within one file system. The process id keeps two stubs that write the same path from
  // sharing a temporary file.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    // Buffered output can fail as late as the flush, so the stream is tested after it. The block
    // around the stream closes the file before the rename.
    out.flush();
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Hands one matched request to the service and sends its reply.
void Serve(Service& service, Endpoint endpoint, const httplib::Request& hr, httplib::Response& res) {
  Request req;
  req.endpoint = endpoint;
  // Request holds views, and str() and get_header_value return temporaries. The named strings here
  // and below keep those bytes alive until Handle has returned.
  std::string path_hostname = hr.matches[1].str();
  std::string index;
  // The heartbeat pattern has a single capture group, so the index stays empty for that endpoint.
  if (endpoint == Endpoint::kNotification) index = hr.matches[2].str();
  req.path_hostname = path_hostname;
  req.index = index;
  // Tells a missing field (nullopt) from one sent empty (""). Check rejects both, but the record
  // shows null for the first and "" for the second.
  auto param = [&](const char* name) -> std::optional<std::string_view> {
    auto it = hr.params.find(name);
    if (it == hr.params.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  req.hostname = param("hostname");
  req.sign = param("sign");
  req.rand = param("rand");
  req.time = param("time");
  std::string content_type = hr.get_header_value("Content-Type");
  std::string user_agent = hr.get_header_value("User-Agent");
  req.content_type = content_type;
  req.user_agent = user_agent;
  req.body = hr.body;
  Reply reply = service.Handle(req);
  res.status = reply.status;
  if (!reply.retry_after.empty()) res.set_header("Retry-After", reply.retry_after);
  // An empty body has nothing to cut or trickle.
  if (reply.body.empty()) {
    res.set_content("", reply.content_type.c_str());
  } else if (reply.cut) {
    // The header announces the whole body; returning false closes the
    // connection before any of it.
    res.set_content_provider(reply.body.size(), reply.content_type,
                             [](size_t, size_t, httplib::DataSink&) { return false; });
  } else if (reply.trickle_ms > 0) {
    // httplib calls the provider after this function has returned, so the lambda must own the
    // body. Sharing it also makes copies of the lambda cheap.
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    const std::chrono::milliseconds pause(reply.trickle_ms);
    // A write to a client that went away fails within a byte or two and
    // ends the reply; a stop ends the pause.
    res.set_content_provider(body->size(), reply.content_type,
                             [&service, body, pause](size_t offset, size_t, httplib::DataSink& sink) {
                               // Sends one byte per call, and httplib calls again with the next
                               // offset until the announced size is reached. The pause comes
                               // before the byte, the first one included: 10 bytes at 100 ms take
                               // about one second. Returning false aborts the reply.
                               return service.Pause(pause) && sink.write(body->data() + offset, 1);
                             });
  } else {
    res.set_content(std::move(reply.body), reply.content_type.c_str());
  }
}

// Runs the stub from start to stop and gives the exit status: 2 for a bad command line or a
// missing token, 1 when the record file, the port, the port file or the stats file fails, 0 after
// a requested stop.
int Run(int argc, char** argv) {
  // Signals are taken by sigwait on the main thread; block them before any
  // worker thread exists so that they inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection that the client has closed raises SIGPIPE, which by default ends the
  // process. Ignored, it becomes an ordinary write error on that one connection.
  signal(SIGPIPE, SIG_IGN);

  Options options = ParseArgs(argc, argv);
  const char* token = std::getenv("SITESTUB_TOKEN");
  if (token == nullptr) {
    std::cerr << "sitestub: SITESTUB_TOKEN is not set\n";
    return 2;
  }
  auto service = Service::Create(options, token);
  if (!service) {
    std::cerr << "sitestub: " << service.error().message() << "\n";
    return 1;
  }
  // The handlers below keep this reference. The service is declared before the server and the
  // listener thread, so it is destroyed after both.
  Service& svc = **service;

  httplib::Server svr;
  const int threads = options.threads;
  // httplib calls this when its accept loop starts, and owns the pool it gets. The workers are
  // therefore created after the signals were blocked above.
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // httplib answers a larger payload with 413 itself. Such a request does not reach the service,
  // so it is neither counted nor recorded.
  svr.set_payload_max_length(kMaxBody);
  // Clients keep connections alive for long runs; don't make them reconnect.
  svr.set_keep_alive_max_count(100000);
  svr.set_keep_alive_timeout(5);
  // Replies go out as a header write and a body write: without TCP_NODELAY
  // Nagle holds the body until the client's delayed ACK (about 40 ms).
  svr.set_tcp_nodelay(true);
  // Serve relies on the order of the groups: host first, index second. The index matches any text
  // without a slash, so that an unknown one gets rejection code 2 from Check instead of a 404.
  svr.Post(R"(/notification/([^/]+)/([^/]+)/async)", [&](const httplib::Request& req, httplib::Response& res) {
    Serve(svc, Endpoint::kNotification, req, res);
  });
  svr.Post(R"(/heart-beat/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    Serve(svc, Endpoint::kHeartBeat, req, res);
  });
  // Goes around Handle, so asking for the stats does not change them.
  svr.Get("/stats", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(svc.Stats().dump(), "application/json");
  });

  // Binding happens here rather than on the listener thread, so that the chosen port is known and
  // a failure can be reported before the thread exists.
  int port = options.port;
  if (port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
  } else if (!svr.bind_to_port("127.0.0.1", port)) {
    // Brings this failure into the form bind_to_any_port uses, so that one test below covers both
    // ways of binding.
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "sitestub: cannot listen on 127.0.0.1:" << options.port << "\n";
    return 1;
  }

  // Both flags are shared between the listener thread and this one. They are declared before the
  // thread because it refers to them until it is joined.
  std::atomic<bool> listen_done{false};
  std::atomic<bool> listen_failed{false};
  std::jthread listener([&] {
    if (!svr.listen_after_bind()) {
      listen_failed = true;
      // The signal goes to the process, where it is blocked, so it stays pending when this thread
      // has not reached sigwait yet. The wake-up cannot be lost.
      kill(getpid(), SIGTERM);  // wakes the sigwait below
    }
    listen_done = true;
  });
  // Announce readiness only once the accept loop runs, so that a stop
  // request after the announcement always reaches a running server.
  for (int i = 0; i < 10000 && !svr.is_running() && !listen_done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A failure here goes on to the normal stop instead of returning at once. The jthread's
  // destructor joins, and the listener ends only when the server is stopped, so an early return
  // would hang.
  if (!options.port_file.empty() && !WriteAtomically(options.port_file, std::to_string(port) + "\n")) {
    std::cerr << "sitestub: cannot write port file " << options.port_file << "\n";
    listen_failed = true;
  } else {
    int sig = 0;
    sigwait(&stop_signals, &sig);
  }
  // Workers still in an injected delay or trickle would hold up the
  // listener's join below until they finish.
  svc.Stop();
  // stop() does nothing until the accept loop has started; repeat until it ends.
  while (!listen_done) {
    svr.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // listen_after_bind returns after its worker pool has shut down. Past this join no request is
  // being handled, so the stats written below are final.
  listener.join();
  if (listen_failed) return 1;

  if (!options.stats_file.empty() && !WriteAtomically(options.stats_file, svc.Stats().dump() + "\n")) {
    std::cerr << "sitestub: cannot write stats file " << options.stats_file << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace sitestub

int main(int argc, char** argv) { return sitestub::Run(argc, argv); }
