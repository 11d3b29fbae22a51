// The forum adapters' tests as one table: a row per layout (its adapter made
// through the registry, the fixture files of its forum database, its table
// prefix and the function that builds its cases). adapters.cpp holds the
// table and the tests; the layouts' cases live in <layout>_cases.cpp.
// Rows whose adapter reads no database run as unit tests (adapters_test.cpp),
// the others against the server (adapters_itest.cpp).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/forumkit/handler.h"
#include "lib/util/value.h"
#include "tests/fixtures/adapter_cases.h"
#include "tests/support/test_env.h"

namespace adapters {

// The forum a layout's cases are written against.
struct Forum {
  std::string db;                       // the schema of the watched tables
  fixtures::ForumDb* loaded = nullptr;  // its loaded fixtures; null for a layout without

  // The column names of `table` in the loaded forum; a test failure and none
  // when there is no loaded forum.
  std::vector<std::string> ColumnNames(std::string_view table) const;
};

// An insert whose row becomes visible to readers only after its event is
// handled: the record must wait for it.
struct LateInsert {
  const char* name;
  std::string table;        // schema.table of the insert event
  util::Row image;          // the event's row
  std::string late_insert;  // SQL writing the row, run a few milliseconds after the event is handled
  std::string expected;     // a part of the record that only the written row gives
  std::string before = {};  // SQL run before the event (empty: none)
};

// A change whose binlog event reaches replicate before other readers see its
// commit (the binary log is written, then the engine commits): a completion
// read in that moment finds the row as it was before. Here the change is
// made inside a transaction on InnoDB tables and committed only when the
// completion runs a statement a second time (reads a row again), so a
// completion that never reads again gives the state before the change.
struct HeldChange {
  const char* name;
  std::vector<std::string> innodb;  // tables converted to InnoDB (after `before`)
  std::string table;                // schema.table of the update event
  std::vector<util::Row> rows;      // its before and after images, full rows
  std::string change;               // SQL of the change, held uncommitted
  std::string expected;             // a part of the record that only the changed row gives
  std::string before = {};          // SQL run and committed before the change (empty: none)
  std::string prefix = {};          // the adapter's table prefix (empty: the row's)
};

// Rows of one of the layout's re-sync tables, as the re-sync reads them (the
// columns forumkit::ResyncColumns names, typed as row images are), and ids
// without a row: their records, completed one at a time and in one batch
// (LoadRowDataBatch), must give the same documents.
struct BatchRows {
  const char* table;             // the re-sync table's name ("members")
  std::vector<util::Row> rows;   // shown, hidden, and rows the database no longer has
  std::vector<uint64_t> gone;    // ids without a row
};

// A forum installed in a legacy character set, read through connections in
// several character sets: the documents carry UTF-8.
struct LegacyDocuments {
  std::vector<fixtures::LegacyCase> forums;  // empty: the layout has no such cases
  // Converts the forum's tables to `text`'s character set and writes its
  // name, subject and text into the rows the events below read.
  bool (*write)(fixtures::ForumDb& forum, const fixtures::LegacyText& text) = nullptr;
  std::string members;             // schema.table of a member update
  std::vector<util::Row> member;   // its before and after images
  std::string threads;             // schema.table of a thread update
  std::vector<util::Row> thread;   // its before and after images
};

// What one layout's adapter is held to, on one forum.
struct LayoutCases {
  // The adapter's table names as its own getters give them (null: none to
  // check), and what they must be.
  std::vector<std::string> (*table_names)(const forumkit::ForumEventHandler& adapter) = nullptr;
  std::vector<std::string> want_table_names;
  // Tables beyond the declared ones that Handles must take, and refuse.
  std::vector<std::string> handled, not_handled;
  // A fixture table and a row image of the layout's helpers: the image's
  // value kinds must be those the binlog client gives for that table.
  std::vector<std::pair<std::string, util::Row>> images;
  // Row events and the records they give (fixtures::RunEvent's form).
  std::vector<fixtures::EventCase> events;
  // LoadRowData must hand back every record of `events` as Analysis made it
  // (an adapter that completes nothing from the database).
  bool load_keeps_records = false;
  std::vector<LateInsert> late_inserts;  // empty: the layout has no such cases
  std::vector<HeldChange> held_changes;  // empty: the layout completes nothing from the database
  std::vector<BatchRows> batch;          // empty: as held_changes
  std::string long_text;                 // SQL giving a document of `batch` a very long text
  LegacyDocuments legacy;
};

// One layout in the table.
struct LayoutRow {
  // forum.type, looked up in the registry.
  std::string_view type;
  // tests/fixtures SQL files loaded into a scratch database; none: the
  // adapter reads no database and the row needs no server.
  std::vector<std::string_view> fixtures = {};
  // The watched schema of a row without fixtures.
  std::string_view schema = {};
  // [forum] table_prefix.
  std::string prefix;
  // The layout's cases on `forum` (loaded from `fixtures`, or none).
  LayoutCases (*cases)(const Forum& forum) = nullptr;
};

// Every layout's row, in a fixed order.
std::span<const LayoutRow> Table();

// The rows that need a server (`server`), or that need none.
std::vector<const LayoutRow*> RowsNeedingServer(bool server);

// Prints the row's layout type: gtest shows it as GetParam() and ctest names
// the row's tests by it ("Layouts/AdapterTest.EventsToRecords/discuz").
void PrintTo(const LayoutRow* row, std::ostream* os);

// The tests of one row (adapters.cpp); a test program instantiates it over
// the rows it can run. Every failure names the layout.
class AdapterTest : public ::testing::TestWithParam<const LayoutRow*> {
 protected:
  AdapterTest();
  // Skips a row with fixtures when no server is configured.
  void SetUp() override;

  const LayoutRow& row() const { return *GetParam(); }
  // A fresh scratch database loaded from the row's fixtures; null for a row
  // without. Loaded(…) says whether loading worked.
  std::unique_ptr<fixtures::ForumDb> LoadForum() const;
  bool Loaded(const std::unique_ptr<fixtures::ForumDb>& forum) const;
  // `forum` (LoadForum's result) as the row's cases see it.
  Forum ForumOf(fixtures::ForumDb* forum) const;
  // The row's adapter from the registry, on `session` for schema `db`; null
  // and a test failure when the registry has no such layout.
  std::unique_ptr<forumkit::ForumEventHandler> Adapter(std::shared_ptr<const mysql::Session> session,
                                                       const std::string& db) const;
  // The same with table prefix `prefix`.
  std::unique_ptr<forumkit::ForumEventHandler> Adapter(std::shared_ptr<const mysql::Session> session,
                                                       const std::string& db, const std::string& prefix) const;

 private:
  ::testing::ScopedTrace layout_trace_;
  std::optional<testenv::MysqlServer> srv_;
};

// The layouts' cases (<layout>_cases.cpp).
LayoutCases DiscuzCases(const Forum& forum);
LayoutCases CorvalleCases(const Forum& forum);
LayoutCases TarnwickCases(const Forum& forum);
LayoutCases PhpwindCases(const Forum& forum);

}  // namespace adapters
