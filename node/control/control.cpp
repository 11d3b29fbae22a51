#include "node/control/control.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/util/pause.h"

namespace control {

namespace {

// Replies wait this long for the command that asked; it is long gone after.
constexpr std::chrono::seconds kReplyKept{600};
constexpr std::chrono::milliseconds kPollPeriod{1000};
constexpr std::chrono::milliseconds kReplyCheck{20};
// How often the wait for a new request looks at the stop.
constexpr int kStopCheckMs = 100;

// Tells when a request file lands in the requests folder, so that a command
// is answered at once rather than at the next look; closed on destruction.
// Without it (no inotify) the looks once a second still find every request.
class Arrivals {
 public:
  explicit Arrivals(const std::string& folder) {
    (void)::mkdir(folder.c_str(), 0700);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Arrivals() {
    if (fd_ >= 0) ::close(fd_);
  }
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  // Waits until a file arrived, `limit` passed or `stop` was requested.
  void Wait(std::chrono::milliseconds limit, const std::stop_token& stop) {
    const auto end = std::chrono::steady_clock::now() + limit;
    if (fd_ < 0) {
      (void)util::PauseUntil(end, stop);
      return;
    }
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, kStopCheckMs);
      if (n > 0) {
        // The events say only that something came: drain them.
        char buf[4096];
        while (::read(fd_, buf, sizeof buf) > 0) {
        }
        return;
      }
      if (n < 0 && errno != EINTR) (void)util::PauseFor(std::chrono::milliseconds(kStopCheckMs), stop);
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

void Server::PollOnce() {
  auto pending = state::PendingRequests(dir_);
  if (!pending) {
    log_.Error(pending.error().Context("read control requests").message());
    return;
  }
  for (const state::PendingRequest& p : *pending) {
    state::ControlReply reply;
    if (!p.problem.empty()) {
      reply = {false, p.problem};
    } else if (auto h = handlers_.find(p.request.kind); h == handlers_.end()) {
      reply = {false, "unknown request \"" + p.request.kind + "\" (this replicate answers: " + [&] {
                 std::string kinds;
                 for (const auto& [k, v] : handlers_) kinds.append(kinds.empty() ? "" : ", ").append(k);
                 return kinds;
               }() + ")"};
    } else {
      reply = h->second(p.request.body);
    }
    if (!reply.ok) {
      log_.Warning("control request refused: " + reply.text,
                   {{"request", p.request.id}, {"kind", p.request.kind}});
    }
    if (auto st = state::Answer(dir_, p.request.id, reply); !st) {
      // The request stays and is answered again next time.
      log_.Error(st.error().Context("answer control request").message(), {{"request", p.request.id}});
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - last_cleanup_ > std::chrono::minutes(1)) {
    last_cleanup_ = now;
    state::DropOldReplies(dir_, kReplyKept);
  }
}

void Server::Start(std::stop_token stop) {
  thread_ = std::jthread([this, outer = std::move(stop)](std::stop_token own) {
    std::stop_source both;
    std::stop_callback a(outer, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    Arrivals arrivals(dir_ + "/" + state::kRequestsDir);
    while (!both.stop_requested()) {
      PollOnce();
      arrivals.Wait(kPollPeriod, both.get_token());
    }
  });
}

void Server::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

util::Result<Outcome> Ask(const std::string& dir, std::string_view kind, std::string_view body,
                          std::chrono::milliseconds wait) {
  auto id = state::PostRequest(dir, kind, body);
  if (!id) return util::Fail(id.error());
  Outcome out;
  out.id = *id;
  auto holder = state::LockHolder(dir);
  if (!holder) return util::Fail(holder.error());
  if (!*holder) {
    out.way = Outcome::Way::kKept;
    return out;
  }
  out.holder = **holder;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto reply = state::ReadReply(dir, *id);
    if (!reply) return util::Fail(reply.error());
    if (*reply) {
      out.way = Outcome::Way::kAnswered;
      out.reply = std::move(**reply);
      return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kReplyCheck);
  }
  // Taken after all, answered by a service that was stopping, or waiting
  // still: a reply that came meanwhile wins.
  out.way = Outcome::Way::kNotTaken;
  return out;
}

}  // namespace control
