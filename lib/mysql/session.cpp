/*
 * Runs statements for a session on connections borrowed from its pool. Query turns the arguments
 * into flat values, borrows a connection, streams the result into a RowSink and decides whether a
 * failure may be retried. QueryMap and QueryRows are Query with a sink that copies the cells into
 * owned values, since cells last only until the next row.
 */
#include "lib/mysql/session.h"

#include <utility>

#include "lib/mysql/link.h"

namespace mysql {

namespace {

class MapSink final : public RowSink {
 public:
  explicit MapSink(RowMap& out) : out_(out) {}
  util::Status Start(std::span<const Column> columns) override {
    columns_ = columns;
    return {};
  }
  util::Result<bool> Row(std::span<const Cell> cells) override {
    for (size_t i = 0; i < cells.size(); ++i) {
      // Columns and cells pair up by index. Two columns of the same name are both added, and Find
      // gives the first.
      out_.Add(std::string(columns_[i].name), ToValue(cells[i]));
    }
    // One row is enough, so the rest of the result is skipped.
    return false;
  }

 private:
  RowMap& out_;
  std::span<const Column> columns_;
};

class RowsSink final : public RowSink {
 public:
  explicit RowsSink(Rows& out) : out_(out) {}
  util::Status Start(std::span<const Column> columns) override {
    out_.columns.clear();
    out_.rows.clear();
    for (const Column& c : columns) out_.columns.emplace_back(c.name);
    return {};
  }
  util::Result<bool> Row(std::span<const Cell> cells) override {
    util::Row& row = out_.rows.emplace_back();
    row.reserve(cells.size());
    for (const Cell& c : cells) row.push_back(ToValue(c));
    return true;
  }

 private:
  Rows& out_;
};

}  // namespace

const util::Value* RowMap::Find(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.first == name) return &e.second;
  }
  return nullptr;
}

util::Value* RowMap::Find(std::string_view name) {
  // Casting const away is sound here because this overload only runs on a non-const map.
  return const_cast<util::Value*>(std::as_const(*this).Find(name));
}

Session::Session(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
// A moved-from session has no pool, so it may only be destroyed or assigned to.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

util::Result<Session> Session::Open(Options options) {
  auto pool = std::make_unique<Pool>(std::move(options));
  {
    auto lease = pool->Acquire();
    // Leaving this block returns the lease, so the checked connection is in the pool before the
    // session exists.
    if (!lease) return util::Fail(lease.error());
  }
  return Session(std::move(pool));
}

const std::string& Session::database() const { return pool_->options().database; }
PoolStats Session::Stats() const { return pool_->Stats(); }

util::Status Session::Query(std::string_view sql, Params args, RowSink& sink) const {
  std::string expanded;
  // These point into `args`, which must therefore outlive both attempts.
  std::vector<const util::Value*> values;
  if (auto st = ExpandParams(sql, args, expanded, values); !st) return st;
  if (!expanded.empty()) sql = expanded;
  // Outside the loop, so a retried statement calls the hook once, with lists already expanded.
  if (const auto& hook = pool_->options().before_statement) hook(sql);

  // Runs at most twice: the second pass, on a fresh connection, returns whatever happens.
  for (int attempt = 0;; ++attempt) {
    auto lease = pool_->Acquire(attempt > 0);
    if (!lease) return util::Fail(lease.error());
    bool started = false;
    auto st = (*lease)->Query(sql, values, sink, started);
    if (st) return st;
    // A refusal leaves the connection usable; a lost link or any other
    // client-side failure does not.
    const unsigned err = (*lease)->last_errno();
    const util::ErrorKind kind = ErrorKindOf(err);
    if (err == 0 || kind == util::ErrorKind::kRefused) return st;
    lease->Discard();
    // A connection that died while idle (server restart, KILL,
    // wait_timeout) fails on its first use; nothing was read yet, so the
    // statement can run again on a new connection.
    if (attempt > 0 || kind != util::ErrorKind::kLinkLost || !lease->reused() || started) return st;
    // The lease ends with this pass, before the next Acquire; with max_open 1, holding it longer
    // would make that call wait for itself.
    pool_->DropIdle();
  }
}

util::Result<RowMap> Session::QueryMap(std::string_view sql, Params args) const {
  RowMap out;
  MapSink sink(out);
  if (auto st = Query(sql, args, sink); !st) return util::Fail(st.error());
  return out;
}

util::Result<Rows> Session::QueryRows(std::string_view sql, Params args) const {
  Rows out;
  RowsSink sink(out);
  if (auto st = Query(sql, args, sink); !st) return util::Fail(st.error());
  return out;
}

}  // namespace mysql
