// Each forum adapter, made through the layout registry, against its layout's
// cases: row events to the records they give, inserts whose row shows up
// late, and forums installed in a legacy character set.
#include "tests/layouts/adapters.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "lib/forumkit/visible_row.h"
#include "lib/layouts/registry.h"

namespace adapters {

std::span<const LayoutRow> Table() {
  static const std::vector<LayoutRow> kRows = {
      {.type = "discuz", .fixtures = {"discuz_x3.sql", "discuz_x3_rows.sql"}, .prefix = "pre_", .cases = DiscuzCases},
      // Events come from the cv_ tables while enrichment reads the fixed pw_
      // ones.
      {.type = "corvalle", .fixtures = {"phpwind8.sql", "phpwind8_rows.sql"}, .prefix = "cv_", .cases = CorvalleCases},
      {.type = "tarnwick", .fixtures = {"phpwind8.sql", "phpwind8_rows.sql"}, .prefix = "pw_", .cases = TarnwickCases},
      {.type = "phpwind", .schema = "bbs", .prefix = "pw_", .cases = PhpwindCases},
  };
  return kRows;
}

std::vector<const LayoutRow*> RowsNeedingServer(bool server) {
  std::vector<const LayoutRow*> out;
  for (const LayoutRow& r : Table()) {
    if (r.fixtures.empty() != server) out.push_back(&r);
  }
  return out;
}

void PrintTo(const LayoutRow* row, std::ostream* os) { *os << row->type; }

std::vector<std::string> Forum::ColumnNames(std::string_view table) const {
  if (!loaded) {
    ADD_FAILURE() << "no forum database to read the columns of " << table << " from";
    return {};
  }
  return loaded->ColumnNames(table);
}

AdapterTest::AdapterTest() : layout_trace_(__FILE__, __LINE__, "layout " + std::string(GetParam()->type)) {}

void AdapterTest::SetUp() {
  if (row().fixtures.empty()) return;
  srv_ = testenv::Mysql();
  if (!srv_) GTEST_SKIP() << "FORUMSYNC_TEST_MYSQL_PORT not set; run scripts/test";
}

std::unique_ptr<fixtures::ForumDb> AdapterTest::LoadForum() const {
  if (row().fixtures.empty()) return nullptr;
  return std::make_unique<fixtures::ForumDb>(*srv_, row().fixtures);
}

bool AdapterTest::Loaded(const std::unique_ptr<fixtures::ForumDb>& forum) const {
  return row().fixtures.empty() || (forum && forum->session());
}

Forum AdapterTest::ForumOf(fixtures::ForumDb* forum) const {
  return {forum ? forum->name() : std::string(row().schema), forum};
}

std::unique_ptr<forumkit::ForumEventHandler> AdapterTest::Adapter(std::shared_ptr<const mysql::Session> session,
                                                                  const std::string& db) const {
  return Adapter(std::move(session), db, row().prefix);
}

std::unique_ptr<forumkit::ForumEventHandler> AdapterTest::Adapter(std::shared_ptr<const mysql::Session> session,
                                                                  const std::string& db,
                                                                  const std::string& prefix) const {
  auto layout = layouts::Find(row().type);
  if (!layout) {
    ADD_FAILURE() << layout.error().message();
    return nullptr;
  }
  return (*layout)->adapter({std::move(session), db, prefix});
}

namespace {

// Analysis of every case, then LoadRowData on each of its records, marked or
// not: each must succeed and leave the record as it was.
void ExpectLoadKeepsRecords(forumkit::ForumEventHandler& h, std::span<const fixtures::EventCase> cases) {
  for (const fixtures::EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = h.Analysis(c.table, c.action, c.columns, {}, c.rows);
    if (!records) continue;  // RunCases has checked the error
    for (forumkit::HandledResp& r : *records) {
      const forumkit::HandledResp copy = r;
      auto st = h.LoadRowData(r, {});
      EXPECT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(r, copy);
    }
  }
}

}  // namespace

TEST_P(AdapterTest, EventsToRecords) {
  auto forum = LoadForum();
  ASSERT_TRUE(Loaded(forum));
  const Forum f = ForumOf(forum.get());
  const LayoutCases cases = row().cases(f);
  for (const auto& [table, image] : cases.images) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(forum) << "column kinds need a forum database";
    EXPECT_EQ(forum->ColumnKinds(table), fixtures::Kinds(image));
  }

  auto h = Adapter(forum ? forum->session() : nullptr, f.db);
  ASSERT_TRUE(h);
  if (cases.table_names) {
    EXPECT_EQ(cases.table_names(*h), cases.want_table_names);
  }
  for (const std::string& t : cases.handled) EXPECT_TRUE(h->Handles(t)) << t;
  for (const std::string& t : cases.not_handled) EXPECT_FALSE(h->Handles(t)) << t;
  fixtures::RunCases(*h, cases.events);
  if (cases.load_keeps_records) ExpectLoadKeepsRecords(*h, cases.events);
}

// The row an insert wrote may become visible to readers a moment after its
// binlog event (MyISAM concurrent inserts): its record waits for it instead of
// being dropped or sent with zeros or the nulls of a gone row. Here the row
// is written a few milliseconds after the event is handled.
TEST_P(AdapterTest, InsertWaitsForItsRowToBecomeVisible) {
  auto forum = LoadForum();
  ASSERT_TRUE(Loaded(forum));
  const LayoutCases cases = row().cases(ForumOf(forum.get()));
  if (cases.late_inserts.empty()) GTEST_SKIP() << "no late-visible insert cases for " << row().type;
  ASSERT_TRUE(forum) << "late-visible insert cases need a forum database";
  auto h = Adapter(forum->session(), forum->name());
  ASSERT_TRUE(h);
  for (const LateInsert& c : cases.late_inserts) {
    SCOPED_TRACE(c.name);
    if (!c.before.empty()) {
      ASSERT_TRUE(forum->Exec("SET SESSION sql_mode = ''; " + c.before));
    }
    std::jthread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(forum->Exec("SET SESSION sql_mode = ''; " + c.late_insert));
    });
    const std::string line = fixtures::RunEvent(*h, c.table, "insert", std::span<const util::Row>(&c.image, 1));
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
  }
}

// InnoDB shows a change to other readers only once its transaction commits,
// a moment after its binlog event went out: the record of a change whose
// commit is held back must not carry the row as it was before, but read it
// again until the change shows. Each case on a forum of its own.
TEST_P(AdapterTest, ChangeCommittedAfterItsEventIsReadAfterTheCommit) {
  for (size_t i = 0, n = 1; i < n; ++i) {
    auto forum = LoadForum();
    ASSERT_TRUE(Loaded(forum));
    const LayoutCases cases = row().cases(ForumOf(forum.get()));
    n = cases.held_changes.size();
    if (n == 0) GTEST_SKIP() << "no held commit cases for " << row().type;
    const HeldChange& c = cases.held_changes[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(forum) << "held commit cases need a forum database";
    if (!c.before.empty()) {
      ASSERT_TRUE(forum->Exec("SET SESSION sql_mode = ''; " + c.before));
    }
    for (const std::string& t : c.innodb) ASSERT_TRUE(forum->Exec("ALTER TABLE " + t + " ENGINE=InnoDB"));
    ASSERT_TRUE(forum->Exec("SET SESSION sql_mode = ''; START TRANSACTION; " + c.change));
    // The commit comes when the completion reads again: the first statement
    // it repeats.
    bool committed = false;
    std::set<std::string> ran;
    auto session = forum->SessionWithHook([&](std::string_view sql) {
      if (!committed && !ran.emplace(sql).second) committed = forum->Exec("COMMIT");
    });
    ASSERT_TRUE(session);
    auto h = Adapter(session, forum->name(), c.prefix.empty() ? row().prefix : c.prefix);
    ASSERT_TRUE(h);
    const std::string table = c.table.substr(c.table.find('.') + 1);
    const std::vector<std::string> columns = forum->ColumnNames(table), charsets = forum->ColumnCharsets(table);
    const std::string line = fixtures::RunEvent(*h, c.table, "update", c.rows, columns, charsets);
    if (!committed) {
      ASSERT_TRUE(forum->Exec("COMMIT"));
    }
    EXPECT_TRUE(committed) << "the row was read once";
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;

    // Once the change shows (the common case, and always on MyISAM), each
    // row is read once.
    bool repeated = false;
    ran.clear();
    auto counted = forum->SessionWithHook([&](std::string_view sql) { repeated |= !ran.emplace(sql).second; });
    ASSERT_TRUE(counted);
    auto again = Adapter(counted, forum->name(), c.prefix.empty() ? row().prefix : c.prefix);
    ASSERT_TRUE(again);
    EXPECT_EQ(fixtures::RunEvent(*again, c.table, "update", c.rows, columns, charsets), line);
    EXPECT_FALSE(repeated) << "a row was read again";
  }
}

namespace {

// The records a resync makes of `batch` (ResyncRecords; with `with_gone`
// also GoneRecord's for its ids without a row), appended to `out`. A table
// `tables` lacks or an id giving no record fails the test.
void BatchRecords(forumkit::ForumEventHandler& h, std::span<const forumkit::ResyncTable> tables,
                  const std::string& db, const std::string& prefix, std::span<const BatchRows> batch, bool with_gone,
                  std::vector<forumkit::HandledResp>& out) {
  for (const BatchRows& b : batch) {
    const forumkit::ResyncTable* t = nullptr;
    for (const forumkit::ResyncTable& r : tables) {
      if (r.name == b.table) t = &r;
    }
    ASSERT_TRUE(t) << b.table;
    const std::string qualified = db + "." + prefix + std::string(t->table);
    const std::vector<std::string> columns = forumkit::ResyncColumns(h, qualified, *t);
    std::vector<util::Row> rows = b.rows;
    for (forumkit::HandledResp& r : forumkit::ResyncRecords(h, qualified, *t, columns, rows)) {
      out.push_back(std::move(r));
    }
    if (!with_gone) continue;
    for (uint64_t id : b.gone) {
      auto gone = forumkit::GoneRecord(h, qualified, *t, id);
      ASSERT_TRUE(gone && *gone) << id;
      out.push_back(std::move(**gone));
    }
  }
}

}  // namespace

// A re-sync completes its chunk's records in one read per table
// (LoadRowDataBatch): the documents must be those of one record at a time,
// byte for byte, on the forum as loaded, with a very long text, and
// installed in a legacy character set (read through a connection in that
// set and in UTF-8).
TEST_P(AdapterTest, BatchCompletionGivesTheDocumentsOfOneAtATime) {
  struct Variant {
    const char* name;
    bool long_text = false;
    const fixtures::LegacyText* legacy = nullptr;
    const char* connection = "utf8mb4";
  };
  const std::vector<Variant> variants = {
      {"as loaded"}, {"a very long text", true}, {"gbk forum", false, &fixtures::kGbk, "gbk"},
      {"gbk forum, UTF-8 connection", false, &fixtures::kGbk}, {"latin1 forum", false, &fixtures::kLatin1, "latin1"}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    auto forum = LoadForum();
    ASSERT_TRUE(Loaded(forum));
    const LayoutCases cases = row().cases(ForumOf(forum.get()));
    if (cases.batch.empty()) GTEST_SKIP() << "no batch completion cases for " << row().type;
    ASSERT_TRUE(forum) << "batch completion cases need a forum database";
    if (v.long_text) {
      ASSERT_TRUE(forum->Exec(cases.long_text));
    }
    if (v.legacy) {
      ASSERT_TRUE(cases.legacy.write(*forum, *v.legacy));
    }
    auto session = forum->SessionWith(v.connection);
    ASSERT_TRUE(session);
    auto h = Adapter(session, forum->name());
    ASSERT_TRUE(h);
    auto layout = layouts::Find(row().type);
    ASSERT_TRUE(layout);
    std::vector<forumkit::HandledResp> records;
    ASSERT_NO_FATAL_FAILURE(
        BatchRecords(*h, (*layout)->resync, forum->name(), row().prefix, cases.batch, true, records));
    std::vector<forumkit::HandledResp> one = records, batch = records;
    for (forumkit::HandledResp& r : one) {
      auto st = h->LoadRowData(r, {});
      ASSERT_TRUE(st) << st.error().message();
    }
    auto done = h->LoadRowDataBatch(batch, {});
    ASSERT_TRUE(done.failure) << done.failure.error().message();
    EXPECT_EQ(done.count, batch.size());
    size_t sent = 0, longest = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      const std::string want = fixtures::Line(one[i]), got = fixtures::Line(batch[i]);
      SCOPED_TRACE(want.substr(0, 300));
      EXPECT_EQ(got, want);
      sent += one[i].Replicate;
      longest = std::max(longest, want.size());
    }
    EXPECT_GT(sent, 2u);
    if (v.long_text) {
      EXPECT_GT(longest, size_t{1} << 20);
    }
  }
}

// A resync's records are made from rows read as committed: completed one at
// a time (past the batch's text bound, or after its read failed), a row
// gone since the read was deleted and is read once, not waited for; and
// those misses leave the waits of live inserts alone (in delivery they
// share the stream's adapter).
TEST_P(AdapterTest, AResyncRecordWaitsForNoRow) {
  auto forum = LoadForum();
  ASSERT_TRUE(Loaded(forum));
  const LayoutCases cases = row().cases(ForumOf(forum.get()));
  if (cases.batch.empty()) GTEST_SKIP() << "no resync cases for " << row().type;
  ASSERT_TRUE(forum) << "resync cases need a forum database";
  std::map<std::string, int> ran;  // statement -> times run
  auto session = forum->SessionWithHook([&](std::string_view sql) { ++ran[std::string(sql)]; });
  ASSERT_TRUE(session);
  auto h = Adapter(session, forum->name());
  ASSERT_TRUE(h);
  auto layout = layouts::Find(row().type);
  ASSERT_TRUE(layout);
  std::vector<forumkit::HandledResp> records;
  ASSERT_NO_FATAL_FAILURE(BatchRecords(*h, (*layout)->resync, forum->name(), row().prefix, cases.batch, false, records));
  ASSERT_FALSE(records.empty());
  std::vector<forumkit::HandledResp> live = records;
  for (forumkit::HandledResp& r : records) {
    SCOPED_TRACE(fixtures::Line(r).substr(0, 200));
    ran.clear();
    auto st = h->LoadRowData(r, {});
    ASSERT_TRUE(st) << st.error().message();
    for (const auto& [sql, n] : ran) EXPECT_EQ(n, 1) << sql;
  }
  // The same rows' live inserts: one whose row does not show (gone) is
  // still read again after the pauses.
  int most = 0;
  for (forumkit::HandledResp& r : live) {
    r.Committed = false;
    ran.clear();
    auto st = h->LoadRowData(r, {});
    ASSERT_TRUE(st) << st.error().message();
    for (const auto& [sql, n] : ran) most = std::max(most, n);
  }
  EXPECT_EQ(most, 1 + static_cast<int>(forumkit::VisibleRowReader::kPauses.size()));
}

// A forum installed in a legacy character set: whatever the connection's
// character set ([mysql] charset), the member and thread documents, read
// through enrichment, carry UTF-8.
TEST_P(AdapterTest, LegacyCharsetForumsGiveUtf8) {
  // Each case on a forum of its own; the first forum's cases say how many.
  for (size_t i = 0, n = 1; i < n; ++i) {
    auto forum = LoadForum();
    ASSERT_TRUE(Loaded(forum));
    const LayoutCases cases = row().cases(ForumOf(forum.get()));
    const LegacyDocuments& legacy = cases.legacy;
    n = legacy.forums.size();
    if (n == 0) GTEST_SKIP() << "no legacy character set cases for " << row().type;
    const fixtures::LegacyCase& c = legacy.forums[i];
    SCOPED_TRACE(std::string(c.forum.charset) + " forum, " + c.connection + " connection");
    ASSERT_TRUE(forum) << "legacy character set cases need a forum database";
    ASSERT_TRUE(legacy.write(*forum, c.forum));
    auto session = forum->SessionWith(c.connection);
    ASSERT_TRUE(session);
    auto h = Adapter(session, forum->name());
    ASSERT_TRUE(h);
    fixtures::ExpectUtf8Documents(*h, legacy.members, legacy.member, legacy.threads, legacy.thread, c.forum);
  }
}

}  // namespace adapters
