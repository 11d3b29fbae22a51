/*
 * Turns TOML text into a Config and collects what is wrong with its values. The declarations in
 * kTables drive the whole run: BindTable writes the document's values into the records, CheckTable
 * judges them, and ListUnknown names what no declaration matches. Plain and encrypted files differ
 * only in how their text is obtained, and both end in ParseConfig. Binding is finished for all
 * tables before the first check runs, because a check may read a neighbouring key. Binding and
 * check problems are gathered and reported together, while a syntax error ends the load at once.
 * Checks that concern a single program wait for CheckFor, which takes a finished Config.
 */
#include "node/config/config.h"

#include <algorithm>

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
#include <tuple>
#include <type_traits>

#include <toml++/toml.h>

#include "lib/binlog/schema.h"
#include "lib/layouts/registry.h"
#include "node/config/crypt.h"
#include "lib/util/ascii.h"

namespace config {
namespace {

// Says that decrypting the configuration file failed; DecryptConfig returns it as it stands,
// without the path.
constexpr std::string_view kDecryptFailed = "解密配置文件失败";

// The node bound to member `name` of `table`: the exact key, else the first
// key equal to it ignoring letter case.
const toml::node* Find(const toml::table& table, std::string_view name) {
  // TOML keys are case-sensitive, so one table may hold both "port" and "Port"; looking for the
  // exact key first makes the spelling declared in kTables win.
  if (const toml::node* n = table.get(name)) return n;
  for (const auto& [k, v] : table) {
    if (util::EqualsIgnoreCase(k.str(), name)) return &v;
  }
  return nullptr;
}

// The article is part of the name, so that WrongType can put it straight into "expected an
// integer, found a string".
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

// Binds the members of one table, one problem per key that does not fit.
class Binder {
 public:
  // Keeps views and references, no copies: the source name, the table and the problem list must
  // outlive the binder, which BindTable therefore uses as a local.
  Binder(std::string_view source, std::string_view table_name, const toml::table& table,
         std::vector<std::string>& problems)
      : source_(source), table_name_(table_name), table_(table), problems_(problems) {}

  // Binds `key` to `out` when the table has it; its type comes from `out`.
  template <class T>
  void Bind(std::string_view key, T& out) {
    // A missing key leaves `out` untouched, and so does a value of the wrong type; that is how a
    // member's initializer serves as the key's default.
    const toml::node* n = Find(table_, key);
    if (!n) return;
    if constexpr (std::is_same_v<T, std::string>) {
      if (const auto* s = n->as_string()) {
        out = s->get();
      } else {
        WrongType(key, *n, "a string");
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      // Must come before the integer branch: bool counts as an integral type too, and `true` would
      // otherwise be refused as not being an integer.
      if (const auto* b = n->as_boolean()) {
        out = b->get();
      } else {
        WrongType(key, *n, "a boolean");
      }
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      TextList(key, *n, out);
    } else {
      // A member of another type, a double for instance, stops the build here instead of being
      // skipped at run time.
      static_assert(std::is_integral_v<T>, "a key binds text, a boolean, an integer or a list of text");
      Integer(key, *n, out);
    }
  }

 private:
  // TOML integers arrive as int64_t. An unsigned member gets a range test first, since the cast
  // would wrap silently: for a uint32_t, 4294967296 would become 0 and -1 would become 4294967295.
  template <class Int>
  void Integer(std::string_view key, const toml::node& n, Int& out) {
    const auto* i = n.as_integer();
    if (!i) {
      WrongType(key, n, "an integer");
      return;
    }
    const int64_t v = i->get();
    if constexpr (std::is_unsigned_v<Int>) {
      // The sign is tested first, so the cast to uint64_t sees only values it keeps. For a
      // uint64_t member the second half can't be true, as an int64_t never exceeds its maximum.
      if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<Int>::max()) {
        Fail(key, n, std::to_string(v) + " is out of range 0.." + std::to_string(std::numeric_limits<Int>::max()));
        return;
      }
    }
    out = static_cast<Int>(v);
  }

  void TextList(std::string_view key, const toml::node& n, std::vector<std::string>& out) {
    const auto* a = n.as_array();
    if (!a) {
      WrongType(key, n, "an array of strings");
      return;
    }
    // Collected aside and moved to `out` only when every element is text, so a bad element leaves
    // the default list whole rather than half replaced. The first bad element ends the loop and is
    // the one reported, with its own line.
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

  void WrongType(std::string_view key, const toml::node& n, std::string_view want) {
    Fail(key, n, "expected " + std::string(want) + ", found " + std::string(TypeName(n)));
  }

  // Builds messages such as "app.toml:12: [mysql] port: expected an integer, found a string". The
  // line is left out when the parser recorded none (0).
  void Fail(std::string_view key, const toml::node& n, const std::string& what) {
    std::string m(source_);
    if (n.source().begin.line > 0) m.append(":").append(std::to_string(n.source().begin.line));
    m.append(": [").append(table_name_).append("] ").append(key).append(": ").append(what);
    problems_.push_back(std::move(m));
  }

  std::string_view source_;
  std::string_view table_name_;
  const toml::table& table_;
  std::vector<std::string>& problems_;
};

// Reads the whole file in binary mode, so the bytes come back unchanged. An empty file gives an
// empty string, not a failure.
util::Result<std::string> ReadFile(const std::string& path) {
  // A directory opens for reading and reads as nothing, which would surface
  // later as a failed decryption or an empty configuration.
  struct stat st {};
  // A failing stat is not reported here: the open below fails as well for a missing file and gives
  // the reason.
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

// ---- The keys ----
//
// Each key is declared once below: its TOML name, the record member it binds
// to (whose type is the key's and whose initializer is its default), and,
// where not every value of that type will do, its check and who runs it.

// Who runs a key's check: every load (ParseConfig, so also config-crypt),
// or the settings of a program that reads the key.
enum CheckedBy : unsigned { kEveryLoad = 1, kReplicate = 2, kDump = 4, kBothPrograms = kReplicate | kDump };

// Whatever is not kReplicate counts as dump, so a further Program value needs a bit of its own and
// a case here.
unsigned Bit(Program p) { return p == Program::kReplicate ? kReplicate : kDump; }

// What is wrong with a key's value, as the whole message (`label` is
// "[table] key"); nullopt when nothing is. The record is there for the
// checks that depend on a neighbour.
using Problem = std::optional<std::string>;
// A plain function pointer, so a check keeps no state; what it needs besides the value comes from
// `c`. The label is the check's own to put into its message, as CheckTable does not add it.
template <class T>
using Check = Problem (*)(std::string_view label, const T& value, const Config& c);

// `Rec` and `T` both follow from the member pointer, so a key can't be declared with a type other
// than its member's. `checked_by` is a set of CheckedBy bits; 0 goes with keys that have no check.
template <class Rec, class T>
struct Key {
  std::string_view name;
  T Rec::*member;
  unsigned checked_by = 0;
  Check<T> check = nullptr;  // null: every value of the type
};
// Spelled out for compilers without class template argument deduction for
// aggregates (clang before 17).
template <class Rec, class T>
Key(std::string_view, T Rec::*) -> Key<Rec, T>;
// The check comes in as its own type C and is converted to Check<T> when the Key is built, T being
// taken from the member alone. A check written for another value type thus fails to compile:
// TcpPort, for example, fits only a uint64_t member.
template <class Rec, class T, class C>
Key(std::string_view, T Rec::*, unsigned, C) -> Key<Rec, T>;

// A TOML table: its name, where its record lives in Config (the record, or
// an optional one that is absent without the table), and the programs that
// refuse a configuration without it.
template <class Place, class... Keys>
struct Table {
  std::string_view name;
  Place Config::*place;
  unsigned required_by;
  std::tuple<Keys...> keys;
};
template <class Place, class... Keys>
Table(std::string_view, Place Config::*, unsigned, std::tuple<Keys...>) -> Table<Place, Keys...>;

// Emplace gives BindTable the record to write to: a plain record as it is, an optional one created
// on first use. After binding, an optional record exists exactly when the document had its table.
template <class Rec>
Rec& Emplace(Rec& r) { return r; }
template <class Rec>
Rec& Emplace(std::optional<Rec>& r) { return r ? *r : r.emplace(); }
// The reading side of Emplace, null only for an absent optional record. A plain record is always
// present, so `required_by` has an effect only for tables whose record is optional.
template <class Rec>
const Rec* Present(const Rec& r) { return &r; }
template <class Rec>
const Rec* Present(const std::optional<Rec>& r) { return r ? &*r : nullptr; }

// `note` follows the upper bound directly and so brings its own comma: 11 in 0..10 with kZeroNever
// reads "11 is out of range (0..10, 0 for never)".
Problem OutOfRange(std::string_view label, int64_t value, int64_t lo, int64_t hi, std::string_view note) {
  return std::string(label) + ": " + std::to_string(value) + " is out of range (" + std::to_string(lo) + ".." +
         std::to_string(hi) + std::string(note) + ")";
}

// The member is 64 bits wide, so 70000 binds without complaint and is refused here, with a message
// that speaks of ports.
Problem TcpPort(std::string_view label, const uint64_t& port, const Config&) {
  if (port >= 1 && port <= 65535) return std::nullopt;
  return std::string(label) + ": " + std::to_string(port) + " is not a TCP port (1..65535)";
}

// Only 0 needs a test: binding to a uint32_t has already refused negative numbers and those above
// 4294967295.
Problem ReplicaId(std::string_view label, const uint32_t& id, const Config&) {
  if (id != 0) return std::nullopt;
  return std::string(label) +
         ": 0 is not a replica id: set it to a replica id of its own (1..4294967295) that no other replica of the "
         "server uses";
}

Problem AtLeastOne(std::string_view label, const int64_t& value, const Config&) {
  if (value >= 1) return std::nullopt;
  return std::string(label) + " must be at least 1, got " + std::to_string(value);
}

// The notes a range's message gives for its 0 (template arguments, so one
// check serves every ranged key).
constexpr char kNoNote[] = "";
constexpr char kZeroAutomatic[] = ", 0 for automatic";
constexpr char kZeroNever[] = ", 0 for never";
constexpr char kZeroNoLimit[] = ", 0 for no limit";

// Both ends are inclusive. `Note` has to name a constexpr array such as kZeroNever, because a
// string literal can't be a template argument.
template <int64_t Lo, int64_t Hi, const char* Note = kNoNote>
Problem InRange(std::string_view label, const int64_t& value, const Config&) {
  if (value >= Lo && value <= Hi) return std::nullopt;
  return OutOfRange(label, value, Lo, Hi, Note);
}

Problem ListenAddress(std::string_view label, const std::string& listen, const Config& c) {
  if (listen.empty()) return std::nullopt;
  auto split = SplitListen(listen, c.Monitor.AllowRemote);
  if (split) return std::nullopt;
  return std::string(label) + ": " + split.error().message();
}

// The layouts are looked up as the programs look them up: any letter case.
Problem ForumType(std::string_view, const std::string& type, const Config&) {
  auto layout = layouts::Find(type);
  if (layout) return std::nullopt;
  return layout.error().message() + " \"" + type + "\"";
}

// Compiled as the binlog client compiles them.
Problem TablePatterns(std::string_view label, const std::vector<std::string>& patterns, const Config&) {
  // The compiled filter is dropped; only whether the patterns compile matters here.
  auto filter = binlog::TableFilter::Create(patterns);
  if (filter) return std::nullopt;
  return std::string(label) + ": " + filter.error().message();
}

// One entry here is enough for a key to be bound, checked, known to ListUnknown and offered as a
// suggestion. The order of the entries is the order in which binding and check problems are
// reported. A default must pass its kEveryLoad check, or a file that omits the key would not load.
// Only [dump] is required, and only by the dump program.
const auto kTables = std::tuple{
    Table{"mysql", &Config::Mysql, 0u,
          std::tuple{Key{"host", &mysqlCfg::Host},  // empty: localhost, for every connection
                     Key{"port", &mysqlCfg::Port, kBothPrograms, TcpPort},
                     Key{"user", &mysqlCfg::User},
                     Key{"password", &mysqlCfg::Password},
                     Key{"charset", &mysqlCfg::Charset},
                     Key{"server_id", &mysqlCfg::ServerId, kReplicate, ReplicaId}}},
    Table{"dump", &Config::Dump, unsigned{kDump},
          std::tuple{Key{"member_bulk_size", &dump::MemberBulkSize, kDump, AtLeastOne},
                     Key{"thread_bulk_size", &dump::ThreadBulkSize, kDump, AtLeastOne},
                     Key{"thread_condition", &dump::ThreadCondition},
                     Key{"concurrency", &dump::Concurrency, kDump, AtLeastOne},
                     Key{"where", &dump::Condition}}},
    Table{"watch", &Config::Watch, 0u,
          std::tuple{Key{"include_table_regex", &watchCfg::IncludeTableRegex, kReplicate, TablePatterns}}},
    Table{"forum", &Config::Forum, 0u,
          std::tuple{Key{"type", &forumCfg::Type, kBothPrograms, ForumType},
                     Key{"charset", &forumCfg::Charset},
                     Key{"database", &forumCfg::Database},
                     Key{"table_prefix", &forumCfg::TablePrefix}}},
    Table{"site", &Config::Site, 0u,
          std::tuple{Key{"hostname", &siteCfg::Hostname},
                     Key{"notify_url", &siteCfg::NotifyUrl},
                     Key{"enable_gzip", &siteCfg::EnableGzip},
                     Key{"token", &siteCfg::Token},
                     Key{"max_per_second", &siteCfg::MaxPerSecond, kEveryLoad,
                         InRange<0, kMaxPerSecond, kZeroNoLimit>}}},
    Table{"replicate", &Config::Replicate, 0u,
          std::tuple{Key{"state_dir", &replicateCfg::StateDir},
                     Key{"in_flight", &replicateCfg::InFlight, kEveryLoad, InRange<1, kMaxInFlight>},
                     Key{"db_connections", &replicateCfg::DbConnections, kEveryLoad,
                         InRange<0, kMaxDbConnections, kZeroAutomatic>},
                     Key{"dead_letter_after", &replicateCfg::DeadLetterAfter, kEveryLoad,
                         InRange<0, kMaxDeadLetterAfter, kZeroNever>},
                     Key{"resync_chunk_rows", &replicateCfg::ResyncChunkRows, kEveryLoad,
                         InRange<1, kMaxResyncChunkRows>}}},
    Table{"monitor", &Config::Monitor, 0u,
          std::tuple{Key{"listen", &monitorCfg::Listen, kEveryLoad, ListenAddress},
                     Key{"allow_remote", &monitorCfg::AllowRemote}}},
};

// How many single-character edits turn `a` into `b`, a '-' for a '_' and
// letter case not counted.
size_t EditDistance(std::string_view a, std::string_view b) {
  auto same = [](char x, char y) {
    if (x == '-') x = '_';
    if (y == '-') y = '_';
    return util::EqualsIgnoreCase(std::string_view(&x, 1), std::string_view(&y, 1));
  };
  // Levenshtein distance in a single row: after round i, row[j] is the distance between the first
  // i characters of `a` and the first j of `b`. Swapped letters cost two edits, so "prot" is 2
  // from "port", while "State-Dir" is 0 from "state_dir".
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // `row[j]` still holds the previous round's value; it is kept because the next column needs
      // it as its diagonal once this cell is overwritten.
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// " (did you mean X?)" for the closest of `known` within two edits of
// `name` (`before` and `after` around it), or "".
std::string Suggestion(std::string_view name, const std::vector<std::string_view>& known, std::string_view before,
                       std::string_view after) {
  std::string_view best;
  // One more than the two edits allowed. The strict comparison below keeps the first declared name
  // on a tie: for "prot", "port" at 2 is taken and "host" at 3 is not.
  size_t best_distance = 3;
  for (std::string_view k : known) {
    const size_t d = EditDistance(name, k);
    if (d < best_distance) best = k, best_distance = d;
  }
  if (best.empty()) return {};
  return " (did you mean " + std::string(before) + std::string(best) + std::string(after) + "?)";
}

// Binds table `t` of `doc` when the document has it.
template <class Place, class... Keys>
void BindTable(const toml::table& doc, std::string_view source, const Table<Place, Keys...>& t, Config& c,
               std::vector<std::string>& problems) {
  // Without the table nothing is touched: a plain record keeps its defaults and an optional one
  // stays absent.
  const toml::node* n = Find(doc, t.name);
  if (!n) return;
  const toml::table* table = n->as_table();
  if (!table) {
    problems.push_back(std::string(source) + ": [" + std::string(t.name) + "]: expected a table, found " +
                       std::string(TypeName(*n)));
    return;
  }
  // Done only once the node is known to be a table, and before any key is looked at, so even an
  // empty [dump] creates its record and counts as present in CheckTable.
  auto& rec = Emplace(c.*t.place);
  Binder b(source, t.name, *table, problems);
  // Goes through the declared keys, not those in the document; a key that isn't declared passes
  // unnoticed here and is left to ListUnknown.
  std::apply([&](const auto&... k) { (b.Bind(k.name, rec.*k.member), ...); }, t.keys);
}

// Adds to `unknown` the tables of `doc` and the keys of its known tables
// that no setting reads.
void ListUnknown(const toml::table& doc, std::string_view source, std::vector<std::string>& unknown) {
  // Collected up front, since a misspelled table is compared with all the known names.
  std::vector<std::string_view> tables;
  std::apply([&](const auto&... t) { (tables.push_back(t.name), ...); }, kTables);
  for (const auto& [name, node] : doc) {
    const std::string_view n = name.str();
    bool known = false;
    std::apply(
        [&](const auto&... t) {
          // Called for each declared table in turn; `known` makes the calls after a match return
          // at once. Names are compared without letter case, as Find does, so a key that was bound
          // is not listed as unknown.
          auto look = [&](const auto& table) {
            if (known || !util::EqualsIgnoreCase(n, table.name)) return;
            known = true;
            const toml::table* keys = node.as_table();
            if (!keys) return;  // a problem already
            std::vector<std::string_view> names;
            std::apply([&](const auto&... k) { (names.push_back(k.name), ...); }, table.keys);
            for (const auto& [key, value] : *keys) {
              const std::string_view kn = key.str();
              if (std::none_of(names.begin(), names.end(),
                               [&](std::string_view k) { return util::EqualsIgnoreCase(kn, k); })) {
                unknown.push_back(std::string(source) + ": [" + std::string(table.name) + "] " + std::string(kn) +
                                  ": unknown key, ignored" + Suggestion(kn, names, "", ""));
              }
            }
          };
          (look(t), ...);
        },
        kTables);
    // A plain value above the first table header, such as `port = 3306` on its own, gets no
    // suggestion, because the names in `tables` are those of tables, not keys.
    if (!known && !node.is_table()) {
      unknown.push_back(std::string(source) + ": " + std::string(n) + ": a key outside every table, ignored");
    } else if (!known) {
      // The brackets go around the suggested name too: [mysq1] gives "(did you mean [mysql]?)".
      unknown.push_back(std::string(source) + ": [" + std::string(n) + "]: unknown table, ignored" +
                        Suggestion(n, tables, "[", "]"));
    }
  }
}

// The problems of table `t` of `c` for the checks in `checked_by`.
template <class Place, class... Keys>
void CheckTable(const Table<Place, Keys...>& t, const Config& c, unsigned checked_by,
                std::vector<std::string>& problems) {
  // Null only for an optional record whose table the document lacked.
  const auto* rec = Present(c.*t.place);
  if (rec == nullptr) {
    // No table is required by kEveryLoad, so a file without [dump] still parses; CheckFor refuses
    // it for the dump program alone.
    if ((t.required_by & checked_by) == 0) return;
    // Named with the keys that must be set in it.
    std::string keys;
    // Lists only the keys checked for this caller, those without a check being optional: for dump
    // this gives "member_bulk_size, thread_bulk_size, concurrency". The casts to void give both
    // arms of the conditional the same type.
    std::apply(
        [&](const auto&... k) {
          ((k.checked_by & checked_by ? (void)keys.append(keys.empty() ? "" : ", ").append(k.name) : void()), ...);
        },
        t.keys);
    problems.push_back("the configuration has no [" + std::string(t.name) + "] table (" + keys + ")");
    return;
  }
  auto one = [&](const auto& k) {
    // One shared bit is enough, so a kBothPrograms check runs for either program, and once even
    // when several bits match.
    if (k.check == nullptr || (k.checked_by & checked_by) == 0) return;
    const std::string label = "[" + std::string(t.name) + "] " + std::string(k.name);
    if (Problem p = k.check(label, (*rec).*k.member, c)) problems.push_back(std::move(*p));
  };
  std::apply([&](const auto&... k) { (one(k), ...); }, t.keys);
}

// dump of a layout without exporters: refused, where it used to export
// nothing and end as if it had succeeded.
Problem DumpExporters(const Config& c) {
  auto layout = layouts::Find(c.Forum.Type);
  if (!layout || (*layout)->exports != nullptr) return std::nullopt;  // an unknown type is ForumType's
  std::string with;
  for (const forumkit::Layout* l : layouts::All()) {
    if (l->exports == nullptr) continue;
    with.append(with.empty() ? "" : " and ").append(l->name);
  }
  return "[forum] type: \"" + c.Forum.Type + "\" has no exporter: dump exports " + with +
         " forums; replicate -resync covers the other layouts";
}

// `checked_by` may combine bits, as CheckFor does. An empty result means that every check selected
// by it passed.
std::vector<std::string> Problems(const Config& c, unsigned checked_by) {
  std::vector<std::string> problems;
  std::apply([&](const auto&... t) { (CheckTable(t, c, checked_by, problems), ...); }, kTables);
  // A key has room for one check and [forum] type already uses it for ForumType, so this second
  // one on the same key is run separately, for dump only.
  if (checked_by & kDump) {
    if (Problem p = DumpExporters(c)) problems.push_back(std::move(*p));
  }
  return problems;
}

// Puts one problem on each line. An empty list would give an error without text, so callers test
// for problems first.
util::Error Joined(const std::vector<std::string>& problems) {
  std::string m;
  for (const std::string& p : problems) m.append(m.empty() ? "" : "\n").append(p);
  return util::Error(std::move(m));
}

}  // namespace

util::Result<std::pair<std::string, uint16_t>> SplitListen(const std::string& listen, bool allow_remote) {
  const std::string bad = "\"" + listen + "\" is not host:port";
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9100"
  // splits into "[::1]" and "9100".
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return util::Fail(bad);
  std::string host = listen.substr(0, colon);
  const std::string_view port(listen.data() + colon + 1, listen.size() - colon - 1);
  unsigned value = 0;
  // from_chars stops quietly at the first character that is not a digit, hence the test below that
  // it reached the end: "80x" is refused. "70000" converts but exceeds 65535, and a number too big
  // for `unsigned` sets `ec`.
  auto res = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || res.ec != std::errc() || res.ptr != port.data() + port.size() || value == 0 || value > 65535) {
    return util::Fail(bad);
  }
  // The brackets belong to the host:port notation, not to the address, and inet_pton would not
  // accept them: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  // Names are not resolved, so "localhost" in exactly this spelling is the one name taken as
  // loopback; another name needs allow_remote even if it points to this machine.
  bool loopback = host == "localhost";
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  }
  if (!loopback && !allow_remote) {
    return util::Fail("\"" + host + "\" is not a loopback address; set [monitor] allow_remote = true to serve other hosts");
  }
  return std::pair{std::move(host), static_cast<uint16_t>(value)};
}

// `source` only names the text in messages. A syntax error is returned alone with its line and
// column, as there is no document to bind then.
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
  std::vector<std::string> problems;
  // Binds every table even after a problem, so that one run shows all the mistakes in the file.
  std::apply([&](const auto&... t) { (BindTable(doc, source, t, c, problems), ...); }, kTables);
  // A key that did not bind keeps its default, which passes its check.
  for (std::string& p : Problems(c, kEveryLoad)) problems.push_back(std::string(source) + ": " + p);
  if (!problems.empty()) return util::Fail(Joined(problems));
  // Reached only by a configuration that loads: unknown names do not refuse it, they are left in
  // c.Unknown for the caller to report.
  ListUnknown(doc, source, c.Unknown);
  if (!c.Monitor.Listen.empty()) {
    auto listen = SplitListen(c.Monitor.Listen, c.Monitor.AllowRemote);
    if (!listen) return util::Fail(listen.error());  // checked above
    std::tie(c.Monitor.Host, c.Monitor.Port) = std::move(*listen);
  }
  return c;
}

// Repeats the checks of every load, so values changed since parsing are covered as well. The
// messages lack the file name that ParseConfig puts in front of its own.
util::Status CheckFor(const Config& c, Program program) {
  const std::vector<std::string> problems = Problems(c, kEveryLoad | Bit(program));
  if (!problems.empty()) return util::Fail(Joined(problems));
  return {};
}

util::Result<Config> LoadConfig(const std::string& file) {
  auto text = ReadFile(file);
  if (!text) return util::Fail(text.error());
  return ParseConfig(*text, file);
}

// The file holds Base64 text around XXTEA data, undone in that order before parsing. `key` is used
// as given; its form is checked by ValidateConfigKey, which this function does not call.
util::Result<Config> DecryptConfig(const std::string& file, std::string_view key) {
  auto text = ReadFile(file);
  if (!text) return util::Fail(text.error());
  auto cipher = Base64Decode(*text);
  if (!cipher) return util::Fail(cipher.error().Context(file));
  const std::string plain = XxteaDecrypt(*cipher, key);
  // Empty plain text is taken as a failed decryption, so an encrypted empty configuration is
  // refused too, though a plain empty file goes on to ParseConfig.
  if (plain.empty()) return util::Fail(std::string(kDecryptFailed));
  return ParseConfig(plain, file);
}

// XXTEA takes a 128-bit key, hence 16 bytes. `size()` counts bytes, so a non-ASCII character in
// UTF-8 counts more than once. The messages give `origin` and the length but not the key itself,
// and should stay that way, since errors tend to end up in logs.
util::Status ValidateConfigKey(std::string_view key, std::string_view origin) {
  if (key.size() != 16) {
    return util::Fail(std::string(origin) + ": the configuration key must be exactly 16 characters, got " +
                      std::to_string(key.size()));
  }
  for (char ch : key) {
    // Holds whether char is signed or not: a byte from 0x80 up is either negative and below 0x20,
    // or above 0x7E. A space (0x20) is allowed.
    if (ch < 0x20 || ch > 0x7E) {
      return util::Fail(std::string(origin) + ": the configuration key must be printable ASCII characters");
    }
  }
  return {};
}

util::Result<std::string> ConfigKeyFromEnvironment() {
  const char* inline_key = std::getenv("FORUMSYNC_CONFIG_KEY");
  const char* key_file = std::getenv("FORUMSYNC_CONFIG_KEY_FILE");
  // A variable set to nothing counts as unset, so an empty FORUMSYNC_CONFIG_KEY beside a key file
  // is no conflict.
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
    // Drops one line ending, as editors add it: first the newline, then a carriage return before
    // it, so 16 characters plus "\r\n" shrink from 18 to 16. Further blank lines or spaces stay
    // and fail the length check.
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
