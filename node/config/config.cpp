#include "node/config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "node/config/crypt.h"

namespace config {
namespace {

constexpr std::string_view kDecryptFailed = "解密配置文件失败";

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

// The node bound to member `name` of `table`: the exact key, else the first
// key equal to it ignoring letter case.
const toml::node* Find(const toml::table& table, std::string_view name) {
  if (const toml::node* n = table.get(name)) return n;
  for (const auto& [k, v] : table) {
    if (EqualsIgnoreCase(k.str(), name)) return &v;
  }
  return nullptr;
}

std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

// Reads the members of one table, collecting the first error with its key.
class Binder {
 public:
  Binder(std::string_view source, std::string_view table_name, const toml::table* table)
      : source_(source), table_name_(table_name), table_(table) {}

  void Text(std::string_view key, std::string& out) {
    const toml::node* n = Lookup(key);
    if (!n) return;
    if (const auto* s = n->as_string()) {
      out = s->get();
    } else {
      WrongType(key, *n, "a string");
    }
  }

  void Bool(std::string_view key, bool& out) {
    const toml::node* n = Lookup(key);
    if (!n) return;
    if (const auto* b = n->as_boolean()) {
      out = b->get();
    } else {
      WrongType(key, *n, "a boolean");
    }
  }

  template <class Int>
  void Integer(std::string_view key, Int& out) {
    const toml::node* n = Lookup(key);
    if (!n) return;
    const auto* i = n->as_integer();
    if (!i) {
      WrongType(key, *n, "an integer");
      return;
    }
    const int64_t v = i->get();
    if constexpr (std::is_unsigned_v<Int>) {
      if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<Int>::max()) {
        Fail(key, *n, std::to_string(v) + " is out of range 0.." + std::to_string(std::numeric_limits<Int>::max()));
        return;
      }
    }
    out = static_cast<Int>(v);
  }

  void TextList(std::string_view key, std::vector<std::string>& out) {
    const toml::node* n = Lookup(key);
    if (!n) return;
    const auto* a = n->as_array();
    if (!a) {
      WrongType(key, *n, "an array of strings");
      return;
    }
    std::vector<std::string> items;
    items.reserve(a->size());
    for (const auto& e : *a) {
      const auto* s = e.as_string();
      if (!s) {
        WrongType(key, e, "an array of strings");
        return;
      }
      items.push_back(s->get());
    }
    out = std::move(items);
  }

  const std::optional<util::Error>& error() const { return error_; }

 private:
  const toml::node* Lookup(std::string_view key) {
    if (error_ || !table_) return nullptr;
    return Find(*table_, key);
  }

  void WrongType(std::string_view key, const toml::node& n, std::string_view want) {
    Fail(key, n, "expected " + std::string(want) + ", found " + std::string(TypeName(n)));
  }

  void Fail(std::string_view key, const toml::node& n, const std::string& what) {
    if (error_) return;
    std::string m(source_);
    if (n.source().begin.line > 0) m.append(":").append(std::to_string(n.source().begin.line));
    m.append(": [").append(table_name_).append("] ").append(key).append(": ").append(what);
    error_ = util::Error(std::move(m));
  }

  std::string_view source_;
  std::string_view table_name_;
  const toml::table* table_;
  std::optional<util::Error> error_;
};

util::Result<std::string> ReadFile(const std::string& path) {
  // A directory opens for reading and reads as nothing, which would surface
  // later as a failed decryption or an empty configuration.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return util::Fail("read " + path + ": " + util::ErrnoText(EISDIR));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Fail("open " + path + ": " + util::ErrnoText(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return util::Fail("read " + path + ": " + util::ErrnoText(errno));
  return std::move(ss).str();
}

// Splits "host:port" (a bracketed IPv6 host allowed) and checks the host is
// loopback unless remote hosts are allowed.
util::Status CheckListen(monitorCfg& m) {
  if (m.Listen.empty()) return {};
  const std::string bad = "\"" + m.Listen + "\" is not host:port";
  const size_t colon = m.Listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return util::Fail(bad);
  std::string host = m.Listen.substr(0, colon);
  const std::string_view port(m.Listen.data() + colon + 1, m.Listen.size() - colon - 1);
  unsigned value = 0;
  auto res = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || res.ec != std::errc() || res.ptr != port.data() + port.size() || value == 0 || value > 65535) {
    return util::Fail(bad);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  bool loopback = host == "localhost";
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  }
  if (!loopback && !m.AllowRemote) {
    return util::Fail("\"" + host + "\" is not a loopback address; set [monitor] allow_remote = true to serve other hosts");
  }
  m.Host = std::move(host);
  m.Port = static_cast<uint16_t>(value);
  return {};
}

}  // namespace

util::Result<Config> ParseConfig(std::string_view toml_text, std::string_view source) {
  toml::table doc;
  try {
    doc = toml::parse(toml_text, source);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return util::Fail(std::string(source) + ":" + std::to_string(b.line) + ":" + std::to_string(b.column) +
                      ": " + std::string(e.description()));
  }

  Config c;
  // Each member table: missing leaves zero values; a non-table is a type error.
  auto table = [&](std::string_view name, const toml::table*& out) -> util::Status {
    out = nullptr;
    const toml::node* n = Find(doc, name);
    if (!n) return {};
    out = n->as_table();
    if (!out) {
      return util::Fail(std::string(source) + ": [" + std::string(name) + "]: expected a table, found " +
                        std::string(TypeName(*n)));
    }
    return {};
  };
  const toml::table *mysql, *dump_t, *watch, *forum, *site, *replicate, *monitor;
  for (auto [name, out] : {std::pair{"mysql", &mysql}, std::pair{"dump", &dump_t}, std::pair{"watch", &watch},
                           std::pair{"forum", &forum}, std::pair{"site", &site}, std::pair{"replicate", &replicate},
                           std::pair{"monitor", &monitor}}) {
    if (auto st = table(name, *out); !st) return util::Fail(st.error());
  }

  std::optional<util::Error> err;
  auto check = [&err](const Binder& b) {
    if (!err && b.error()) err = b.error();
  };
  {
    Binder b(source, "mysql", mysql);
    b.Text("host", c.Mysql.Host);
    b.Integer("port", c.Mysql.Port);
    b.Text("user", c.Mysql.User);
    b.Text("password", c.Mysql.Password);
    b.Text("charset", c.Mysql.Charset);
    b.Integer("server_id", c.Mysql.ServerId);
    check(b);
  }
  if (dump_t) {
    c.Dump.emplace();
    Binder b(source, "dump", dump_t);
    b.Integer("member_bulk_size", c.Dump->MemberBulkSize);
    b.Integer("thread_bulk_size", c.Dump->ThreadBulkSize);
    b.Text("thread_condition", c.Dump->ThreadCondition);
    b.Integer("concurrency", c.Dump->Concurrency);
    b.Text("where", c.Dump->Condition);
    check(b);
  }
  {
    Binder b(source, "watch", watch);
    b.TextList("include_table_regex", c.Watch.IncludeTableRegex);
    check(b);
  }
  {
    Binder b(source, "forum", forum);
    b.Text("type", c.Forum.Type);
    b.Text("charset", c.Forum.Charset);
    b.Text("database", c.Forum.Database);
    b.Text("table_prefix", c.Forum.TablePrefix);
    check(b);
  }
  {
    Binder b(source, "site", site);
    b.Text("hostname", c.Site.Hostname);
    b.Text("notify_url", c.Site.NotifyUrl);
    b.Bool("enable_gzip", c.Site.EnableGzip);
    b.Text("token", c.Site.Token);
    check(b);
  }
  {
    Binder b(source, "replicate", replicate);
    b.Text("state_dir", c.Replicate.StateDir);
    b.Integer("in_flight", c.Replicate.InFlight);
    b.Integer("db_connections", c.Replicate.DbConnections);
    check(b);
  }
  // A [replicate] count outside its range is refused, naming it.
  auto out_of_range = [&](std::string_view key, int64_t value, int64_t lo, int64_t hi, std::string_view note) {
    return util::Fail(std::string(source) + ": [replicate] " + std::string(key) + ": " + std::to_string(value) +
                      " is out of range (" + std::to_string(lo) + ".." + std::to_string(hi) + std::string(note) +
                      ")");
  };
  if (c.Replicate.DbConnections < 0 || c.Replicate.DbConnections > kMaxDbConnections) {
    return out_of_range("db_connections", c.Replicate.DbConnections, 0, kMaxDbConnections, ", 0 for automatic");
  }
  if (c.Replicate.InFlight < 1 || c.Replicate.InFlight > kMaxInFlight) {
    return out_of_range("in_flight", c.Replicate.InFlight, 1, kMaxInFlight, "");
  }
  if (monitor) {
    Binder b(source, "monitor", monitor);
    b.Text("listen", c.Monitor.Listen);
    b.Bool("allow_remote", c.Monitor.AllowRemote);
    check(b);
    if (!err) {
      if (auto st = CheckListen(c.Monitor); !st) {
        return util::Fail(std::string(source) + ": [monitor] listen: " + st.error().message());
      }
    }
  }
  if (err) return util::Fail(*err);
  return c;
}

util::Result<Config> LoadConfig(const std::string& file) {
  auto text = ReadFile(file);
  if (!text) return util::Fail(text.error());
  return ParseConfig(*text, file);
}

util::Result<Config> DecryptConfig(const std::string& file, std::string_view key) {
  auto text = ReadFile(file);
  if (!text) return util::Fail(text.error());
  auto cipher = Base64Decode(*text);
  if (!cipher) return util::Fail(cipher.error().Context(file));
  const std::string plain = XxteaDecrypt(*cipher, key);
  if (plain.empty()) return util::Fail(std::string(kDecryptFailed));
  return ParseConfig(plain, file);
}

util::Status ValidateConfigKey(std::string_view key, std::string_view origin) {
  if (key.size() != 16) {
    return util::Fail(std::string(origin) + ": the configuration key must be exactly 16 characters, got " +
                      std::to_string(key.size()));
  }
  for (char ch : key) {
    if (ch < 0x20 || ch > 0x7E) {
      return util::Fail(std::string(origin) + ": the configuration key must be printable ASCII characters");
    }
  }
  return {};
}

util::Result<std::string> ConfigKeyFromEnvironment() {
  const char* inline_key = std::getenv("FORUMSYNC_CONFIG_KEY");
  const char* key_file = std::getenv("FORUMSYNC_CONFIG_KEY_FILE");
  const bool has_inline = inline_key != nullptr && *inline_key != '\0';
  const bool has_file = key_file != nullptr && *key_file != '\0';
  if (has_inline && has_file) {
    return util::Fail("both FORUMSYNC_CONFIG_KEY and FORUMSYNC_CONFIG_KEY_FILE are set; set only one");
  }
  if (has_inline) {
    std::string key(inline_key);
    if (auto st = ValidateConfigKey(key, "FORUMSYNC_CONFIG_KEY"); !st) return util::Fail(st.error());
    return key;
  }
  if (has_file) {
    const std::string origin = std::string("FORUMSYNC_CONFIG_KEY_FILE (") + key_file + ")";
    auto text = ReadFile(key_file);
    if (!text) return util::Fail(text.error().Context("FORUMSYNC_CONFIG_KEY_FILE"));
    std::string key = std::move(*text);
    if (key.ends_with('\n')) key.pop_back();
    if (key.ends_with('\r')) key.pop_back();
    if (auto st = ValidateConfigKey(key, origin); !st) return util::Fail(st.error());
    return key;
  }
  return util::Fail(
      "the configuration key is not set: set FORUMSYNC_CONFIG_KEY (16 characters) or "
      "FORUMSYNC_CONFIG_KEY_FILE (a file holding them)");
}

}  // namespace config
