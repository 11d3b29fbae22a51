/*
 * Judges a delivery run by matching each received change to the commit with the same key, action
 * and value, then working on commit indexes. One pass over the arrivals finds unexpected,
 * duplicate and reordered changes and the worst delay; a pass over the commits then finds those
 * with no copy. If a table is given, a last pass compares its rows with the last change accepted
 * for each committed key. Received changes can be extracted from the stub's JSON records, whose
 * order is kept because the comparison depends on it.
 */
#include "tests/faults/checker.h"

#include <cstdio>
#include <tuple>
#include <unordered_map>

namespace faults {
namespace {

// Caps the sample texts only; the counters go on counting past it.
constexpr size_t kMaxSamples = 10;

std::string Describe(const Change& c) {
  return std::to_string(c.key) + " " + c.action + (c.value.empty() ? "" : " " + c.value);
}

struct ChangeId {
  uint64_t key;
  std::string action;
  std::string value;
  bool operator<(const ChangeId& o) const {
    return std::tie(key, action, value) < std::tie(o.key, o.action, o.value);
  }
};

}  // namespace

std::string CheckResult::Summary() const {
  char delay[32];
  std::snprintf(delay, sizeof delay, "%.2f s", static_cast<double>(max_delay_us) / 1e6);
  return std::to_string(lost) + " lost, " + std::to_string(duplicated) + " dup, " + std::to_string(reordered) +
         " reordered, " + std::to_string(unexpected) + " unexpected, " + std::to_string(state_mismatch) +
         " state; " + std::to_string(committed) + " committed, " + std::to_string(received) +
         " received; max delay " + delay;
}

CheckResult Compare(const std::vector<Change>& committed, const std::vector<Change>& received,
                    const std::optional<TableState>& table) {
  CheckResult r;
  r.committed = committed.size();
  r.received = received.size();
  // Takes the text by value so that it can be moved into the samples; once the cap is reached it
  // is dropped.
  auto note = [&r](std::string text) {
    if (r.samples.size() < kMaxSamples) r.samples.push_back(std::move(text));
  };

  // Commit order of each change, and how often it arrived.
  std::map<ChangeId, size_t> order;
  for (size_t i = 0; i < committed.size(); ++i) {
    const Change& c = committed[i];
    // emplace keeps the first index of a repeated triple, so a second identical commit would never
    // get a copy of its own and would count as lost. This is why committed changes must be unique.
    order.emplace(ChangeId{c.key, c.action, c.value}, i);
  }
  std::vector<size_t> copies(committed.size(), 0);
  std::unordered_map<uint64_t, size_t> latest;  // key -> highest commit index received so far
  std::unordered_map<uint64_t, const Change*> last_received;
  for (const Change& got : received) {
    auto it = order.find(ChangeId{got.key, got.action, got.value});
    if (it == order.end()) {
      ++r.unexpected;
      note("unexpected: " + Describe(got));
      continue;
    }
    const size_t idx = it->second;
    // Copies after the first stop here, before the order check, so a resent old change counts as a
    // duplicate and not also as reordered. It does not touch the delay or the last received change
    // either.
    if (copies[idx]++ > 0) {
      ++r.duplicated;
      note("duplicate: " + Describe(got));
      continue;
    }
    auto [pos, fresh] = latest.try_emplace(got.key, idx);
    if (!fresh) {
      // The stored index stays the highest seen for the key. If commits 0, 2 and 3 of a key arrive
      // as 2, 0, 3, then 0 < 2 counts one reordering and 3 moves the mark on.
      if (idx < pos->second) {
        ++r.reordered;
        note("reordered: " + Describe(got) + " after " + Describe(committed[pos->second]));
      } else {
        pos->second = idx;
      }
    }
    // Set for reordered changes too: a receiver that applies changes as they arrive ends up with
    // the last arrival, and that is what the table is compared with.
    last_received[got.key] = &got;
    r.max_delay_us = std::max(r.max_delay_us, got.at_us - committed[idx].at_us);
  }
  for (size_t i = 0; i < committed.size(); ++i) {
    if (copies[i] == 0) {
      ++r.lost;
      note("lost: " + Describe(committed[i]) + " committed at " + std::to_string(committed[i].at_us) + " us");
    }
  }
  if (table) {
    std::map<uint64_t, bool> keys;
    // Keys come from the commits, so table rows with other keys are ignored.
    for (const Change& c : committed) keys[c.key] = true;
    for (const auto& [key, unused] : keys) {
      auto row = table->find(key);
      const bool present = row != table->end() && row->second.has_value();
      auto got = last_received.find(key);
      // A key with no received change is expected to have no row. A lost insert whose row exists
      // therefore counts both as lost and as a state mismatch.
      const bool ok = got == last_received.end()
                          ? !present
                          : (got->second->action == "delete" ? !present
                                                              : present && *row->second == got->second->value);
      if (!ok) {
        ++r.state_mismatch;
        note("state of " + std::to_string(key) + ": table has " + (present ? *row->second : "no row"));
      }
    }
  }
  return r;
}

std::vector<Change> AcceptedMemberChanges(const std::vector<nlohmann::json>& records) {
  std::vector<Change> out;
  for (const nlohmann::json& line : records) {
    if (line.value("endpoint", "") != "notification" || line.value("status", 0) != 200 ||
        !line["reply_code"].is_number() || line["reply_code"] != 0 || line.value("index", "") != "user") {
      continue;
    }
    for (const nlohmann::json& rec : line["records"]) {
      const nlohmann::json& body = rec["body"];
      if (!body.is_object() || !body.contains("uid")) continue;
      Change c;
      c.key = body["uid"].get<uint64_t>();
      c.action = rec.value("action", "");
      // A delete without a username keeps the empty value, which is what a committed delete
      // carries, so the two match.
      if (body.contains("username") && body["username"].is_string()) c.value = body["username"].get<std::string>();
      // All records of one notification share its arrival time.
      c.at_us = line.value("received_at_us", int64_t{0});
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace faults
