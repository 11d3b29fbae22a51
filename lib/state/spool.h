// The spool: records that could not be delivered (or completed) yet, kept on
// disk until the site service has acknowledged them; and the dead letters:
// records the site refused for good, set aside until an operator retries or
// drops them.
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
  std::string reason;       // why it was spooled (a dead letter: the site's last answer)
  // Unix milliseconds of its first failure; 0 where unknown (entries of
  // earlier versions).
  int64_t first_failure_ms = 0;
  // Attempts made at it so far (as far as they were written down).
  int64_t attempts = 0;
  // Times an operator sent it back from the dead letters.
  int64_t retries = 0;
  bool operator==(const SpoolEntry&) const = default;
};

// The operator's name for an entry: 12 hexadecimal digits of a hash of its
// document, version and record, so the same in every process and kept
// through a retry.
std::string EntryId(const SpoolEntry& e);

// A test's hook between the two writes of a move (dead-lettering, a retry):
// called with "dead-letter" or "retry" after the first write is on disk.
// Null (the default) does nothing.
void SetMoveHookForTesting(std::function<void(std::string_view step)> hook);

// One queued entry by its number in this process (seq), for the drainer.
struct SpoolHead {
  uint64_t seq = 0;
  std::string document;
};

// Append-only on disk: "spool.<generation>.jsonl" holds one JSON line per
// entry, "spool.head" the generation and the offset of the oldest entry not
// yet acknowledged, and "spool.<generation>.acks" the offsets of entries
// acknowledged out of order (a line each). A generation is rewritten only
// once emptied, or when most of it has been acknowledged. The dead letters
// are "dead.jsonl", one line per entry in the spool's form, rewritten
// whole when one leaves. Every entry is in exactly one of the two, also
// after a crash in the middle of a move (the move is then finished or
// undone when the spool is next opened). Safe for use from several threads.
class Spool {
 public:
  // Opens the spool of `dir` (creating it when absent) and reads the entries
  // still queued and the dead letters. A last line cut short by a crash is
  // dropped (it was never reported as spooled); any other unreadable line
  // fails with kBadData naming the file and offset (and a damaged
  // "spool.head" naming it). A dropped last line is told by recovered(). A
  // generation is rewritten once `compact_after` bytes of it have been
  // acknowledged and that is more than half of it.
  static util::Result<std::unique_ptr<Spool>> Open(const StateDir& dir, uint64_t compact_after = 16u << 20);
  ~Spool();

  // Appends `e`; on success it is on disk (fdatasync) before this returns,
  // and its seq is returned. A failed write (a full disk) leaves the spool
  // as it was and is returned.
  util::Result<uint64_t> Append(const SpoolEntry& e);

  // The first queued entry of each document, oldest first, of those with
  // a seq above `after`: at most `n`.
  std::vector<SpoolHead> HeadsAfter(uint64_t after, size_t n) const;
  // The first queued entry of `document`, if any.
  std::optional<uint64_t> HeadOf(std::string_view document) const;
  // The entry `seq`; kNotFound when it left meanwhile.
  util::Result<SpoolEntry> Read(uint64_t seq) const;
  // Removes entry `seq` (delivered, or dropped); on disk before this
  // returns. Only a document's first entry may be removed this way: order
  // per document. An entry that left already is no error.
  util::Status Remove(uint64_t seq);
  // Moves entry `seq` to the dead letters as `dead` (its content with the
  // site's answer and the attempts): appended to dead.jsonl, then removed
  // from the spool, each on disk before the next.
  util::Status MoveToDead(uint64_t seq, const SpoolEntry& dead);

  // An entry of the spool or the dead letters, for the operator's tools.
  struct Listed {
    std::string id;
    bool dead = false;
    uint64_t seq = 0;  // spooled entries only
    SpoolEntry entry;
  };
  // Every spooled entry (oldest first), then every dead letter.
  util::Result<std::vector<Listed>> List() const;
  // The ids of the dead letters, oldest first.
  std::vector<std::string> DeadIds() const;
  // The entry with id `id`; kNotFound (naming it) when none has it.
  util::Result<Listed> Find(std::string_view id) const;
  // Sends the dead letter `id` back to the spool, keeping its version:
  // appended to the spool (retries one higher), then removed from
  // dead.jsonl. kNotFound when no dead letter has that id.
  util::Result<SpoolEntry> RetryDead(std::string_view id);
  // Drops the spooled entry or dead letter `id` for good; kNotFound when
  // none has it, kRefused for a spooled entry that is not its document's
  // first (order per document).
  util::Result<Listed> Drop(std::string_view id);

  size_t size() const;
  bool empty() const { return size() == 0; }
  // Documents with entries queued.
  size_t documents() const;
  size_t dead() const;
  // Unix milliseconds of the oldest queued entry's first failure (0: none
  // or unknown).
  int64_t oldest_ms() const;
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
    std::string id;
    int64_t retries;
    int64_t first_failure_ms;
  };
  struct DeadLetter {
    std::string id;
    std::string line;  // with the line feed
    int64_t retries;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Spool(std::string dir, uint64_t compact_after) : dir_(std::move(dir)), compact_after_(compact_after) {}
  std::string DataPath(uint64_t generation) const;
  std::string AcksPath(uint64_t generation) const;
  std::string DeadPath() const;
  util::Status Load();
  util::Status LoadDead() REQUIRES(mu_);
  // Finishes or undoes moves a crash cut short (an entry in both places).
  util::Status Reconcile() REQUIRES(mu_);
  util::Status WriteHead() REQUIRES(mu_);
  util::Status WriteDead() REQUIRES(mu_);
  util::Result<uint64_t> AppendLocked(const SpoolEntry& e) REQUIRES(mu_);
  util::Result<SpoolEntry> ReadLocked(uint64_t seq) const REQUIRES(mu_);
  // The entry a dead letter's line holds; kBadData naming dead.jsonl.
  util::Result<SpoolEntry> ReadDead(const DeadLetter& d) const;
  util::Status RemoveLocked(uint64_t seq) REQUIRES(mu_);
  // Moves the entries still queued into a new generation.
  util::Status Compact() REQUIRES(mu_);
  uint64_t HeadOffset() const REQUIRES(mu_);

  const std::string dir_;
  const uint64_t compact_after_;
  std::string recovered_;  // set by Load only
  // Held across the file operations too, so that the files and the slots
  // always agree.
  mutable util::Mutex mu_;
  uint64_t generation_ GUARDED_BY(mu_) = 1;
  int fd_ GUARDED_BY(mu_) = -1;
  int acks_fd_ GUARDED_BY(mu_) = -1;  // opened on the first ack out of order
  uint64_t end_ GUARDED_BY(mu_) = 0;  // size of the data file
  uint64_t live_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t next_seq_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Slot> slots_ GUARDED_BY(mu_);  // by seq: file order
  // Each document's queued seqs, oldest first; and the first of each.
  std::unordered_map<std::string, std::deque<uint64_t>, Hash, std::equal_to<>> per_document_ GUARDED_BY(mu_);
  std::set<uint64_t> heads_ GUARDED_BY(mu_);
  std::multiset<int64_t> first_failures_ GUARDED_BY(mu_);  // of the queued entries that know it
  std::vector<DeadLetter> dead_ GUARDED_BY(mu_);
};

}  // namespace state
