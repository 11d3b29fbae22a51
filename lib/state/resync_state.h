// What a re-sync of the forum's documents has to do and how far it got, kept
// in the state directory so that it survives restarts and resumes where it
// stopped. Written by the replicate that holds the directory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/util/error.h"

namespace state {

// The file's name in the state directory.
inline constexpr const char* kResyncFile = "resync.json";

// One table of a request: its rows are walked in key order.
struct ResyncTable {
  std::string name;       // "members" or "threads"
  uint64_t next = 0;      // the smallest key not done yet: every row below it was handled
  bool finished = false;  // every row was handled
  uint64_t done = 0;      // rows handled so far (sent or left to a newer live change)
  uint64_t total = 0;     // rows to handle, counted when the table started (0: not started)
  int64_t started_at = 0;   // Unix seconds; 0: not started
  int64_t finished_at = 0;  // Unix seconds; 0: not finished
  bool operator==(const ResyncTable&) const = default;
};

// One request: every document of some tables, or of some ids of one.
struct ResyncRequest {
  std::string id;             // the control request it came from
  std::string what;           // "members", "threads" or "all"
  std::vector<uint64_t> ids;  // sorted, no repeats; empty: every row
  int64_t queued_at = 0;      // Unix seconds
  std::vector<ResyncTable> tables;  // in the order they run
  bool operator==(const ResyncRequest&) const = default;

  // Whether `other` asks for the same documents.
  bool SameAs(const ResyncRequest& other) const { return what == other.what && ids == other.ids; }
};

struct ResyncState {
  std::vector<ResyncRequest> requests;  // the first one runs; the rest wait in order
  std::optional<ResyncRequest> last;    // the last one that finished
  bool operator==(const ResyncState&) const = default;
};

// The re-sync state of state directory `dir`; empty when there is no file
// yet. A damaged file is an error of kind kBadData naming it.
util::Result<ResyncState> ReadResyncState(const std::string& dir);

// Replaces the re-sync state of `dir` atomically (see WriteFileAtomically).
util::Status WriteResyncState(const std::string& dir, const ResyncState& s);

}  // namespace state
