// The durable mode's schema history: the layouts of the tables replicate
// follows, each from a binlog position on, in the state directory's
// schema.json, so that a restart from the checkpoint reads rows written
// before an ALTER (made while it was down, or not yet reached) with their
// own layout.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/binlog/schema_history.h"
#include "lib/state/state_dir.h"
#include "lib/util/error.h"

namespace schema {

// The history file's name in the state directory.
inline constexpr const char* kHistoryFile = "schema.json";

// What to do with a damaged history, the second half of the error that
// names it.
inline constexpr const char* kDamagedHistoryFix = "delete it to start over with the server's current table layouts";

// Records kept per table at most (a restart needs the one at the
// checkpoint and those after it; these are many only when a table changes
// dozens of times between two checkpoints). The one at the checkpoint
// stays; the oldest after it go first.
inline constexpr size_t kMaxRecordsPerTable = 32;

// Where a restart would start: the checkpoint last written (nullopt: none
// yet). Records older than what a start there needs are pruned.
using RestartFloor = std::function<std::optional<binlog::BinlogPosition>()>;

// Not thread-safe: the binlog client calls it from one thread at a time.
// Every change replaces the file atomically (state::WriteFileAtomically)
// before it returns.
class History final : public binlog::SchemaHistory {
 public:
  // Reads `dir`'s history (none yet: empty); the file is named by `dir`'s
  // path, the directory itself is not kept. Fails with kBadData naming the
  // file when it is damaged.
  // A file that exists but cannot be read fails too, naming it and why.
  static util::Result<std::unique_ptr<History>> Open(const state::StateDir& dir, RestartFloor floor);
  // Reads the history file at `path` as Open does, without keeping it and
  // without the directory (also while a replicate runs there): a damaged
  // file is kBadData "schema history PATH is damaged: WHAT" (Open adds
  // kDamagedHistoryFix); no file is fine.
  static util::Status Check(const std::string& path);

  std::vector<binlog::LayoutRecord> LayoutsAt(const binlog::BinlogPosition& pos) const override;
  std::vector<binlog::LayoutRecord> RecordedAt(const binlog::BinlogPosition& pos) const override;
  util::Status Record(const binlog::BinlogPosition& pos, std::span<const binlog::LayoutRecord> records) override;
  util::Status Restart(const binlog::BinlogPosition& pos, std::span<const binlog::LayoutRecord> records) override;

  // The records kept, over all tables.
  size_t size() const;
  const std::string& path() const { return path_; }

 private:
  struct Entry {
    binlog::BinlogPosition from;
    binlog::LayoutPtr layout;  // null: not known from here on
  };

  using Tables = std::map<std::string, std::vector<Entry>>;

  History(std::string path, RestartFloor floor) : path_(std::move(path)), floor_(std::move(floor)) {}
  // Reads the file at `path` into `tables` (no file: nothing).
  static util::Status Load(const std::string& path, Tables& tables);
  void Add(const binlog::BinlogPosition& pos, std::span<const binlog::LayoutRecord> records);
  // Drops what a start at the floor cannot need, then keeps each table
  // within kMaxRecordsPerTable (the record at the floor among them).
  void Prune();
  util::Status Write() const;

  std::string path_;
  RestartFloor floor_;
  Tables tables_;  // each oldest first
};

}  // namespace schema
