#include "lib/forumkit/fields.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <type_traits>

namespace forumkit {
namespace {

// The integer in `v` when its signedness is `Signed`, widened to 64 bits.
template <bool Signed, class Wide>
std::optional<Wide> IntegerOfSign(const util::Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<Wide> {
        using T = std::decay_t<decltype(x)>;
        // Matching the signedness keeps a large uint64 from turning negative; widening within one
        // sign keeps the value.
        if constexpr (std::is_integral_v<T> && std::is_signed_v<T> == Signed) {
          return static_cast<Wide>(x);
        } else {
          return std::nullopt;
        }
      },
      v);
}

}  // namespace

int64_t ConvertIntField(const util::Value& v) {
  if (auto n = IntegerOfSign<true, int64_t>(v)) return *n;
  // One write per line keeps concurrent lines whole.
  std::fputs("convert int get default value\n", stdout);
  std::fflush(stdout);
  return 0;
}

uint64_t ConvertUnsignedIntField(const util::Value& v) {
  return IntegerOfSign<false, uint64_t>(v).value_or(0);
}

SlicePosition Uint64SliceContains(std::span<const uint64_t> list, uint64_t value) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == value) return {static_cast<std::ptrdiff_t>(i), true};
  }
  return {-1, false};
}

std::string DateText(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday);
  return std::string(buf, static_cast<size_t>(n));
}

std::string ThreadDocumentId(uint64_t tid) {
  char buf[32] = "thread-";
  // Digits start after the seven characters of the prefix; a tid has at most 20, so 27 of the 32
  // bytes suffice.
  auto r = std::to_chars(buf + 7, buf + sizeof buf, tid);
  return std::string(buf, r.ptr);
}

std::optional<uint64_t> DocumentNumber(const util::Value& id) {
  if (util::IsInteger(id)) {
    if (const auto* u = std::get_if<uint64_t>(&id)) return *u;
    const int64_t v = util::IntegerAsInt64(id);
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  const auto* text = std::get_if<std::string>(&id);
  constexpr std::string_view kThread = "thread-";
  if (text == nullptr || !text->starts_with(kThread) || text->size() == kThread.size()) return std::nullopt;
  uint64_t tid = 0;
  const char* first = text->data() + kThread.size();
  const char* last = text->data() + text->size();
  // from_chars takes no sign, and every character must be a digit.
  auto r = std::from_chars(first, last, tid);
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return tid;
}

}  // namespace forumkit
