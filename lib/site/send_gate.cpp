#include "lib/site/send_gate.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>

#include "lib/util/ascii.h"

namespace site {

TokenBucket::TokenBucket(double per_second, Clock::time_point now)
    : rate_(per_second), capacity_(std::max(per_second, 2.0)), tokens_(capacity_), last_(now) {}

void TokenBucket::Refill(Clock::time_point now) {
  if (now <= last_) return;
  tokens_ = std::min(capacity_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
  last_ = now;
}

std::optional<TokenBucket::Clock::duration> TokenBucket::Take(Priority p, bool live_waiting, Clock::time_point now) {
  Refill(now);
  // Background work leaves the last token to live records, and waits while
  // any of them waits.
  const double need = p == Priority::kBackground ? 2.0 : 1.0;
  if (p == Priority::kBackground && live_waiting) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_));
  }
  if (tokens_ >= need) {
    tokens_ -= 1;
    return std::nullopt;
  }
  const double seconds = (need - tokens_) / rate_;
  // At least a microsecond: a wait of nothing would spin.
  return std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                                   std::chrono::microseconds(1));
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now,
                                                    std::chrono::seconds cap) {
  value = util::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc::result_out_of_range) return cap;
    if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    return std::chrono::seconds(std::min<uint64_t>(n, static_cast<uint64_t>(cap.count())));
  }
  // The HTTP date (IMF-fixdate), always in GMT.
  std::tm tm{};
  const std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const std::time_t at = timegm(&tm);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  const auto wait = std::chrono::system_clock::from_time_t(at) - now;
  if (wait <= std::chrono::seconds(0)) return std::chrono::seconds(0);
  return std::min(cap, std::chrono::ceil<std::chrono::seconds>(wait));
}

SendGate::SendGate(double per_second) {
  if (per_second > 0) {
    util::MutexLock lock(&mu_);
    bucket_.emplace(per_second, std::chrono::steady_clock::now());
  }
}

bool SendGate::Acquire(Priority p, const std::stop_token& stop) {
  util::MutexLock lock(&mu_);
  bool counted = false;  // this live sender is counted as waiting
  bool ok = true;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now < paused_until_) {
      if (!changed_.WaitFor(mu_, stop, paused_until_ - now)) {
        ok = false;
        break;
      }
      continue;
    }
    if (!bucket_) break;
    const auto wait = bucket_->Take(p, p == Priority::kBackground && live_waiting_ > 0, now);
    if (!wait) break;
    if (p == Priority::kLive && !counted) {
      counted = true;
      ++live_waiting_;
    }
    if (!changed_.WaitFor(mu_, stop, *wait)) {
      ok = false;
      break;
    }
  }
  if (counted) --live_waiting_;
  return ok;
}

void SendGate::PauseFor(std::chrono::steady_clock::duration d) {
  util::MutexLock lock(&mu_);
  paused_until_ = std::max(paused_until_, std::chrono::steady_clock::now() + d);
  changed_.SignalAll();
}

}  // namespace site
