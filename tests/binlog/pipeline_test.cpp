// The row pipeline with a scripted adapter, a real SiteHandler and sitestub.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "lib/site/curl_global.h"
#include "lib/site/site_handler.h"
#include "node/binlog/binlog.h"
#include "tests/support/sitestub_process.h"
#include "tests/support/test_env.h"

namespace {

using forumkit::HandledResp;

// Returns the records it is given; LoadRowData fills a body, clears
// Replicate for the ids listed in `unmark_on_load` and fails (as a read on a
// lost server would) for those in `fail_on_load`.
class ScriptedAdapter final : public forumkit::ForumEventHandler {
 public:
  // Copied out by Analysis on success, so this list stays unchanged while the pipeline works on
  // its own records.
  std::vector<HandledResp> records;
  std::vector<uint64_t> unmark_on_load;
  std::vector<uint64_t> fail_on_load;
  // When set, Analysis fails with this text and `fail_kind`, and `records` is not returned.
  std::optional<std::string> fail;
  util::ErrorKind fail_kind = util::ErrorKind::kOther;
  // Counts calls of LoadRowData, including those that fail or clear Replicate.
  int loads = 0;

  util::Result<std::vector<HandledResp>> Analysis(std::string_view table, std::string_view,
                                                  std::span<const std::string>,
                                                  std::span<const std::string>, std::span<const util::Row>) override {
    // Checked before `fail`, so a table the adapter does not handle gives an empty list and never
    // an error.
    if (!Handles(table)) return std::vector<HandledResp>{};
    if (fail) return util::Fail(fail_kind, *fail);
    return records;
  }
  bool Handles(std::string_view table) const override { return table == "forum.pre_common_member"; }
  util::Status LoadRowData(HandledResp& r, std::stop_token) override {
    // Counted ahead of the early returns: with ids 1, 2, 3 and 2 in `unmark_on_load`, the count is
    // 3 although only two records are sent.
    ++loads;
    // Null when PrimaryId holds no uint64_t, as for a record built without an id; neither list
    // then applies and the body is filled as usual.
    const auto* id = std::get_if<uint64_t>(&r.PrimaryId);
    if (id && std::find(fail_on_load.begin(), fail_on_load.end(), *id) != fail_on_load.end()) {
      return util::Fail(util::ErrorKind::kLinkLost, "read Member: server gone");
    }
    if (id && std::find(unmark_on_load.begin(), unmark_on_load.end(), *id) != unmark_on_load.end()) {
      r.Replicate = false;
      return {};
    }
    // The test looks for this mark in the body the stub received, which shows that what was sent
    // had been through enrichment.
    r.MutableData().Set("loaded", int64_t{1});
    return {};
  }
};

// Without an id, PrimaryId keeps its default, which the stub records as null and the log prints as
// "<nil>". The DataSource set here comes back as the stub's index.
HandledResp Rec(std::optional<uint64_t> id, bool replicate) {
  HandledResp r;
  if (id) r.PrimaryId = *id;
  r.Replicate = replicate;
  r.DataSource = "user";
  r.Action = "index";
  r.Data.emplace();
  return r;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  // A file that cannot be opened gives an empty list, just as an empty log does.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(PipelineTest, RecordHandling) {
  auto curl = site::CurlGlobal::Init();
  ASSERT_TRUE(curl.has_value());
  struct Case {
    const char* name;
    std::vector<std::string> stub_options;
    std::vector<HandledResp> records;
    std::vector<uint64_t> unmark_on_load;
    std::optional<std::string> fail;
    std::string table;
    // Ids are compared as JSON text, so a numeric id 1 is written "1" and an absent one "null".
    std::vector<std::string> sent_ids;     // ids the stub accepted, in order
    // The number of lines must match as well, so an empty list requires an empty log.
    std::vector<std::string> log_checks;   // substrings, one per expected log line, in order
    // Records that analysis left unmarked are not loaded: three records with the second unmarked
    // give 2.
    int loads;
    std::vector<uint64_t> fail_on_load = {};
    util::ErrorKind fail_kind = util::ErrorKind::kOther;  // of `fail`
  };
  // In the failed send case, record 1 uses up the three scripted failures (retries=0 to 2) and
  // gets a closing error line with no task id. Record 2 is then accepted at its first attempt,
  // which makes five log lines and two loads.
  const std::vector<Case> cases = {
      {"no records", {}, {}, {}, {}, "pre_common_member", {}, {}, 0},
      {"other table", {}, {Rec(1, true)}, {}, {}, "pre_other", {}, {}, 0},
      {"second not marked by analysis", {}, {Rec(1, true), Rec(2, false), Rec(3, true)}, {}, {},
       "pre_common_member", {"1", "3"},
       {"level=info action=update pk=1 table=forum.pre_common_member task_id=task-",
        "level=info action=update pk=3 table=forum.pre_common_member task_id=task-"},
       2},
      {"second unmarked by enrichment, third still sent", {}, {Rec(1, true), Rec(2, true), Rec(3, true)}, {2}, {},
       "pre_common_member", {"1", "3"}, {"pk=1 ", "pk=3 "}, 3},
      {"failed enrichment read is logged once, the next record still sent", {}, {Rec(1, true), Rec(2, true)}, {},
       {}, "pre_common_member", {"2"},
       {"level=error msg=\"enrichment read failed: read Member: server gone\" action=update "
        "file=mysql-bin.000007 pk=1 pos=4567 table=forum.pre_common_member",
        "level=info action=update pk=2 table=forum.pre_common_member task_id=task-"},
       2, {1}},
      {"failed send, then the next record", {"--fail-first", "3"}, {Rec(1, true), Rec(2, true)}, {}, {},
       "pre_common_member", {"2"},
       {"level=error msg=\"none 200 status code: 500\" action=send retries=0",
        "level=error msg=\"none 200 status code: 500\" action=send retries=1",
        "level=error msg=\"none 200 status code: 500\" action=send retries=2",
        "level=error msg=\"none 200 status code: 500\" action=update pk=1 table=forum.pre_common_member "
        "task_id=\"<nil>\"",
        "level=info action=update pk=2 "},
       2},
      {"absent primary id", {}, {Rec(std::nullopt, true)}, {}, {}, "pre_common_member", {"null"},
       {"level=info action=update pk=\"<nil>\" table=forum.pre_common_member task_id=task-"}, 1},
      {"unreadable event", {}, {Rec(1, true)}, {}, std::string("row has 1 columns, column 9 is needed"),
       "pre_common_member", {},
       {"level=warning msg=\"skipped unreadable row event: row has 1 columns, column 9 is needed\" "
        "action=update table=forum.pre_common_member"},
       0},
      {"table no longer fits the adapter: one error entry with the position", {}, {Rec(1, true)}, {},
       std::string("column 4 holds text, expected an integer"), "pre_common_member", {},
       {"level=error msg=\"skipped row event: column 4 holds text, expected an integer\" action=update "
        "file=mysql-bin.000007 pos=4567 table=forum.pre_common_member"},
       0, {}, util::ErrorKind::kBadData},
  };
  // Stub, log file, adapter and handler are built anew for each case, so counts, failures and log
  // lines do not carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FORUMSYNC_REQUIRE_SITESTUB(stub);
    ASSERT_TRUE(stub.Start(c.stub_options).has_value());
    testenv::TempDir dir;
    const std::string log_path = dir.path() + "/pipeline.log";
    util::Logger log;
    log.SetOutputFd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    auto url = site::ParseSiteUrl(stub.base_url());
    ASSERT_TRUE(url.has_value());
    auto sh = site::NewSiteHandler("bbs", testenv::kSitestubToken, false, log, *url);
    ASSERT_TRUE(sh.has_value()) << sh.error().message();
    // `sh` owns the handler passed here; being declared earlier, it is destroyed after the sender.
    pipeline::SiteSender sender(**sh);
    ScriptedAdapter adapter;
    adapter.records = c.records;
    adapter.unmark_on_load = c.unmark_on_load;
    adapter.fail_on_load = c.fail_on_load;
    adapter.fail = c.fail;
    adapter.fail_kind = c.fail_kind;
    // Under this policy a record whose attempts all fail is logged and given up, and HandleRows
    // still returns true.
    pipeline::DropAfterAttempts policy;
    pipeline::binlogEventHandler h(log, adapter, sender, policy);
    // The adapter ignores row contents, so the records come from the case alone. The position
    // passed below is what the error entries must show as file and pos.
    const std::vector<util::Row> rows = {util::Row{uint32_t{1}}, util::Row{uint32_t{1}}};
    // The default mode never stops the stream.
    EXPECT_TRUE(h.HandleRows("forum", c.table, "update", rows, binlog::BinlogPosition{"mysql-bin.000007", 4567}));

    EXPECT_EQ(adapter.loads, c.loads);
    auto recs = stub.Records();
    ASSERT_TRUE(recs.has_value());
    std::vector<std::string> sent;
    std::optional<int64_t> version;
    for (const auto& r : *recs) {
      // Attempts the stub refused do not count as sent; only accepted ones reach the id and
      // version checks.
      if (r["reply_code"] != 0) continue;
      // Fatal on a mismatch, because the next statement indexes the first record.
      ASSERT_EQ(r["records"].size(), 1u);  // one record per notification
      const auto& doc = r["records"][0];
      sent.push_back(doc["id"].dump());
      EXPECT_EQ(r["index"], "user");
      EXPECT_EQ(doc["version_type"], "external");
      EXPECT_EQ(doc["body"]["loaded"], 1);
      // Every record of one event carries the same version.
      if (version) {
        // Each accepted record is compared with the one before it, which is enough to prove them
        // all equal; the first has nothing to compare with.
        EXPECT_EQ(doc["version"].get<int64_t>(), *version);
      }
      version = doc["version"].get<int64_t>();
    }
    // Comparing whole lists also catches a wrong order or a record sent twice.
    EXPECT_EQ(sent, c.sent_ids);
    const auto lines = Lines(log_path);
    // Must stop the test on a mismatch, since the loop below uses the line index on `log_checks`
    // too.
    ASSERT_EQ(lines.size(), c.log_checks.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // A substring match leaves out the parts that vary, such as the rest of the task id after
      // "task-".
      EXPECT_NE(lines[i].find(c.log_checks[i]), std::string::npos) << lines[i];
    }
  }
}

}  // namespace
