// A forum layout as the programs see it: its name, its tables, how to make
// its adapter and, where it has them, its bulk exporters. Each layout folder
// defines one; the registry (lib/layouts) lists them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/forumkit/export.h"
#include "lib/forumkit/handler.h"
#include "lib/forumkit/resync.h"

namespace forumkit {

// What an adapter is made from.
struct AdapterSettings {
  std::shared_ptr<const mysql::Session> db;  // the forum database session (unused by some layouts)
  std::string database;                      // the schema of the watched tables
  std::string table_prefix;                  // [forum] table_prefix
};

struct Layout {
  // The configuration's forum.type in lower case ("discuz").
  std::string_view name;
  // The watched tables, without schema and prefix.
  std::span<const std::string_view> tables;
  // The adapter of `replicate`.
  std::unique_ptr<ForumEventHandler> (*adapter)(AdapterSettings settings) = nullptr;
  // The exporters of `dump` (members first, then threads); null when the
  // layout has none.
  std::vector<Export> (*exports)(const ExportSettings& settings) = nullptr;
  // The tables a re-sync walks (members first, then threads), in the
  // database the adapter watches; must outlive the program (constants).
  std::span<const ResyncTable> resync;
};

// Whether forum.type `type` names layout `name`: `type` upper-cased (ASCII
// letters, and U+0131 and U+017F, whose upper cases are I and S; no trimming)
// equals `name` upper-cased.
bool ForumTypeIs(std::string_view type, std::string_view name);

}  // namespace forumkit
