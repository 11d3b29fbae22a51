// The typed settings of each program, made once from the configuration
// record after every key the program reads has passed its check. Consumers
// (the monitor, the checks, the importer) take these, never the record, so
// that a value means the same to all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/forumkit/layout.h"
#include "lib/util/error.h"
#include "node/config/config.h"

namespace config {

// [mysql]: the forum's server. The database session, the binlog client and
// the deployment checks all connect with these.
struct ConnectionSettings {
  std::string host;  // never empty: an empty [mysql] host is "localhost" (over TCP, like any host)
  uint16_t port = 0;  // 1..65535
  std::string user;
  std::string password;
  std::string charset;  // empty: the client library's default
  uint32_t server_id = 0;  // replicate: never 0; dump: as written, unused

  // "host:port" as the binlog client takes it (an IPv6 host in brackets).
  std::string Address() const;
};

// The forum database session: where it connects and how large its pool is.
struct SessionSettings {
  ConnectionSettings server;
  std::string database;  // [forum] database: default database of every connection
  int pool_size = 1;     // the most connections open, and kept idle, at once (at least 1)
};

// [forum]
struct ForumSettings {
  const forumkit::Layout* layout = nullptr;  // the layout [forum] type names; never null
  std::string type;                          // as written, for messages
  std::string database;
  std::string table_prefix;
};

// [site]
struct SiteSettings {
  std::string hostname;  // the forum's name at the site service; names the log file
  std::string token;
  bool enable_gzip = false;
  int64_t max_per_second = 0;  // replicate's notifications per second; 0: no limit
};

// replicate's status endpoint ([monitor] listen, split and checked).
struct ListenSettings {
  std::string host;  // empty: no endpoint
  uint16_t port = 0;
};

// What replicate runs with (ReplicateSettingsFrom).
struct ReplicateSettings {
  // db.server is also the server of the binlog client and the checks.
  SessionSettings db;
  ForumSettings forum;
  SiteSettings site;
  std::vector<std::string> include_table_regex;  // each one compiles
  size_t in_flight = 1;                          // 1..kMaxInFlight
  std::string state_dir;                         // empty: durable delivery off
  uint32_t dead_letter_after = 3;                // 0: never dead-letter
  size_t resync_chunk_rows = 1000;               // 1..kMaxResyncChunkRows
  ListenSettings monitor;
  std::vector<std::string> unknown;  // Config::Unknown: logged at start, shown by -check
};

// What dump runs with (DumpSettingsFrom).
struct DumpSettings {
  SessionSettings db;  // sized by the CPU count alone: [replicate] is not dump's
  ForumSettings forum;
  SiteSettings site;
  int64_t member_bulk_size = 1;  // each at least 1
  int64_t thread_bulk_size = 1;
  int64_t concurrency = 1;
  std::string thread_condition;  // empty: the layout's default condition
};

// The machine's logical CPU count (at least 1).
int LogicalCpus();

// replicate's settings from `c`, or every problem of `c` for replicate (see
// CheckFor), one line each. The pool: one connection per CPU (`cpus`),
// or as many as records in flight (up to 64) where that is more, or exactly
// [replicate] db_connections when that is set.
util::Result<ReplicateSettings> ReplicateSettingsFrom(const Config& c, int cpus = LogicalCpus());

// dump's settings from `c`, or every problem of `c` for dump, one line each.
// The pool: one connection per CPU (`cpus`).
util::Result<DumpSettings> DumpSettingsFrom(const Config& c, int cpus = LogicalCpus());

// The start-up warning for a service manager's state directory that the
// durable mode does not use: `service_dirs` is $STATE_DIRECTORY (the
// directories of the unit's StateDirectory=, colon-separated; empty or null:
// not under such a unit), `state_dir` is [replicate] state_dir. Nothing when
// there is no such directory or state_dir names one of them (both made
// absolute and normalised); else the text, which names both and what to set.
std::optional<std::string> StateDirectoryWarning(std::string_view state_dir, const char* service_dirs);

}  // namespace config
