// One way to try again: a policy of attempts and pauses, and the loop that
// follows it, for every caller that retries (site sends, enrichment reads,
// the bulk importer's batches).
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <stop_token>
#include <type_traits>

#include "lib/util/error.h"
#include "lib/util/pause.h"

namespace util {

// How often to try and how long to wait in between: pauses[i] comes after
// attempt i+1 fails, so there are pauses.size() + 1 attempts. A zero pause
// tries again at once. The pauses must outlive the policy (constants do).
struct AttemptPolicy {
  std::span<const std::chrono::milliseconds> pauses;

  size_t attempts() const { return pauses.size() + 1; }
};

namespace attempts_detail {
using std::chrono::milliseconds;
inline constexpr milliseconds kBackToBack[] = {milliseconds(0), milliseconds(0)};
inline constexpr milliseconds kSpaced[] = {milliseconds(200), milliseconds(1000)};
inline constexpr milliseconds kPatient[] = {milliseconds(1000), milliseconds(5000)};
}  // namespace attempts_detail

// One attempt, nothing more.
inline constexpr AttemptPolicy kOnce{};
// Three attempts in a row.
inline constexpr AttemptPolicy kBackToBack{attempts_detail::kBackToBack};
// Three attempts, 0.2 s and then 1 s apart: a peer restarting for a second
// is ridden out.
inline constexpr AttemptPolicy kSpaced{attempts_detail::kSpaced};
// Three attempts, 1 s and then 5 s apart: a site outage of a few seconds is
// ridden out, for work whose failure costs an operator a manual re-send (the
// bulk importer's batches).
inline constexpr AttemptPolicy kPatient{attempts_detail::kPatient};

// Calls `attempt()` (returning a util::Result) until it succeeds or
// `policy`'s attempts are spent, pausing in between as the policy says.
// `failed(error, n)` hears each failure, n = 0 for the first attempt's. A
// failure of kind kCancelled is returned at once, neither retried nor told
// to `failed`; a stop during a pause ends the loop with kCancelled. Returns
// the first success or the last failure.
template <class Attempt, class OnFailure>
auto Retry(const AttemptPolicy& policy, const std::stop_token& stop, Attempt&& attempt, OnFailure&& failed)
    -> std::invoke_result_t<Attempt&> {
  for (size_t n = 0;; ++n) {
    auto result = attempt();
    if (result || result.error().Is(ErrorKind::kCancelled)) return result;
    failed(result.error(), n);
    if (n + 1 >= policy.attempts()) return result;
    const auto pause = policy.pauses[n];
    if (pause.count() > 0 && !PauseFor(pause, stop)) return Fail(ErrorKind::kCancelled, "stopped");
  }
}

// Retry without a failure listener.
template <class Attempt>
auto Retry(const AttemptPolicy& policy, const std::stop_token& stop, Attempt&& attempt)
    -> std::invoke_result_t<Attempt&> {
  return Retry(policy, stop, std::forward<Attempt>(attempt), [](const Error&, size_t) {});
}

}  // namespace util
