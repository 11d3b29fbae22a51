#include <cstdlib>
#include <string_view>

#include "lib/binlog/ddl.h"
#include "tests/fuzz/targets.h"

namespace fuzz {
namespace {

binlog::LayoutPtr Layout(const char* schema, const char* name, std::initializer_list<const char*> columns) {
  auto l = std::make_shared<binlog::KnownLayout>();
  l->info.schema = schema;
  l->info.name = name;
  l->info.default_charset = "gbk";
  for (const char* c : columns) {
    l->info.columns.push_back(c);
    l->info.unsigned_.push_back(false);
    l->info.charsets.push_back("gbk");
    l->info.data_types.push_back("varchar");
  }
  return l;
}

// What ApplyDdl must keep true whatever the statement: each present layout
// has as many signedness flags, character sets and types as columns and
// carries its own table's name; each change is reported once and is what
// the map holds.
void Check(const binlog::LayoutMap& layouts, const std::vector<binlog::LayoutChange>& changes) {
  for (const auto& [key, l] : layouts) {
    if (!l) std::abort();
    if (!l->present) continue;
    const binlog::TableInfo& t = l->info;
    const size_t n = t.columns.size();
    if (t.unsigned_.size() != n || t.charsets.size() != n || t.data_types.size() != n) std::abort();
    if (t.schema + "." + t.name != key) std::abort();
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    for (size_t j = i + 1; j < changes.size(); ++j) {
      if (changes[i].table == changes[j].table) std::abort();
    }
    auto it = layouts.find(changes[i].table);
    if ((it == layouts.end()) != !changes[i].layout) std::abort();
    if (it != layouts.end() && it->second != changes[i].layout) std::abort();
  }
}

}  // namespace

int DdlStatements(std::span<const uint8_t> data) {
  if (data.empty()) return 0;
  const bool escapes = (data[0] & 1) == 0;
  const std::string_view query(reinterpret_cast<const char*>(data.data() + 1), data.size() - 1);
  const binlog::Ddl ddl = binlog::ParseDdl(query, "db", escapes);
  if (ddl.kind == binlog::Ddl::kDeclined && ddl.reason.empty()) std::abort();
  binlog::LayoutMap layouts = {{"db.t", Layout("db", "t", {"id", "name", "note"})},
                               {"db.u", Layout("db", "u", {"a"})}};
  const auto follow = [](std::string_view key) { return key == "db.t" || key == "db.u" || key == "db.v"; };
  Check(layouts, binlog::ApplyDdl(ddl, layouts, follow));
  // Reading the same text again gives the same steps.
  const binlog::Ddl again = binlog::ParseDdl(query, "db", escapes);
  if (again.kind != ddl.kind || again.steps.size() != ddl.steps.size() || again.tables != ddl.tables) std::abort();
  return 0;
}

}  // namespace fuzz
