#include "node/schema/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "lib/util/fd.h"

namespace schema {
namespace {

using binlog::BinlogPosition;
using binlog::ComparePositions;
using binlog::KnownLayout;
using binlog::LayoutPtr;

// One table's layout as JSON: null when unknown; {"present": false} for a
// table known not to exist; else its columns and default character set.
nlohmann::ordered_json LayoutJson(const LayoutPtr& layout) {
  if (!layout) return nullptr;
  nlohmann::ordered_json j;
  j["present"] = layout->present;
  if (!layout->present) return j;
  const binlog::TableInfo& t = layout->info;
  j["charset"] = t.default_charset;
  nlohmann::ordered_json columns = nlohmann::ordered_json::array();
  for (size_t i = 0; i < t.columns.size(); ++i) {
    nlohmann::ordered_json c;
    c["name"] = t.columns[i];
    c["type"] = i < t.data_types.size() ? t.data_types[i] : "";
    c["unsigned"] = i < t.unsigned_.size() && t.unsigned_[i];
    c["charset"] = i < t.charsets.size() ? t.charsets[i] : "";
    columns.push_back(std::move(c));
  }
  j["columns"] = std::move(columns);
  return j;
}

// The layout of table `key` from LayoutJson's form. Throws
// nlohmann::json::exception on a wrong shape.
LayoutPtr ReadLayout(const nlohmann::json& j, const std::string& key) {
  if (j.is_null()) return nullptr;
  auto l = std::make_shared<KnownLayout>();
  l->present = j.at("present").get<bool>();
  if (!l->present) return l;
  binlog::TableInfo& t = l->info;
  std::tie(t.schema, t.name) = binlog::SplitTableKey(key);
  t.default_charset = j.at("charset").get<std::string>();
  for (const nlohmann::json& c : j.at("columns")) {
    t.columns.push_back(c.at("name").get<std::string>());
    t.data_types.push_back(c.at("type").get<std::string>());
    t.unsigned_.push_back(c.at("unsigned").get<bool>());
    t.charsets.push_back(c.at("charset").get<std::string>());
  }
  return l;
}

// The text of the file at `path`; nullopt when there is none. One that
// exists but cannot be read is an error: taken as none, the start would
// read the server's current layouts and the next record would replace it.
util::Result<std::optional<std::string>> ReadText(const std::string& path) {
  const util::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return util::Fail("read the schema history " + path + ": " + util::ErrnoText(errno));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail("read the schema history " + path + ": " + util::ErrnoText(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace

util::Status History::Load(const std::string& path, Tables& tables) {
  auto text = ReadText(path);
  if (!text) return util::Fail(text.error());
  if (!*text) return {};
  const auto damaged = [&](const std::string& what) {
    return util::Fail(util::ErrorKind::kBadData, "schema history " + path + " is damaged: " + what);
  };
  try {
    const nlohmann::json j = nlohmann::json::parse(**text);
    for (const auto& [table, records] : j.at("tables").items()) {
      std::vector<Entry>& entries = tables[table];
      for (const nlohmann::json& r : records) {
        Entry e;
        e.from.file = r.at("file").get<std::string>();
        if (e.from.file.empty() || !r.at("pos").is_number_unsigned()) {
          return damaged(table + ": a record without a binlog position");
        }
        e.from.offset = r.at("pos").get<uint64_t>();
        e.layout = ReadLayout(r.at("layout"), table);
        entries.push_back(std::move(e));
      }
      std::stable_sort(entries.begin(), entries.end(),
                       [](const Entry& a, const Entry& b) { return ComparePositions(a.from, b.from) < 0; });
    }
  } catch (const nlohmann::json::exception& e) {
    return damaged(e.what());
  }
  return {};
}

util::Result<std::unique_ptr<History>> History::Open(const state::StateDir& dir, RestartFloor floor) {
  std::unique_ptr<History> h(new History(dir.File(kHistoryFile), std::move(floor)));
  if (auto st = Load(h->path_, h->tables_); !st) {
    if (!st.error().Is(util::ErrorKind::kBadData)) return util::Fail(st.error());
    return util::Fail(util::ErrorKind::kBadData, st.error().message() + ": " + kDamagedHistoryFix);
  }
  return h;
}

util::Status History::Check(const std::string& path) {
  Tables tables;
  return Load(path, tables);
}

std::vector<binlog::LayoutRecord> History::LayoutsAt(const BinlogPosition& pos) const {
  std::vector<binlog::LayoutRecord> out;
  for (const auto& [table, entries] : tables_) {
    const Entry* latest = nullptr;
    for (const Entry& e : entries) {
      if (ComparePositions(e.from, pos) > 0) break;
      latest = &e;
    }
    if (latest != nullptr) out.push_back({table, latest->layout});
  }
  return out;
}

std::vector<binlog::LayoutRecord> History::RecordedAt(const BinlogPosition& pos) const {
  std::vector<binlog::LayoutRecord> out;
  for (const auto& [table, entries] : tables_) {
    for (const Entry& e : entries) {
      if (e.from == pos) out.push_back({table, e.layout});
    }
  }
  return out;
}

void History::Add(const BinlogPosition& pos, std::span<const binlog::LayoutRecord> records) {
  for (const binlog::LayoutRecord& r : records) {
    std::vector<Entry>& entries = tables_[r.table];
    auto at = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return ComparePositions(e.from, pos) >= 0; });
    if (at != entries.end() && at->from == pos) {
      at->layout = r.layout;
    } else {
      entries.insert(at, Entry{pos, r.layout});
    }
  }
}

void History::Prune() {
  const std::optional<BinlogPosition> floor = floor_ ? floor_() : std::nullopt;
  for (auto it = tables_.begin(); it != tables_.end();) {
    std::vector<Entry>& entries = it->second;
    // Whether entries[0] is the record a start at the floor begins with.
    bool at_floor = false;
    if (floor) {
      // A start at the floor needs the latest record at or before it and
      // those after it.
      size_t latest = entries.size();
      for (size_t i = 0; i < entries.size() && ComparePositions(entries[i].from, *floor) <= 0; ++i) latest = i;
      if (latest != entries.size()) {
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(latest));
        at_floor = true;
        // A table neither known nor there at the floor, and not since,
        // needs nothing kept: a start there finds out as a start without
        // a history does.
        if (entries.size() == 1 && (!entries[0].layout || !entries[0].layout->present)) entries.clear();
      }
    }
    if (entries.size() > kMaxRecordsPerTable) {
      // The record at the floor stays: without it a start there would read
      // the rows before every later change with the server's current
      // layout. The statements of the records dropped after it are
      // followed again from it.
      const auto first = entries.begin() + (at_floor ? 1 : 0);
      entries.erase(first, entries.end() - static_cast<std::ptrdiff_t>(kMaxRecordsPerTable - (at_floor ? 1 : 0)));
    }
    it = entries.empty() ? tables_.erase(it) : std::next(it);
  }
}

util::Status History::Record(const BinlogPosition& pos, std::span<const binlog::LayoutRecord> records) {
  Add(pos, records);
  Prune();
  return Write();
}

util::Status History::Restart(const BinlogPosition& pos, std::span<const binlog::LayoutRecord> records) {
  tables_.clear();
  Add(pos, records);
  return Write();
}

size_t History::size() const {
  size_t n = 0;
  for (const auto& [table, entries] : tables_) n += entries.size();
  return n;
}

util::Status History::Write() const {
  nlohmann::ordered_json tables = nlohmann::ordered_json::object();
  for (const auto& [table, entries] : tables_) {
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const Entry& e : entries) {
      nlohmann::ordered_json r;
      r["file"] = e.from.file;
      r["pos"] = e.from.offset;
      r["layout"] = LayoutJson(e.layout);
      records.push_back(std::move(r));
    }
    tables[table] = std::move(records);
  }
  nlohmann::ordered_json j;
  j["tables"] = std::move(tables);
  // Names come as the statement or the server's connection wrote them (GBK
  // on some forums): a byte that is not UTF-8 becomes U+FFFD rather than an
  // exception that ends the stream at this statement on every start. Such
  // a name then matches no later statement's, which makes that layout
  // unknown there (read from the server), never wrong.
  const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  auto st = state::WriteFileAtomically(path_, text);
  if (!st) return util::Fail(st.error().Context("write the schema history " + path_));
  return {};
}

}  // namespace schema
