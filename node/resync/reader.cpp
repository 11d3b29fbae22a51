/*
 * Runs one chunk read at a time on a MySQL connection and reports the binlog positions around it.
 * Range and Ids build the SELECT and pass it as a callback to Window, which opens a
 * consistent-snapshot transaction, takes the low end, runs the callback and takes the high end
 * before COMMIT. Two row sinks collect results: one turns cells into text for look-ups, the other
 * fills the caller's ChunkRead. Whether the server names a snapshot's position is learned once and
 * kept in snapshot_position_, which decides if a window can be a single point.
 */
#include "node/resync/reader.h"

#include <algorithm>
#include <thread>

#include "lib/mysql/naming.h"
#include "lib/util/number.h"

namespace resync {

namespace {

// Every row as text (status and position look-ups).
class TextRows final : public mysql::RowSink {
 public:
  util::Status Start(std::span<const mysql::Column>) override { return {}; }
  util::Result<bool> Row(std::span<const mysql::Cell> cells) override {
    auto& row = rows.emplace_back();
    for (const mysql::Cell& c : cells) row.push_back(util::ToText(mysql::ToValue(c)));
    return true;
  }
  std::vector<std::vector<std::string>> rows;
};

// Chunk rows, typed as row images are, up to a byte bound.
class ChunkRows final : public mysql::RowSink {
 public:
  ChunkRows(ChunkRead& out, size_t max_bytes) : out_(out), max_bytes_(max_bytes) {}
  mysql::Typing typing() const override { return mysql::Typing::kStored; }
  util::Status Start(std::span<const mysql::Column> columns) override {
    if (columns.empty()) return util::Fail("resync read: no columns");
    return {};
  }
  // Appends to rows and keys together, so that index i means the same row in both. A row whose key
  // is refused is already in rows by then, but the error makes Window drop the whole ChunkRead.
  util::Result<bool> Row(std::span<const mysql::Cell> cells) override {
    util::Row& row = out_.rows.emplace_back();
    row.reserve(cells.size());
    size_t bytes = 0;
    for (const mysql::Cell& c : cells) {
      row.push_back(mysql::ToValue(c));
      // An empty cell still adds 8, so three cells with texts of 2, 10 and 0 bytes count as 36.
      bytes += 8 + c.text.size();
    }
    const util::Value& key = row.front();
    if (!util::IsInteger(key)) return util::Fail(util::ErrorKind::kBadData, "resync read: the key is not an integer");
    // The cast gives back the unsigned key with the same bits: an int64_t of -1 becomes
    // 18446744073709551615.
    out_.keys.push_back(static_cast<uint64_t>(util::IntegerAsInt64(key)));
    out_.bytes += bytes;
    // Tested after the row was added, so one row gets through whatever its size. With a bound of
    // 100 and rows of 60, the second brings the sum to 120 and ends the read with two rows kept.
    return out_.bytes < max_bytes_;
  }

 private:
  ChunkRead& out_;
  const size_t max_bytes_;
};

// Takes the file from the first cell and the offset from the second; further cells are ignored.
util::Result<binlog::BinlogPosition> PositionOf(const std::vector<std::string>& row, std::string_view what) {
  if (row.size() < 2 || row[0].empty()) return util::Fail(std::string(what) + ": no binlog position");
  auto offset = util::ParseNumber<uint64_t>(row[1], what);
  if (!offset) return util::Fail(offset.error());
  return binlog::BinlogPosition{row[0], *offset};
}

std::string Columns(std::span<const std::string> columns) {
  std::string out;
  for (const std::string& c : columns) out.append(out.empty() ? "" : ", ").append(mysql::QuoteIdent(c));
  return out;
}

}  // namespace

util::Result<Reader> Reader::Open(const mysql::Options& options) {
  auto conn = mysql::Connection::Open(options);
  if (!conn) return util::Fail(conn.error());
  return Reader(std::move(*conn));
}

util::Status Reader::Execute(std::string_view sql) {
  TextRows sink;
  bool started = false;
  return conn_.Query(sql, {}, sink, started);
}

// A known "no" is answered without a query. A known "yes" still queries, because the position
// belongs to the current snapshot and differs from one transaction to the next. A failed query
// leaves what is known unchanged.
util::Result<std::optional<binlog::BinlogPosition>> Reader::SnapshotPosition() {
  if (snapshot_position_ && !*snapshot_position_) return std::optional<binlog::BinlogPosition>();
  TextRows sink;
  bool started = false;
  if (auto st = conn_.Query("SHOW STATUS LIKE 'binlog_snapshot_%'", {}, sink, started); !st) {
    return util::Fail(st.error());
  }
  std::string file, pos;
  for (const auto& row : sink.rows) {
    if (row.size() < 2) continue;
    if (row[0] == "Binlog_snapshot_file") file = row[1];
    if (row[0] == "Binlog_snapshot_position") pos = row[1];
  }
  // MySQL has none: the head read before the read is the window's low end.
  snapshot_position_ = !file.empty();
  if (file.empty()) return std::optional<binlog::BinlogPosition>();
  auto at = PositionOf({file, pos}, "binlog snapshot position");
  if (!at) return util::Fail(at.error());
  return std::optional<binlog::BinlogPosition>(std::move(*at));
}

util::Result<binlog::BinlogPosition> Reader::Head() {
  TextRows sink;
  bool started = false;
  auto st = conn_.Query("SHOW MASTER STATUS", {}, sink, started);
  // The second spelling is tried only when the server itself refused the first; a lost connection
  // goes straight to the error return. If both are refused, the second error is the one reported.
  if (!st && conn_.last_errno() != 0 && st.error().Is(util::ErrorKind::kRefused)) {
    // MySQL 8.4 knows only this spelling.
    sink.rows.clear();
    st = conn_.Query("SHOW BINARY LOG STATUS", {}, sink, started);
  }
  if (!st) return util::Fail(st.error().Context("read the binlog position"));
  if (sink.rows.empty()) return util::Fail("read the binlog position: binary logging is off");
  return PositionOf(sink.rows.front(), "binlog position");
}

util::Result<bool> Reader::Snapshots(std::string_view table) {
  TextRows sink;
  bool started = false;
  const util::Value name{std::string(table)};
  const util::Value* args[] = {&name};
  if (auto st = conn_.Query(
          "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?", args,
          sink, started);
      !st) {
    return util::Fail(st.error().Context("read the engine of " + std::string(table)));
  }
  if (sink.rows.empty()) return util::Fail(util::ErrorKind::kNotFound, "no table " + std::string(table));
  // Another engine is answered without asking for the snapshot position.
  if (sink.rows.front().empty() || sink.rows.front()[0] != "InnoDB") return false;
  auto at = SnapshotPosition();
  if (!at) return util::Fail(at.error());
  // SnapshotPosition has just set the flag. InnoDB on a server without the status variables gives
  // false, and its chunks then get a window with two separately read ends.
  return snapshot_position_.value_or(false);
}

util::Result<uint64_t> Reader::CountFrom(std::string_view table, std::string_view key, uint64_t from) {
  TextRows sink;
  bool started = false;
  const util::Value at{from};
  const util::Value* args[] = {&at};
  const std::string sql =
      "SELECT COUNT(*) FROM " + mysql::QuoteIdent(table) + " WHERE " + mysql::QuoteIdent(key) + " >= ?";
  if (auto st = conn_.Query(sql, args, sink, started); !st) return util::Fail(st.error());
  // A missing result counts as zero rows, not as an error.
  if (sink.rows.empty() || sink.rows.front().empty()) return uint64_t{0};
  return util::ParseNumber<uint64_t>(sink.rows.front()[0], "row count");
}

// An error from here leaves it to the caller to drop the connection, as RunTable does; the
// ChunkRead is returned only after COMMIT succeeded.
util::Result<ChunkRead> Reader::Window(const ChunkQuery& q, const std::function<util::Status(ChunkRead&)>& read) {
  ChunkRead out;
  if (auto st = Execute("START TRANSACTION WITH CONSISTENT SNAPSHOT"); !st) return util::Fail(st.error());
  // Ends the transaction on the way out. The ROLLBACK's own result is ignored so that the first
  // error is the one the caller sees.
  auto fail = [&](util::Error e) -> util::Result<ChunkRead> {
    (void)Execute("ROLLBACK");
    return util::Fail(std::move(e));
  };
  auto low = SnapshotPosition();
  if (!low) return fail(low.error());
  if (*low) {
    out.low = std::move(**low);
  } else {
    auto head = Head();
    if (!head) return fail(head.error());
    out.low = std::move(*head);
  }
  if (q.before_read) q.before_read();
  if (auto st = read(out); !st) return fail(st.error());
  // Both must hold: the table follows the transaction and the server named the snapshot's
  // position. Otherwise the head is read after the rows, since a high end taken earlier could lie
  // before changes the rows already show.
  if (q.snapshot && snapshot_position_.value_or(false)) {
    out.high = out.low;
  } else {
    // What the read saw of a table without snapshots (MyISAM) may come from
    // any moment up to now.
    auto head = Head();
    if (!head) return fail(head.error());
    out.high = std::move(*head);
  }
  if (auto st = Execute("COMMIT"); !st) return util::Fail(st.error());
  return out;
}

util::Result<ChunkRead> Reader::Range(const ChunkQuery& q, uint64_t from, size_t limit, size_t max_bytes) {
  // Continues by key and not by OFFSET, so rows deleted behind the cursor cannot shift later ones
  // out of the walk. Gaps are fine: from 101 with a limit of 3 may give 101, 105 and 240.
  const std::string sql = "SELECT " + Columns(q.columns) + " FROM " + mysql::QuoteIdent(q.table) + " WHERE " +
                          mysql::QuoteIdent(q.key) + " >= ? ORDER BY " + mysql::QuoteIdent(q.key) + " LIMIT ?";
  return Window(q, [&](ChunkRead& out) -> util::Status {
    const util::Value at{from};
    const util::Value n{static_cast<uint64_t>(limit)};
    const util::Value* args[] = {&at, &n};
    ChunkRows sink(out, max_bytes);
    bool started = false;
    return conn_.Query(sql, args, sink, started);
  });
}

util::Result<ChunkRead> Reader::Ids(const ChunkQuery& q, std::span<const uint64_t> ids) {
  const std::string base = "SELECT " + Columns(q.columns) + " FROM " + mysql::QuoteIdent(q.table) + " WHERE " +
                           mysql::QuoteIdent(q.key) + " IN ? ORDER BY " + mysql::QuoteIdent(q.key);
  auto select = [&](std::span<const uint64_t> which, ChunkRead& out) -> util::Status {
    std::vector<util::Value> values(which.begin(), which.end());
    // args will hold pointers to values, so the list has to live until the query below has
    // returned.
    const mysql::Param list = mysql::Param::List(std::move(values));
    std::string sql;
    std::vector<const util::Value*> args;
    if (auto st = mysql::ExpandParams(base, std::span<const mysql::Param>(&list, 1), sql, args); !st) return st;
    // There must be no byte bound here: a row cut off by one would look like a missing id, end up
    // in gone and be turned into a delete record.
    ChunkRows sink(out, SIZE_MAX);
    bool started = false;
    return conn_.Query(sql, args, sink, started);
  };
  return Window(q, [&](ChunkRead& out) -> util::Status {
    if (auto st = select(ids, out); !st) return st;
    std::vector<uint64_t> missing;
    for (uint64_t id : ids) {
      // The binary search relies on the ORDER BY of the query above.
      if (!std::binary_search(out.keys.begin(), out.keys.end(), id)) missing.push_back(id);
    }
    // A true snapshot would show the same state on a second look, so its missing ids are gone at
    // once.
    if (!missing.empty() && !q.snapshot) {
      // The pause lies inside the window, so the high end is read after the second look. It also
      // counts towards the read time RunTable measures: 150 ms is over kQuickRead, so such a chunk
      // does not make the next one larger.
      std::this_thread::sleep_for(kGoneRecheck);
      ChunkRead again;
      if (auto st = select(missing, again); !st) return st;
      for (size_t i = 0; i < again.rows.size(); ++i) {
        // Keep the key order.
        const auto at = std::lower_bound(out.keys.begin(), out.keys.end(), again.keys[i]);
        // The index is taken before anything is inserted and serves both vectors. With keys 3 and
        // 9, a late 5 gets index 1 in each, giving 3, 5, 9.
        const auto index = at - out.keys.begin();
        out.rows.insert(out.rows.begin() + index, std::move(again.rows[i]));
        out.keys.insert(at, again.keys[i]);
      }
      out.bytes += again.bytes;
      // Ids found on the second look are taken off the list; what stays was absent both times.
      std::erase_if(missing, [&](uint64_t id) { return std::binary_search(out.keys.begin(), out.keys.end(), id); });
    }
    out.gone = std::move(missing);
    return {};
  });
}

}  // namespace resync
