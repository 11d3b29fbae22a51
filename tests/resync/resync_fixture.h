// What the resync's process-level tests share: the four layouts as the tests
// drive them (the SQL of a forum's changes, and the query that says what the
// site must show), replicate in the durable mode over a scratch forum with
// its own sitestub, the resync commands, and the site's state as the stub's
// records give it (per document, the record with the highest version).
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/monitor/replicate_fixture.h"
#include "tests/support/run_command.h"

namespace resync_test {

using namespace std::chrono_literals;
using replicate_test::ReadAll;

// One layout: its fixtures, the SQL of the changes the tests make, and what
// the site must show for the forum's rows.
struct Forum {
  const char* type;
  const char* prefix;
  std::vector<const char*> schema;  // fixture files
  // SQL of one change each; `hide_member` and `show_member` are empty for
  // layouts whose members are never hidden.
  std::function<std::string(int id, const std::string& name)> add_member, rename_member, hide_member, show_member;
  std::function<std::string(int id)> drop_member;
  std::function<std::string(int id, const std::string& title)> add_thread, retitle_thread;
  std::function<std::string(int id)> hide_thread, show_thread, drop_thread;
  // (id, name or subject, shown 0/1) of every member and thread row.
  std::string members_sql, threads_sql;
  // Documents carry their ids in the body (PHPWind: uid, tid), not in "id".
  bool ids_in_body = false;
  // Thread documents carry "title" and "status" (1: shown).
  bool thread_titles = true;
  // Indexes of member and thread notifications.
  const char* member_index = "user";
  const char* thread_index = "content";
};

inline std::string Q(const std::string& s) { return "'" + s + "'"; }

// The SQL that adds members 1..`n`, named "m<id>", to forum `f` (in the lax
// SQL mode its fixture rows need).
inline std::string AddMembers(const Forum& f, int n) {
  std::string sql = "SET SESSION sql_mode = ''";
  for (int id = 1; id <= n; ++id) sql += "; " + f.add_member(id, "m" + std::to_string(id));
  return sql;
}

inline std::vector<Forum> Forums() {
  auto pw = [](const char* type, bool enriched) {
    Forum f;
    f.type = type;
    f.prefix = "pw_";
    f.schema = {"phpwind8.sql"};
    f.add_member = [](int id, const std::string& name) {
      return "INSERT INTO pw_members (uid, username, email, gender, regdate) VALUES (" + std::to_string(id) + ", " +
             Q(name) + ", 'm@example.com', 1, 1615230000)";
    };
    f.rename_member = [](int id, const std::string& name) {
      return "UPDATE pw_members SET username = " + Q(name) + " WHERE uid = " + std::to_string(id);
    };
    f.drop_member = [](int id) { return "DELETE FROM pw_members WHERE uid = " + std::to_string(id); };
    // The text first: the thread's document joins it.
    f.add_thread = [](int id, const std::string& title) {
      const std::string t = std::to_string(id);
      return "INSERT INTO pw_tmsgs (tid, userip, content) VALUES (" + t + ", '', 'Text of " + t +
             "'); INSERT INTO pw_threads (tid, fid, author, authorid, `subject`, ifcheck, postdate) VALUES (" + t +
             ", 247, 'a', 1, " + Q(title) + ", 1, 1615230200)";
    };
    f.retitle_thread = [](int id, const std::string& title) {
      return "UPDATE pw_threads SET `subject` = " + Q(title) + " WHERE tid = " + std::to_string(id);
    };
    f.hide_thread = [](int id) { return "UPDATE pw_threads SET ifcheck = 0 WHERE tid = " + std::to_string(id); };
    f.show_thread = [](int id) { return "UPDATE pw_threads SET ifcheck = 1 WHERE tid = " + std::to_string(id); };
    f.drop_thread = [](int id) { return "DELETE FROM pw_threads WHERE tid = " + std::to_string(id); };
    f.members_sql = "SELECT uid, username, 1 FROM pw_members";
    f.threads_sql = "SELECT tid, `subject`, ifcheck = 1 FROM pw_threads";
    f.thread_titles = enriched;
    return f;
  };
  Forum discuz;
  discuz.type = "discuz";
  discuz.prefix = "pre_";
  discuz.schema = {"discuz_x3.sql"};
  discuz.add_member = [](int id, const std::string& name) {
    const std::string u = std::to_string(id);
    return "INSERT INTO pre_common_member (uid, email, username, `status`, regdate) VALUES (" + u +
           ", 'm@example.com', " + Q(name) + ", 0, 1615230000); INSERT INTO pre_common_member_profile (uid, gender) "
           "VALUES (" + u + ", 1)";
  };
  discuz.rename_member = [](int id, const std::string& name) {
    return "UPDATE pre_common_member SET username = " + Q(name) + " WHERE uid = " + std::to_string(id);
  };
  discuz.hide_member = [](int id, const std::string&) {
    return "UPDATE pre_common_member SET `status` = -1 WHERE uid = " + std::to_string(id);
  };
  // Back with a new name: a member shown again under its old one gives no
  // record, live or not.
  discuz.show_member = [](int id, const std::string& name) {
    return "UPDATE pre_common_member SET `status` = 0, username = " + Q(name) + " WHERE uid = " + std::to_string(id);
  };
  discuz.drop_member = [](int id) { return "DELETE FROM pre_common_member WHERE uid = " + std::to_string(id); };
  // The thread first: its first post's event then completes it.
  discuz.add_thread = [](int id, const std::string& title) {
    const std::string t = std::to_string(id);
    return "INSERT INTO pre_forum_thread (tid, fid, posttableid, author, authorid, `subject`, dateline, "
           "displayorder) VALUES (" + t + ", 2, 0, 'a', 1, " + Q(title) + ", 1615230100, 0); INSERT INTO "
           "pre_forum_post (pid, fid, tid, `first`, author, authorid, `subject`, dateline, message, position) VALUES "
           "(" + t + ", 2, " + t + ", 1, 'a', 1, " + Q(title) + ", 1615230100, 'Text of " + t + "', 1)";
  };
  discuz.retitle_thread = [](int id, const std::string& title) {
    return "UPDATE pre_forum_thread SET `subject` = " + Q(title) + " WHERE tid = " + std::to_string(id);
  };
  discuz.hide_thread = [](int id) {
    return "UPDATE pre_forum_thread SET displayorder = -1 WHERE tid = " + std::to_string(id);
  };
  discuz.show_thread = [](int id) {
    return "UPDATE pre_forum_thread SET displayorder = 0 WHERE tid = " + std::to_string(id);
  };
  discuz.drop_thread = [](int id) { return "DELETE FROM pre_forum_thread WHERE tid = " + std::to_string(id); };
  discuz.members_sql =
      "SELECT m.uid, m.username, m.`status` >= 0 AND p.uid IS NOT NULL FROM pre_common_member m "
      "LEFT JOIN pre_common_member_profile p ON p.uid = m.uid";
  discuz.threads_sql =
      "SELECT t.tid, t.`subject`, t.displayorder >= 0 AND IFNULL(p.message, '') <> '' FROM pre_forum_thread t "
      "LEFT JOIN pre_forum_post p ON p.tid = t.tid AND p.`first` = 1";

  Forum phpwind = pw("phpwind", false);
  phpwind.ids_in_body = true;
  phpwind.thread_index = "thread";
  return {discuz, pw("corvalle", true), pw("tarnwick", true), phpwind};
}

// The first column of every row of `sql` as (id, text, flag).
struct ForumRow {
  uint64_t id;
  std::string text;
  bool shown;
};
inline std::vector<ForumRow> Rows(MYSQL* m, const std::string& sql) {
  std::vector<ForumRow> out;
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << mysql_error(m) << "\n  in: " << sql;
    return out;
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> r(mysql_store_result(m), &mysql_free_result);
  while (MYSQL_ROW row = r ? mysql_fetch_row(r.get()) : nullptr) {
    out.push_back({std::stoull(row[0]), row[1] ? row[1] : "", row[2] && std::string(row[2]) == "1"});
  }
  return out;
}

// One document at the site.
struct Doc {
  nlohmann::json last;            // the record with the highest version
  std::vector<int64_t> versions;  // of its records, in the order they arrived
  size_t records = 0;
};

// replicate in the durable mode over a scratch forum of one layout.
class ResyncFixture : public replicate_test::ReplicateFixture {
 protected:
  std::string StateDir() const { return dir_.path() + "/state"; }

  // [replicate] with the state directory, chunks of `chunk_rows`, `in_flight`.
  std::string Durable(size_t chunk_rows, size_t in_flight, const std::string& more = "") const {
    return "[replicate]\nstate_dir = \"" + StateDir() + "\"\nresync_chunk_rows = " + std::to_string(chunk_rows) +
           "\nin_flight = " + std::to_string(in_flight) + "\n" + more;
  }

  void LoadForum(const Forum& f) {
    for (const char* file : f.schema) ASSERT_TRUE(db_->Exec(replicate_test::Fixture(file))) << file;
  }

  void StartDurable(const Forum& f, const std::string& replicate_toml, const std::vector<std::string>& env = {}) {
    std::filesystem::remove(LogPath());
    Start(f.type, f.prefix, env, replicate_toml);
  }

  void Stop() {
    proc_.Signal(SIGTERM);
    EXPECT_EQ(proc_.Wait(20s), 0) << Log();
  }

  // replicate with `args` against the running test's configuration file.
  testenv::CommandResult Command(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {dir_.path() + "/bin/replicate", "-config-file", dir_.path() + "/forum.toml",
                                     "-d=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testenv::RunCommand(argv, Env());
  }

  // The stored resync state.
  nlohmann::json ResyncState() const {
    const std::string text = ReadAll(StateDir() + "/resync.json");
    if (text.empty()) return nlohmann::json::object();
    return nlohmann::json::parse(text, nullptr, false);
  }
  // No request queued or running, and one has finished.
  bool ResyncDone() const {
    const nlohmann::json s = ResyncState();
    return s.is_object() && s.contains("requests") && s["requests"].empty() && s.contains("last") &&
           !s["last"].is_null();
  }

  // The server's binlog head now.
  std::pair<std::string, uint64_t> Head() {
    MYSQL* m = db_->admin();
    if (mysql_query(m, "SHOW MASTER STATUS") != 0) {
      ADD_FAILURE() << mysql_error(m);
      return {};
    }
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> r(mysql_store_result(m), &mysql_free_result);
    MYSQL_ROW row = r ? mysql_fetch_row(r.get()) : nullptr;
    if (!row) return {};
    return {row[0], std::stoull(row[1])};
  }
  // Waits until the checkpoint is at or past the head as it is now: every
  // record of the changes made until now was delivered or kept.
  void WaitCaughtUp() {
    const auto head = Head();
    auto seq = [](const std::string& file) { return std::stoull(file.substr(file.rfind('.') + 1)); };
    ASSERT_TRUE(testenv::WaitFor(
        [&] {
          const std::string text = ReadAll(StateDir() + "/checkpoint.json");
          const nlohmann::json cp = nlohmann::json::parse(text, nullptr, false);
          if (!cp.is_object() || !cp.contains("file")) return false;
          const std::string file = cp["file"];
          return seq(file) > seq(head.first) || (file == head.first && cp["pos"].get<uint64_t>() >= head.second);
        },
        60s))
        << "checkpoint never reached " << head.first << ":" << head.second << "\n"
        << ReadAll(StateDir() + "/checkpoint.json");
  }

  // The key of a document: its index and id.
  static std::string Key(const std::string& index, uint64_t id) { return index + ":" + std::to_string(id); }

  // The site's documents from the stub's records; every notification must
  // have been signed and accepted.
  std::map<std::string, Doc> Site(const Forum& f) const {
    std::map<std::string, Doc> docs;
    for (const nlohmann::json& n : Notifications()) {
      EXPECT_TRUE(n["sign_ok"].get<bool>());
      if (n["reply_code"] != 0 || n["status"] != 200) continue;
      for (const nlohmann::json& rec : n["records"]) {
        const std::string index = n["index"];
        uint64_t id = 0;
        if (f.ids_in_body) {
          id = rec["body"].value(index == f.member_index ? "uid" : "tid", uint64_t{0});
        } else if (rec["id"].is_string()) {
          const std::string s = rec["id"];
          id = std::stoull(s.substr(s.find('-') + 1));
        } else {
          id = rec["id"].get<uint64_t>();
        }
        Doc& d = docs[Key(index, id)];
        const int64_t v = rec["version"].get<int64_t>();
        d.versions.push_back(v);
        ++d.records;
        if (d.last.is_null() || v > d.last["version"].get<int64_t>()) d.last = rec;
      }
    }
    return docs;
  }

  // The site must show what the database holds: every shown row as its
  // latest state, every hidden or gone one withdrawn (or never sent); and
  // each document's records arrived in the order of their versions.
  void ExpectSiteMatchesForum(const Forum& f, const std::set<uint64_t>& ever_members,
                              const std::set<uint64_t>& ever_threads) {
    const std::map<std::string, Doc> site = Site(f);
    for (const auto& [key, doc] : site) {
      SCOPED_TRACE(key);
      EXPECT_TRUE(std::is_sorted(doc.versions.begin(), doc.versions.end()) &&
                  std::adjacent_find(doc.versions.begin(), doc.versions.end()) == doc.versions.end())
          << nlohmann::json(doc.versions).dump();
    }
    auto check = [&](const std::string& index, const std::vector<ForumRow>& rows, const std::set<uint64_t>& ever,
                     bool member) {
      std::set<uint64_t> present;
      for (const ForumRow& r : rows) {
        present.insert(r.id);
        SCOPED_TRACE(Key(index, r.id) + " \"" + r.text + "\" shown " + std::to_string(r.shown));
        auto it = site.find(Key(index, r.id));
        if (!r.shown) {
          if (it == site.end()) continue;  // never on the site
          const nlohmann::json& last = it->second.last;
          const bool withdrawn = last["action"] == "delete" ||
                                 (!member && f.thread_titles && last["body"].value("status", 1) != 1);
          EXPECT_TRUE(withdrawn) << last.dump();
          continue;
        }
        ASSERT_NE(it, site.end()) << "never sent";
        const nlohmann::json& last = it->second.last;
        EXPECT_NE(last["action"], "delete") << last.dump();
        if (member) {
          EXPECT_EQ(last["body"]["username"], r.text) << last.dump();
        }
        if (!member && f.thread_titles) {
          EXPECT_EQ(last["body"]["title"], r.text) << last.dump();
          EXPECT_EQ(last["body"]["status"], 1) << last.dump();
        }
      }
      for (uint64_t id : ever) {
        if (present.contains(id)) continue;
        SCOPED_TRACE(Key(index, id) + " gone");
        auto it = site.find(Key(index, id));
        if (it != site.end()) {
          EXPECT_EQ(it->second.last["action"], "delete") << it->second.last.dump();
        }
      }
    };
    ASSERT_TRUE(scratch::Exec(db_->admin(), "USE `" + db_->name() + "`"));
    check(f.member_index, Rows(db_->admin(), f.members_sql), ever_members, true);
    check(f.thread_index, Rows(db_->admin(), f.threads_sql), ever_threads, false);
  }
};

}  // namespace resync_test
