// The enrichment queries of the Discuz, Corvalle and Tarnwick adapters bind
// their keys as parameters: with the server's general query log on, hostile
// key values (quotes, backslashes, NUL, the GBK lead byte 0xbf before a
// quote) reach the server only through Prepare/Execute, never spliced into
// the text of a statement.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/corvalle/corvalle.h"
#include "lib/discuz/discuz.h"
#include "lib/forumkit/record.h"
#include "lib/mysql/session.h"
#include "lib/tarnwick/tarnwick.h"
#include "tests/mysql/scratch_db.h"
#include "tests/support/test_env.h"

namespace security {
namespace {

const std::vector<std::string> kHostile = {
    "1' OR '1'='1",
    "1\\' OR 1=1 -- ",
    std::string("1\0' OR 1=1 -- ", 14),
    "\xbf' OR 1=1 -- ",
    "\xbf\\' UNION SELECT 1 -- ",
};
// Pieces of the hostile values that no statement text of ours contains.
const std::vector<std::string> kSpliced = {"'1'='1", "OR 1=1", "UNION SELECT"};

std::string FixtureSql(std::string_view name) {
  std::ifstream in(std::string(FORUMSYNC_SOURCE_DIR) + "/tests/fixtures/" + std::string(name));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns the general query log on into mysql.general_log for its life and
// puts both settings back afterwards.
class GeneralLog {
 public:
  explicit GeneralLog(MYSQL* admin) : admin_(admin) {
    was_on_ = scratch::Scalar(admin_, "SELECT @@GLOBAL.general_log");
    output_ = scratch::Scalar(admin_, "SELECT @@GLOBAL.log_output");
    scratch::Exec(admin_, "SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = ON");
  }
  ~GeneralLog() {
    scratch::Exec(admin_, "SET GLOBAL general_log = " + was_on_ + "; SET GLOBAL log_output = '" + output_ + "'");
  }
  GeneralLog(const GeneralLog&) = delete;
  GeneralLog& operator=(const GeneralLog&) = delete;

 private:
  MYSQL* admin_;
  std::string was_on_, output_;
};

struct Entry {
  std::string command;
  std::string argument;
};

// The general log entries since `since` (a server timestamp) of every
// connection but `admin`.
std::vector<Entry> EntriesSince(MYSQL* admin, const std::string& since) {
  std::vector<Entry> out;
  const std::string sql = "SELECT command_type, argument FROM mysql.general_log WHERE event_time >= '" + since +
                          "' AND thread_id <> CONNECTION_ID()";
  if (mysql_real_query(admin, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << mysql_error(admin);
    return out;
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(admin), &mysql_free_result);
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    const unsigned long* len = mysql_fetch_lengths(res.get());
    out.push_back({std::string(row[0], len[0]), std::string(row[1] ? row[1] : "", len[1])});
  }
  return out;
}

size_t CountExecutes(MYSQL* admin, const std::string& since) {
  return std::stoul(scratch::Scalar(admin, "SELECT COUNT(*) FROM mysql.general_log WHERE command_type = 'Execute' "
                                           "AND event_time >= '" + since + "' AND thread_id <> CONNECTION_ID()"));
}

TEST(BoundParams, EnrichmentQueriesBindHostileKeys) {
  FORUMSYNC_REQUIRE_MYSQL(srv);
  scratch::Db db(srv);
  ASSERT_TRUE(db.Exec(FixtureSql("discuz_x3.sql")));
  ASSERT_TRUE(db.Exec(FixtureSql("phpwind8.sql")));
  ASSERT_TRUE(db.Exec(FixtureSql("discuz_x3_rows.sql")));
  ASSERT_TRUE(db.Exec(FixtureSql("phpwind8_rows.sql")));

  for (const char* charset : {"utf8mb4", "gbk"}) {
    SCOPED_TRACE(charset);
    mysql::Options options = db.Options();
    options.charset = charset;
    auto opened = mysql::Session::Open(options);
    ASSERT_TRUE(opened) << opened.error().message();
    auto session = std::make_shared<const mysql::Session>(std::move(*opened));

    struct Adapter {
      std::string name;
      std::unique_ptr<forumkit::ForumEventHandler> handler;
    };
    std::vector<Adapter> adapters;
    adapters.push_back({"discuz", discuz::NewDiscuzEventHandler(session, db.name(), "pre_")});
    adapters.push_back({"corvalle", corvalle::NewCorvalleEventHandler(session, db.name(), "pw_")});
    adapters.push_back({"tarnwick", tarnwick::NewTarnwickEventHandler(session, db.name(), "pw_", tarnwick::kBoardIds)});

    GeneralLog general_log(db.admin());
    const std::string since = scratch::Scalar(db.admin(), "SELECT NOW(6)");
    // Statements each (adapter, source) ran for real ids and for hostile keys.
    std::map<std::string, size_t> executed;
    size_t before = 0;
    for (Adapter& a : adapters) {
      for (const char* source : {"user", "content"}) {
        std::vector<util::Value> keys(kHostile.begin(), kHostile.end());
        keys.push_back(uint32_t{1});  // a real id of every fixture
        keys.push_back(uint32_t{10});
        for (const util::Value& key : keys) {
          SCOPED_TRACE(a.name + " " + source + " key " + util::ToText(key));
          forumkit::HandledResp r;
          r.Replicate = true;
          r.DataSource = source;
          r.Action = "update";
          r.PrimaryId = key;
          // A hostile key may well fail to read: only the statements it ran count here.
          (void)a.handler->LoadRowData(r, {});
          const size_t now = CountExecutes(db.admin(), since);
          executed[a.name + " " + source + (util::IsInteger(key) ? " id" : " hostile")] += now - before;
          before = now;
        }
      }
    }
    // None of it is vacuous: every path ran statements, and the member
    // queries took the hostile text keys to the server.
    for (const auto& [path, n] : executed) {
      if (path.ends_with(" id") || path.ends_with(" user hostile")) {
        EXPECT_GT(n, 0u) << path;
      }
    }

    const std::vector<Entry> entries = EntriesSince(db.admin(), since);
    size_t prepares = 0, executes = 0;
    for (const Entry& e : entries) {
      if (e.command == "Prepare") ++prepares;
      if (e.command == "Execute") ++executes;
      // The server writes Execute with the bound values in place; every other
      // entry is statement text as the client sent it.
      if (e.command == "Execute") continue;
      for (const std::string& piece : kSpliced) {
        EXPECT_EQ(e.argument.find(piece), std::string::npos) << e.command << ": " << e.argument;
      }
      if (e.command == "Prepare") {
        EXPECT_NE(e.argument.find('?'), std::string::npos) << e.argument;
      }
    }
    EXPECT_GT(prepares, 0u);
    EXPECT_GT(executes, 0u);
  }
}

}  // namespace
}  // namespace security
