// Compares what the site service received with the changes a test committed:
// lost, duplicated and out-of-order changes per primary key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace faults {

// One change of one row. Committed changes must be unique by key, action and
// value (tests write a fresh value with every change and never reuse a key
// after its delete); `at_us` is the commit time
// for committed changes and the arrival time for received ones (Unix us).
struct Change {
  uint64_t key = 0;
  std::string action;  // "insert", "update" or "delete"
  std::string value;   // "" for deletes
  int64_t at_us = 0;
};

struct CheckResult {
  size_t committed = 0;
  size_t received = 0;
  size_t lost = 0;        // committed, never received
  size_t duplicated = 0;  // received copies beyond the first
  size_t reordered = 0;   // received before a change of the same key committed earlier
  size_t unexpected = 0;  // received, never committed
  size_t state_mismatch = 0;  // keys whose last received change disagrees with the table
  int64_t max_delay_us = 0;   // worst commit-to-arrival time of a delivered change
  std::vector<std::string> samples;  // the first few faults, for the failure message

  bool ok() const { return lost + duplicated + reordered + unexpected + state_mismatch == 0; }
  // "0 lost, 0 dup, 0 reordered, 0 unexpected, 0 state; 812 committed; max delay 1.12 s".
  std::string Summary() const;
};

// The table's rows by key: the value column, nullopt for a row that is gone.
using TableState = std::map<uint64_t, std::optional<std::string>>;

// Compares `received` (arrival order) with `committed` (commit order). When
// `table` is given, each committed key's last received change must agree with
// it: an insert or update leaves the row with that value, a delete leaves none.
CheckResult Compare(const std::vector<Change>& committed, const std::vector<Change>& received,
                    const std::optional<TableState>& table = std::nullopt);

// The PHPWind member changes in sitestub's request records that the stub
// accepted (HTTP 200, code 0), in arrival order: key = uid, value = username.
std::vector<Change> AcceptedMemberChanges(const std::vector<nlohmann::json>& records);

}  // namespace faults
