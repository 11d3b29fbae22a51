/*
 * Turns the loosely typed configuration record into the settings each program runs with. Both
 * builders run CheckFor first and return its error unchanged; only then do the small converters
 * copy and narrow the values, relying on those checks for their ranges. The state directory
 * warning stands apart: it compares paths as text and reads no record.
 */
#include "node/config/settings.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "lib/layouts/registry.h"

namespace config {
namespace {

// Records in flight are completed at once, a connection each, up to this.
constexpr int64_t kMaxPoolForInFlight = 64;

// Narrowing the 64-bit port relies on the check having passed: 65536 would wrap to 0 here.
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
  // The lookup gives null for an unknown type, which the builders' check of [forum] type has to
  // refuse beforehand.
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

// `p` absolute, normalised, without a trailing slash (but "/").
std::string NormalPath(std::string_view p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(p), ec);
  if (ec) abs = std::filesystem::path(p);
  // Normalising keeps a trailing slash, so "/srv/a/" and "/srv/a" would compare unequal without
  // the trimming below. Symbolic links are not resolved.
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::optional<std::string> StateDirectoryWarning(std::string_view state_dir, const char* service_dirs) {
  if (service_dirs == nullptr || *service_dirs == '\0') return std::nullopt;
  std::vector<std::string> dirs;
  // Cuts at each colon and skips empty pieces: "/a::/b" gives /a and /b. Without a colon, substr
  // takes the whole rest and the loop ends.
  for (std::string_view rest = service_dirs; !rest.empty();) {
    const size_t colon = rest.find(':');
    const std::string_view d = rest.substr(0, colon);
    if (!d.empty()) dirs.push_back(NormalPath(d));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  if (dirs.empty()) return std::nullopt;
  const std::string set_it = "set [replicate] state_dir = \"" + dirs.front() + "\"";
  if (state_dir.empty()) {
    return "[replicate] state_dir is not set, but the service manager gave this service the state directory " +
           dirs.front() + ": changes are not kept across restarts or site outages; " + set_it;
  }
  const std::string mine = NormalPath(state_dir);
  // Matching any of the directories is enough, though the messages suggest only the first.
  if (std::find(dirs.begin(), dirs.end(), mine) != dirs.end()) return std::nullopt;
  return "[replicate] state_dir " + std::string(state_dir) + " is not the state directory the service manager gave this service (" +
         dirs.front() + "): check that the unit's instance name is the site's, or " + set_it;
}

std::string ConnectionSettings::Address() const {
  // A colon in the host means IPv6, bracketed to keep the port apart: "::1" with port 3306 becomes
  // "[::1]:3306".
  const std::string h = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return h + ":" + std::to_string(port);
}

int LogicalCpus() {
  const unsigned n = std::thread::hardware_concurrency();
  // The standard library returns 0 when the count is unknown.
  return n == 0 ? 1 : static_cast<int>(n);
}

util::Result<ReplicateSettings> ReplicateSettingsFrom(const Config& c, int cpus) {
  if (auto st = CheckFor(c, Program::kReplicate); !st) return util::Fail(st.error());
  ReplicateSettings s;
  int pool = std::max(cpus, 1);
  // With 8 CPUs, in_flight 4 keeps the pool at 8 and in_flight 100 raises it to 64. The cap also
  // makes the narrowing to int harmless. A db_connections of 5 then replaces either result, even
  // below the CPU count.
  if (c.Replicate.InFlight > 1) pool = std::max<int>(pool, std::min(c.Replicate.InFlight, kMaxPoolForInFlight));
  // Set by the operator (a server with few connections to spare): exactly that.
  if (c.Replicate.DbConnections > 0) pool = static_cast<int>(c.Replicate.DbConnections);
  s.db = {.server = Connection(c.Mysql), .database = c.Forum.Database, .pool_size = pool};
  s.forum = Forum(c.Forum);
  s.site = Site(c.Site);
  s.include_table_regex = c.Watch.IncludeTableRegex;
  s.in_flight = static_cast<size_t>(c.Replicate.InFlight);
  s.state_dir = c.Replicate.StateDir;
  s.dead_letter_after = static_cast<uint32_t>(c.Replicate.DeadLetterAfter);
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
  // Dump is optional, and dereferencing it is valid only because CheckFor has already refused a
  // record without the [dump] table.
  s.member_bulk_size = c.Dump->MemberBulkSize;
  s.thread_bulk_size = c.Dump->ThreadBulkSize;
  s.concurrency = c.Dump->Concurrency;
  s.thread_condition = c.Dump->ThreadCondition;
  return s;
}

}  // namespace config
