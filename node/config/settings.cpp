#include "node/config/settings.h"

#include <algorithm>
#include <thread>

#include "lib/layouts/registry.h"

namespace config {
namespace {

// Records in flight are completed at once, a connection each, up to this.
constexpr int64_t kMaxPoolForInFlight = 64;

ConnectionSettings Connection(const mysqlCfg& m) {
  // The client library reads an empty host as localhost; saying so here
  // gives the binlog client's "host:port" the same host as the session.
  return {.host = m.Host.empty() ? "localhost" : m.Host,
          .port = static_cast<uint16_t>(m.Port),
          .user = m.User,
          .password = m.Password,
          .charset = m.Charset,
          .server_id = m.ServerId};
}

ForumSettings Forum(const forumCfg& f) {
  auto layout = layouts::Find(f.Type);
  return {.layout = layout ? *layout : nullptr, .type = f.Type, .database = f.Database, .table_prefix = f.TablePrefix};
}

SiteSettings Site(const siteCfg& s) {
  return {.hostname = s.Hostname, .token = s.Token, .enable_gzip = s.EnableGzip, .max_per_second = s.MaxPerSecond};
}

// [monitor] listen, checked already.
ListenSettings Listen(const monitorCfg& m) {
  if (m.Listen.empty()) return {};
  auto split = SplitListen(m.Listen, m.AllowRemote);
  if (!split) return {};
  return {std::move(split->first), split->second};
}

}  // namespace

std::string ConnectionSettings::Address() const {
  const std::string h = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return h + ":" + std::to_string(port);
}

int LogicalCpus() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

util::Result<ReplicateSettings> ReplicateSettingsFrom(const Config& c, int cpus) {
  if (auto st = CheckFor(c, Program::kReplicate); !st) return util::Fail(st.error());
  ReplicateSettings s;
  int pool = std::max(cpus, 1);
  if (c.Replicate.InFlight > 1) pool = std::max<int>(pool, std::min(c.Replicate.InFlight, kMaxPoolForInFlight));
  // Set by the operator (a server with few connections to spare): exactly that.
  if (c.Replicate.DbConnections > 0) pool = static_cast<int>(c.Replicate.DbConnections);
  s.db = {.server = Connection(c.Mysql), .database = c.Forum.Database, .pool_size = pool};
  s.forum = Forum(c.Forum);
  s.site = Site(c.Site);
  s.include_table_regex = c.Watch.IncludeTableRegex;
  s.in_flight = static_cast<size_t>(c.Replicate.InFlight);
  s.state_dir = c.Replicate.StateDir;
  s.resync_chunk_rows = static_cast<size_t>(c.Replicate.ResyncChunkRows);
  s.monitor = Listen(c.Monitor);
  s.unknown = c.Unknown;
  return s;
}

util::Result<DumpSettings> DumpSettingsFrom(const Config& c, int cpus) {
  if (auto st = CheckFor(c, Program::kDump); !st) return util::Fail(st.error());
  DumpSettings s;
  s.db = {.server = Connection(c.Mysql), .database = c.Forum.Database, .pool_size = std::max(cpus, 1)};
  s.forum = Forum(c.Forum);
  s.site = Site(c.Site);
  s.member_bulk_size = c.Dump->MemberBulkSize;
  s.thread_bulk_size = c.Dump->ThreadBulkSize;
  s.concurrency = c.Dump->Concurrency;
  s.thread_condition = c.Dump->ThreadCondition;
  return s;
}

}  // namespace config
