// Both ends of the state directory's control channel (lib/state/control.h):
// the running replicate answers the requests waiting there, a command posts
// one and prints the answer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "lib/state/control.h"
#include "lib/util/error.h"
#include "lib/util/logger.h"

namespace control {

// The service's end: takes the requests waiting in the state directory, in
// the order they were made, as they arrive (inotify) and at least once a
// second, and answers each with the handler of its kind. Handlers are registered before Start and run on the server's
// thread (or the caller's, for PollOnce), one request at a time.
class Server {
 public:
  // What a handler does with a request's body (JSON object text).
  using Handler = std::function<state::ControlReply(const std::string& body)>;

  // `dir` is the state directory, held (locked) by this process; `log`
  // must outlive the server.
  Server(std::string dir, util::Logger& log) : dir_(std::move(dir)), log_(log) {}
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Answers requests of `kind` with `handler`. Call before Start.
  void Handle(std::string kind, Handler handler) { handlers_[std::move(kind)] = std::move(handler); }

  // Answers every request waiting now. A request of a kind without a
  // handler, or one that cannot be read, is answered with a refusal saying
  // so (and logged at level warning); it is never left behind.
  void PollOnce();

  // Runs PollOnce on a thread of its own as requests arrive, and once a
  // second, until Stop or `stop`.
  void Start(std::stop_token stop);
  // Stops and joins the thread (a request being handled is finished first).
  void Stop();

 private:
  const std::string dir_;
  util::Logger& log_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::chrono::steady_clock::time_point last_cleanup_{};
  std::jthread thread_;
};

// How a command's request fared.
struct Outcome {
  enum class Way {
    kAnswered,   // the running replicate answered: `reply`
    kKept,       // no replicate holds the directory: kept for its next start
    kNotTaken,   // a replicate (`holder`) holds it but did not answer in time; kept
  } way = Way::kKept;
  state::ControlReply reply;
  int holder = 0;  // the process that holds the directory (kNotTaken)
  std::string id;  // the request's id
};

// The command's end: posts a request of `kind` with `body` into state
// directory `dir` and, when a replicate holds the directory, waits up to
// `wait` for its answer (looking every 20 ms). Fails when the request could
// not be written.
util::Result<Outcome> Ask(const std::string& dir, std::string_view kind, std::string_view body,
                          std::chrono::milliseconds wait);

}  // namespace control
