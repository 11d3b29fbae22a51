// The spool: records that could not be delivered (or completed) yet, kept on
// disk in arrival order until the site service has acknowledged them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/state/state_dir.h"
#include "lib/util/error.h"
#include "lib/util/thread_annotations.h"

namespace state {

struct SpoolEntry {
  // "send": complete, to be sent again; "enrich": to be completed from the
  // forum database first.
  std::string stage;
  std::string data_source;  // the index it goes to
  std::string document;     // the document it belongs to (index and id): order is kept per document
  std::string record;       // the record as one JSON object
  int64_t version = 0;      // its original version stamp
  std::string reason;       // why it was spooled
  bool operator==(const SpoolEntry&) const = default;
};

// Append-only on disk: "spool.<generation>.jsonl" holds one JSON line per
// entry and "spool.head" the generation and the offset of the oldest entry
// not yet acknowledged; a generation is rewritten only once emptied, or when
// most of it has been acknowledged. Safe for use from several threads.
class Spool {
 public:
  // Opens the spool of `dir` (creating it when absent) and reads the entries
  // still queued. A last line cut short by a crash is dropped (it was never
  // reported as spooled); any other unreadable line fails with kBadData
  // naming the file and offset (and a damaged "spool.head" naming it). A
  // dropped last line is told by recovered(). A generation is rewritten once
  // `compact_after` bytes of it have been acknowledged and that is more than
  // half of it.
  static util::Result<std::unique_ptr<Spool>> Open(const StateDir& dir, uint64_t compact_after = 16u << 20);
  ~Spool();

  // Appends `e`; on success it is on disk (fdatasync) before this returns.
  // A failed write (a full disk) leaves the spool as it was and is returned.
  util::Status Append(const SpoolEntry& e);

  // The oldest entry, or nullopt when the spool is empty.
  util::Result<std::optional<SpoolEntry>> Front() const;

  // Removes the oldest entry (after the site acknowledged it); the removal is
  // on disk before this returns.
  util::Status PopFront();

  size_t size() const;
  bool empty() const { return size() == 0; }
  // What Open repaired (a last line cut short by a crash: the file, the
  // offset, that it was dropped), for a warning; empty when nothing.
  const std::string& recovered() const { return recovered_; }
  // Whether an entry of `document` is queued: a newer record of it must
  // then queue behind.
  bool Holds(std::string_view document) const;

 private:
  struct Slot {
    uint64_t offset;
    uint32_t length;  // with the line feed
    std::string document;
  };
  Spool(std::string dir, uint64_t compact_after) : dir_(std::move(dir)), compact_after_(compact_after) {}
  std::string DataPath(uint64_t generation) const;
  util::Status Load();
  util::Status WriteHead() REQUIRES(mu_);
  // Moves the entries still queued into a new generation.
  util::Status Compact() REQUIRES(mu_);

  const std::string dir_;
  const uint64_t compact_after_;
  std::string recovered_;  // set by Load only
  // Held across the file operations too, so that the file and the slots
  // always agree.
  mutable util::Mutex mu_;
  uint64_t generation_ GUARDED_BY(mu_) = 1;
  int fd_ GUARDED_BY(mu_) = -1;
  uint64_t end_ GUARDED_BY(mu_) = 0;  // size of the data file
  std::deque<Slot> slots_ GUARDED_BY(mu_);
  std::unordered_map<std::string, size_t> per_document_ GUARDED_BY(mu_);
};

}  // namespace state
