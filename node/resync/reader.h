// The re-sync's reads: one connection of its own, one chunk at a time, each
// inside a window of binlog positions (see handover.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/binlog/position.h"
#include "lib/mysql/connection.h"
#include "lib/mysql/options.h"
#include "lib/util/error.h"
#include "lib/util/value.h"

namespace resync {

// The rows of one chunk and the window they were read in.
struct ChunkRead {
  std::vector<util::Row> rows;  // in key order, typed as the binary log types them (mysql::Typing::kStored)
  std::vector<uint64_t> keys;   // the key of each row
  std::vector<uint64_t> gone;   // asked-for ids without a row (Ids only)
  binlog::BinlogPosition low;   // at or before the state read
  binlog::BinlogPosition high;  // at or after it (== low for a true snapshot)
  size_t bytes = 0;             // about what the rows hold
};

// What to read: a table of the forum database and its columns.
struct ChunkQuery {
  std::string table;                 // in the connection's database, prefix included
  std::string key;                   // an unsigned integer primary key
  std::span<const std::string> columns;  // the key first
  bool snapshot = false;             // the table is transactional: the window is one point
  std::function<void()> before_read; // called between the window's low end and the read (tests)
};

// Reads on a connection of its own; one thread at a time.
class Reader {
 public:
  // The pauses before asked-for ids that were not found are read again:
  // a row a MyISAM insert wrote shows a moment after its binlog event.
  static constexpr std::chrono::milliseconds kGoneRecheck{150};

  // Connects with `options` (its database the forum's).
  static util::Result<Reader> Open(const mysql::Options& options);

  // Whether `table`'s engine gives a consistent snapshot (InnoDB) on a
  // server that names the snapshot's binlog position (MariaDB): then a
  // chunk is the state at one binlog position.
  util::Result<bool> Snapshots(std::string_view table);
  // The rows of `table` whose `key` is at least `from`.
  util::Result<uint64_t> CountFrom(std::string_view table, std::string_view key, uint64_t from);

  // The rows with keys from `from` on, in key order: at most `limit`, and no
  // more once they hold `max_bytes` (at least one row).
  util::Result<ChunkRead> Range(const ChunkQuery& q, uint64_t from, size_t limit, size_t max_bytes);
  // The rows of `ids` (sorted); those without a row are read once more
  // after kGoneRecheck before they count as gone.
  util::Result<ChunkRead> Ids(const ChunkQuery& q, std::span<const uint64_t> ids);

 private:
  explicit Reader(mysql::Connection conn) : conn_(std::move(conn)) {}
  util::Status Execute(std::string_view sql);
  util::Result<std::optional<binlog::BinlogPosition>> SnapshotPosition();
  util::Result<binlog::BinlogPosition> Head();
  // START TRANSACTION WITH CONSISTENT SNAPSHOT, the low end, the hook;
  // `read` does the reading, then the high end and COMMIT.
  util::Result<ChunkRead> Window(const ChunkQuery& q, const std::function<util::Status(ChunkRead&)>& read);

  mysql::Connection conn_;
  std::optional<bool> snapshot_position_;  // whether the server names it (asked once)
};

}  // namespace resync
