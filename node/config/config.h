// The configuration record, its TOML binding, and the encrypted file form.
// Every key is declared once (config.cpp: its name, the member it binds to,
// whose initializer is its default, and its check); the programs take the
// typed settings of node/config/settings.h, never this record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/util/error.h"

namespace config {

// [mysql]: the forum's MySQL server, for the database session and (in
// replicate) the binlog connection.
struct mysqlCfg {
  std::string Host;
  uint64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Charset;
  uint32_t ServerId = 0;  // key server_id: replica id of the binlog client
};

// [dump]: the bulk importer's settings.
struct dump {
  int64_t MemberBulkSize = 0;  // member_bulk_size
  int64_t ThreadBulkSize = 0;  // thread_bulk_size
  std::string ThreadCondition;  // thread_condition
  int64_t Concurrency = 0;
  std::string Condition;  // key "where": kept, not used
};

// [watch]
struct watchCfg {
  std::vector<std::string> IncludeTableRegex;  // include_table_regex
};

// [forum]
struct forumCfg {
  std::string Type;
  std::string Charset;  // kept, not used
  std::string Database;
  std::string TablePrefix;  // table_prefix
};

// [site]
struct siteCfg {
  std::string Hostname;
  std::string NotifyUrl;  // notify_url: kept, not used
  bool EnableGzip = false;  // enable_gzip
  std::string Token;
  // max_per_second: the most notifications replicate posts per second,
  // live, spooled and re-sync together; absent or 0: no limit.
  int64_t MaxPerSecond = 0;
};

// The most records [replicate] in_flight may put in flight.
inline constexpr int64_t kMaxInFlight = 256;
// The most connections [replicate] db_connections may ask for.
inline constexpr int64_t kMaxDbConnections = 256;
// The most rows [replicate] resync_chunk_rows may put in one chunk.
inline constexpr int64_t kMaxResyncChunkRows = 100'000;
// The most notifications per second [site] max_per_second may allow.
inline constexpr int64_t kMaxPerSecond = 1'000'000;

// [replicate]: abilities beyond the default stream; a configuration
// without the table keeps the default behaviour.
struct replicateCfg {
  // state_dir: the durable delivery mode's directory (checkpoint, spool);
  // empty: off (start at the server's current position, drop a record
  // after three failed attempts).
  std::string StateDir;
  // in_flight: records completed and sent at once (records of one document
  // still one after the other); absent or 1: one at a time.
  int64_t InFlight = 1;
  // db_connections: the most forum database connections open at once;
  // absent or 0 (automatic): one per CPU, or as many as records in flight
  // (up to 64) where that is more.
  int64_t DbConnections = 0;
  // dead_letter_after: with state_dir, a spooled record the site refuses
  // for good this many times in a row (while it accepts other records) is
  // set aside as a dead letter; 0: never.
  int64_t DeadLetterAfter = 3;
  // resync_chunk_rows: the most rows a re-sync reads and hands over at
  // once (it starts smaller and grows while reads are quick).
  int64_t ResyncChunkRows = 1000;
};

// The most attempts [replicate] dead_letter_after may ask for.
inline constexpr int64_t kMaxDeadLetterAfter = 1000;

// [monitor]: replicate's status endpoint (metrics, health, status page).
struct monitorCfg {
  std::string Listen;        // listen: "host:port"; empty: no endpoint
  bool AllowRemote = false;  // allow_remote: a host other than loopback may be given
  // Parsed from Listen at load time.
  std::string Host;
  uint16_t Port = 0;
};

struct Config {
  mysqlCfg Mysql;
  std::optional<dump> Dump;  // absent when the file has no [dump] table
  watchCfg Watch;
  forumCfg Forum;
  siteCfg Site;
  replicateCfg Replicate;
  monitorCfg Monitor;  // zero when the file has no [monitor] table
  // Tables and keys of the file that no setting reads, one warning each
  // ("FILE: [replicat]: unknown table, ignored (did you mean [replicate]?)"):
  // ignored as always, but a typo must not switch an ability off unseen.
  std::vector<std::string> Unknown;
};

// Decodes TOML text into a fresh record. Keys bind exactly, then ignoring
// letter case; unknown keys and tables are ignored, each listed in Unknown
// with the closest known name where one is close; missing keys stay zero.
// A malformed document, a value of the wrong type or an out-of-range number is
// an error naming the key. `source` names the input in error texts.
// [monitor] listen must be "host:port" (port 1..65535) with a loopback host
// ("localhost", 127.0.0.0/8, "::1") unless allow_remote is true.
// Every problem of the document is reported, one line each (a document that
// is not TOML at all: that one).
util::Result<Config> ParseConfig(std::string_view toml_text, std::string_view source);

// A program whose settings are made from the record.
enum class Program { kReplicate, kDump };

// Fails with every problem of `c` for `program`, one line each, in the
// order the keys are declared: the checks ParseConfig makes (here without
// its source prefix) and those of the keys `program` reads ([mysql] port and
// [forum] type; for replicate also [mysql] server_id and [watch]
// include_table_regex; for dump the [dump] table and its sizes).
util::Status CheckFor(const Config& c, Program program);

// Splits [monitor] listen "host:port" (a bracketed IPv6 host allowed; the
// brackets go) into host and port. Fails when it is not host:port with a
// port 1..65535, or names a host other than loopback ("localhost",
// 127.0.0.0/8, "::1") while `allow_remote` is false.
util::Result<std::pair<std::string, uint16_t>> SplitListen(const std::string& listen, bool allow_remote);

// Reads the plain TOML file at `file`.
util::Result<Config> LoadConfig(const std::string& file);

// Reads the encrypted form at `file` (Base64 of an XXTEA ciphertext whose last
// word is the plaintext length) with the 16-byte `key`. An empty decryption
// is the error "解密配置文件失败".
util::Result<Config> DecryptConfig(const std::string& file, std::string_view key);

// The configuration cipher key from the deployment setting FORUMSYNC_CONFIG_KEY
// (exactly 16 printable ASCII characters) or FORUMSYNC_CONFIG_KEY_FILE (a file
// holding them; one trailing line feed ignored). Errors name the setting,
// never the key.
util::Result<std::string> ConfigKeyFromEnvironment();

// Checks that `key` is 16 printable ASCII characters; `origin` names where it
// came from in the error text.
util::Status ValidateConfigKey(std::string_view key, std::string_view origin);

}  // namespace config

namespace util {
class Logger;
}

namespace config {

struct SiteSettings;

// The folder the log file goes in: `log_dir` made absolute when it is not
// empty (the -log-dir option), else "<directory of argv0, made absolute>/log".
// A program started by bare name through PATH gets the working directory.
std::string LogDirectory(std::string_view argv0, std::string_view log_dir = {});

// Points `log` at "<LogDirectory(argv0, log_dir)>/<site.hostname>.log":
// creates the folder (0777 before umask; an existing one is fine), opens the
// file for appending (0666 before umask). On failure `log` keeps writing to
// standard error and the error is returned.
util::Status initLogger(const SiteSettings& site, std::string_view argv0, util::Logger& log,
                        std::string_view log_dir = {});

}  // namespace config
