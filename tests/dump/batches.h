// dump's batches as the stub saw them (every attempt of each), and what
// dump's log says of a batch that failed for good: its entry's fields and
// the ids they name.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dump_test {

// The number of document id `id` as the stub recorded it: a member's id, or
// the tid of "thread-<tid>".
inline uint64_t IdNumber(const nlohmann::json& id) {
  if (id.is_number_unsigned()) return id.get<uint64_t>();
  const std::string text = id.get<std::string>();
  EXPECT_TRUE(text.starts_with("thread-")) << text;
  return std::stoull(text.substr(7));
}

// One batch as the stub saw it: its document ids and every attempt's status
// and arrival time.
struct Batch {
  std::string index;
  std::vector<uint64_t> ids;  // in the batch's order
  std::vector<int> statuses;  // in arrival order
  std::vector<int64_t> received_us;
  bool delivered() const { return !statuses.empty() && statuses.back() == 200; }
};

// Groups the stub's notifications into batches by their document ids: the
// attempts of a batch carry the same records.
inline std::vector<Batch> Batches(const std::vector<nlohmann::json>& records) {
  std::map<std::string, Batch> by_key;
  std::vector<std::string> order;
  for (const nlohmann::json& r : records) {
    if (r["endpoint"] != "notification") continue;
    Batch b;
    b.index = r["index"];
    for (const nlohmann::json& rec : r["records"]) b.ids.push_back(IdNumber(rec["id"]));
    std::string key = b.index;
    for (uint64_t id : b.ids) key += " " + std::to_string(id);
    auto [it, fresh] = by_key.try_emplace(key, std::move(b));
    if (fresh) order.push_back(key);
    it->second.statuses.push_back(r["status"].get<int>());
    it->second.received_us.push_back(r["received_at_us"].get<int64_t>());
  }
  std::vector<Batch> out;
  for (const std::string& k : order) out.push_back(by_key[k]);
  return out;
}

// Checks that `b`'s attempts came at least 1 s and then 5 s apart (the
// pauses between a failed attempt and the next).
inline void ExpectSpacedAttempts(const Batch& b) {
  constexpr int64_t kPausesUs[] = {1'000'000, 5'000'000};
  for (size_t i = 1; i < b.received_us.size() && i <= 2; ++i) {
    EXPECT_GE(b.received_us[i] - b.received_us[i - 1], kPausesUs[i - 1]) << "attempt " << i + 1;
  }
}

// The value of field `key` in log line `line` (bare or double-quoted; the
// values read here hold no escapes), or nullopt.
inline std::optional<std::string> Field(std::string_view line, std::string_view key) {
  const std::string at = " " + std::string(key) + "=";
  const size_t pos = line.find(at);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(pos + at.size());
  if (rest.starts_with('"')) {
    const size_t end = rest.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(1, end - 1));
  }
  return std::string(rest.substr(0, rest.find(' ')));
}

// The ids of an entry's "ids": a list ("12,13,15-40") gives every id; a span
// ("12..40") gives its two ends and sets `span`. Fails the test on bad text.
inline std::vector<uint64_t> ParseIds(std::string_view text, bool& span) {
  std::vector<uint64_t> ids;
  span = false;
  auto number = [&](std::string_view t) {
    uint64_t n = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == t.data() + t.size()) << "not an id: \"" << t << "\" in " << text;
    return n;
  };
  if (const size_t dots = text.find(".."); dots != std::string_view::npos) {
    span = true;
    return {number(text.substr(0, dots)), number(text.substr(dots + 2))};
  }
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      ids.push_back(number(item));
      continue;
    }
    const uint64_t first = number(item.substr(0, dash)), last = number(item.substr(dash + 1));
    EXPECT_LT(first + 1, last) << "a run shorter than three ids: " << item;
    for (uint64_t id = first; id <= last; ++id) ids.push_back(id);
  }
  return ids;
}

// The ids of `index`'s rows from `first` to `last` as the forum holds them,
// for an entry that names its batch by span.
using RowsBetween = std::function<std::vector<uint64_t>(const std::string& index, uint64_t first, uint64_t last)>;

// Checks that the log's entries of failed batches ("task_id=nil") are one
// for each batch the stub never accepted and name it: its index, its record
// count, and its ids exactly (a list), or its smallest and largest id with
// every row between them in the batch (a span, checked with `rows_between`;
// none expected without it). Each entry's line stays bounded.
inline void ExpectFailedBatchesLogged(const std::vector<std::string>& log, const std::vector<Batch>& batches,
                                      const RowsBetween& rows_between = nullptr) {
  std::vector<int> named(batches.size(), 0);
  for (const std::string& line : log) {
    if (line.find("level=error") == std::string::npos || line.find("task_id=nil") == std::string::npos) continue;
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), 1024u);
    const auto index = Field(line, "index");
    const auto count = Field(line, "count");
    const auto ids_text = Field(line, "ids");
    if (!index || !count || !ids_text) {
      ADD_FAILURE() << "index, count or ids missing";
      continue;
    }
    bool span = false;
    const std::vector<uint64_t> ids = ParseIds(*ids_text, span);
    size_t match = batches.size();
    for (size_t i = 0; i < batches.size(); ++i) {
      const Batch& b = batches[i];
      if (b.index != *index || b.ids.empty()) continue;
      std::vector<uint64_t> sorted = b.ids;
      std::sort(sorted.begin(), sorted.end());
      if (span ? (sorted.front() == ids.front() && sorted.back() == ids.back()) : sorted == ids) match = i;
    }
    if (match == batches.size()) {
      ADD_FAILURE() << "no batch of the stub has these ids";
      continue;
    }
    const Batch& b = batches[match];
    ++named[match];
    EXPECT_FALSE(b.delivered());
    EXPECT_EQ(*count, std::to_string(b.ids.size()));
    if (span) {
      ASSERT_TRUE(rows_between) << "a span where a list was expected";
      std::vector<uint64_t> sorted = b.ids;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(rows_between(b.index, ids.front(), ids.back()), sorted) << "the rows of the span are the batch";
    }
  }
  for (size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(named[i], batches[i].delivered() ? 0 : 1) << batches[i].index << " batch from " << batches[i].ids.front();
  }
}

}  // namespace dump_test
