// The Discuz and Corvalle record models read the forum tables (columns as
// the forum software declares them) the ways the adapters and the bulk
// export do.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/mysql/model.h"
#include "model/corvalle/model.h"
#include "model/discuz/model.h"
#include "tests/mysql/scratch_db.h"
#include "tests/support/test_env.h"

namespace {

using mysql::Criteria;
using mysql::Param;

// Reads the Discuz and Corvalle record models from tables with the forums' column types, filled
// with values at the limits of those types. Each database test first opens its own schema and
// rows, then reads single records with First, sets with Find and pages with FindInBatches, with
// related rows brought in by Preload or Join. Discuz spreads posts over several tables: the thread
// must be read first, because its Posttableid goes through PostTableName to give the table that
// holds its posts.
TEST(ForumModels, PostTableName) {
  struct Case {
    const char* prefix;
    uint64_t id;
    const char* want;
  };
  // Id 0 is the base table and gets no suffix; 3 and 12 are appended after an underscore. The
  // prefix is put in front as it stands, so an empty one leaves the bare name.
  const Case cases[] = {
      {"pre_", 0, "pre_forum_post"},
      {"pre_", 3, "pre_forum_post_3"},
      {"", 12, "forum_post_12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(discuz_model::PostTableName(c.prefix, c.id), c.want);
  }
}

using ForumModelsDb = scratch::DbTest;

// The rows hold the cases the tests depend on: ghost has no profile, thread 11 keeps its posts in
// table 3 with the reply stored ahead of the first post, and thread 12 points to table 3 but has
// no post. The post tables must be MyISAM, because position is an AUTO_INCREMENT column that comes
// second in its key, which InnoDB refuses; it counts from 1 again for each tid.
constexpr const char* kDiscuzTables = R"sql(
  CREATE TABLE pre_common_member (
    uid mediumint(8) unsigned NOT NULL AUTO_INCREMENT, email char(40) NOT NULL DEFAULT '',
    username char(15) NOT NULL DEFAULT '', `status` tinyint(1) NOT NULL DEFAULT '0',
    regdate int(10) unsigned NOT NULL DEFAULT '0', PRIMARY KEY (uid));
  CREATE TABLE pre_common_member_profile (
    uid mediumint(8) unsigned NOT NULL, realname varchar(255) NOT NULL DEFAULT '',
    gender tinyint(1) NOT NULL DEFAULT '0', PRIMARY KEY (uid));
  CREATE TABLE pre_forum_thread (
    tid mediumint(8) unsigned NOT NULL AUTO_INCREMENT, fid mediumint(8) unsigned NOT NULL DEFAULT '0',
    posttableid smallint(6) unsigned NOT NULL DEFAULT '0', author char(15) NOT NULL DEFAULT '',
    authorid mediumint(8) unsigned NOT NULL DEFAULT '0', `subject` char(80) NOT NULL DEFAULT '',
    dateline int(10) unsigned NOT NULL DEFAULT '0', views int(10) unsigned NOT NULL DEFAULT '0',
    replies mediumint(8) unsigned NOT NULL DEFAULT '0', displayorder tinyint(1) NOT NULL DEFAULT '0',
    recommend_add smallint(6) NOT NULL DEFAULT '0', PRIMARY KEY (tid));
  CREATE TABLE pre_forum_post (
    pid int(10) unsigned NOT NULL, fid mediumint(8) unsigned NOT NULL DEFAULT '0',
    tid mediumint(8) unsigned NOT NULL DEFAULT '0', `first` tinyint(1) NOT NULL DEFAULT '0',
    message mediumtext NOT NULL, position int(8) unsigned NOT NULL AUTO_INCREMENT,
    PRIMARY KEY (tid, position), UNIQUE KEY pid (pid)) ENGINE=MyISAM;
  CREATE TABLE pre_forum_post_3 LIKE pre_forum_post;
  INSERT INTO pre_common_member (uid, username, `status`, regdate) VALUES
    (1, 'admin', 0, 1615248000), (2, 'ghost', -1, 0), (16777215, 'last', 0, 4294967295);
  INSERT INTO pre_common_member_profile (uid, gender) VALUES (1, 2), (16777215, -1);
  INSERT INTO pre_forum_thread VALUES
    (10, 2, 0, 'admin', 1, 'Hello', 1615248001, 4294967295, 16777215, 0, -32768),
    (11, 2, 3, 'admin', 1, 'Hidden', 1615248002, 5, 6, -2, 7),
    (12, 2, 3, 'admin', 1, 'No post', 1615248003, 0, 0, -3, 0);
  INSERT INTO pre_forum_post (pid, tid, `first`, message) VALUES
    (1, 10, 1, 'first of 10'), (2, 10, 0, 'reply to 10');
  INSERT INTO pre_forum_post_3 (pid, tid, `first`, message) VALUES
    (3, 11, 0, 'reply to 11'), (4, 11, 1, 'first of 11');
)sql";

TEST_F(ForumModelsDb, DiscuzMemberWithProfile) {
  // A fatal failure inside a called function ends only that function; the macro ends the test as
  // well, so nothing is read from a schema that failed to load.
  ASSERT_NO_FATAL_FAILURE(Open(kDiscuzTables));
  discuz_model::CommonMember m;
  ASSERT_TRUE(mysql::First(session(), Criteria().Prefix("pre_").Where("uid=?", {uint64_t{16777215}}).Preload("Profile"), m));
  // The largest unsigned MEDIUMINT, 2^24 - 1.
  EXPECT_EQ(m.Uid, 16777215u);
  EXPECT_EQ(m.Username, "last");
  // The largest unsigned 32-bit value, which a signed 32-bit member could not hold.
  EXPECT_EQ(m.Regdate, 4294967295u);
  ASSERT_TRUE(m.Profile);
  EXPECT_EQ(m.Profile->Gender, -1);

  // m is reused and still holds the profile of the member before, which must be gone for ghost.
  ASSERT_TRUE(mysql::First(session(), Criteria().Prefix("pre_").Where("uid=?", {uint64_t{2}}).Preload("Profile"), m));
  EXPECT_EQ(m.Username, "ghost");
  EXPECT_FALSE(m.Profile);

  // The bulk export: every member, its profile joined, in pages.
  std::vector<discuz_model::CommonMember> page;
  std::vector<std::string> seen;
  // Three members in pages of two: admin and ghost, then last alone. The join must keep ghost, who
  // has no profile row, and last must not show the profile of admin, who was first on the page
  // before.
  ASSERT_TRUE(mysql::FindInBatches(
      session(), Criteria().Prefix("pre_").Join("Profile"), page, 2,
      [&](std::vector<discuz_model::CommonMember>& batch, int) -> util::Status {
        for (const auto& x : batch) {
          // The dash keeps a missing profile apart from one whose gender is 0.
          seen.push_back(x.Username + ":" + (x.Profile ? std::to_string(x.Profile->Gender) : "-"));
        }
        return {};
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{"admin:2", "ghost:-", "last:-1"}));
}

TEST_F(ForumModelsDb, DiscuzThreadAndFirstPostFromItsPostTable) {
  ASSERT_NO_FATAL_FAILURE(Open(kDiscuzTables));
  discuz_model::ForumThread t;
  ASSERT_TRUE(mysql::First(session(), Criteria().Prefix("pre_").Where("tid=?", {uint64_t{10}}), t));
  EXPECT_EQ(t.Tid, 10u);
  EXPECT_EQ(t.Fid, 2u);
  EXPECT_EQ(t.Posttableid, 0u);
  EXPECT_EQ(t.Subject, "Hello");
  EXPECT_EQ(t.Authorid, 1u);
  // Views and Replies are at the top of their unsigned columns and RecommendAdd at the bottom of a
  // signed SMALLINT, so a member of the wrong width or sign would fail here.
  EXPECT_EQ(t.Views, 4294967295u);
  EXPECT_EQ(t.Replies, 16777215u);
  EXPECT_EQ(t.Displayorder, 0);
  EXPECT_EQ(t.RecommendAdd, -32768);
  EXPECT_EQ(t.Dateline, 1615248001u);

  ASSERT_TRUE(mysql::First(session(), Criteria().Prefix("pre_").Where("tid=?", {uint64_t{11}}), t));
  // This id, not the thread's own, decides where the posts are looked up: 3 leads to
  // pre_forum_post_3.
  EXPECT_EQ(t.Posttableid, 3u);
  EXPECT_EQ(t.Displayorder, -2);
  discuz_model::ForumPost post;
  // Both posts of thread 11 match the tid, and the reply was inserted earlier, so it is first=1
  // that picks the opening post. The table name already has its prefix, and the one set on the
  // criteria is not added to it.
  ASSERT_TRUE(mysql::First(session(),
                           Criteria().Prefix("pre_")
                               .Table(discuz_model::PostTableName("pre_", t.Posttableid))
                               .Where("tid=? and first=1", {uint64_t{11}}),
                           post));
  EXPECT_EQ(post.Tid, 11u);
  EXPECT_EQ(post.Message, "first of 11");

  // The bulk export: the first posts of a page, one read per post table.
  const std::vector<uint64_t> tids = {10, 11, 12};
  std::vector<discuz_model::ForumPost> posts;
  ASSERT_TRUE(mysql::Find(session(),
                          Criteria().Prefix("pre_")
                              .Table(discuz_model::PostTableName("pre_", 3))
                              .Select("tid, message")
                              .Where("tid in ? AND first=1", {Param::List(std::span<const uint64_t>(tids))}),
                          posts));
  // One row for three threads: the posts of thread 10 are in the base table and thread 12 has
  // none. A caller must therefore match posts to threads by tid, which is why tid is selected
  // beside the message, and not by position in the list.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Message, "first of 11");

  // Visible threads only, in pages.
  std::vector<discuz_model::ForumThread> page;
  std::vector<uint32_t> visible;
  // A negative displayorder marks the threads left out here, -2 for thread 11 and -3 for thread
  // 12. One row is less than the page size, so the first page is also the last.
  ASSERT_TRUE(mysql::FindInBatches(session(), Criteria().Prefix("pre_").Where("displayorder >= 0"), page, 100,
                                   [&](std::vector<discuz_model::ForumThread>& batch, int) -> util::Status {
                                     for (const auto& x : batch) visible.push_back(x.Tid);
                                     return {};
                                   }));
  EXPECT_EQ(visible, std::vector<uint32_t>{10});
}

TEST_F(ForumModelsDb, CorvalleThreadsWithJoinedTextAndMembers) {
  // Threads 3, 4 and 5 each miss exactly one part of the export condition: the date, the board and
  // the check flag. Thread 2 passes but has no text row, and thread 6 carries the largest values
  // of its unsigned columns.
  ASSERT_NO_FATAL_FAILURE(Open(R"sql(
    CREATE TABLE cv_members (
      uid mediumint(8) unsigned NOT NULL AUTO_INCREMENT, username varchar(15) NOT NULL DEFAULT '',
      `password` varchar(40) NOT NULL DEFAULT '', gender tinyint(1) NOT NULL DEFAULT '0',
      regdate int(10) unsigned NOT NULL DEFAULT '0', PRIMARY KEY (uid));
    CREATE TABLE cv_threads (
      tid mediumint(8) unsigned NOT NULL AUTO_INCREMENT, fid smallint(6) unsigned NOT NULL DEFAULT '0',
      authorid mediumint(8) unsigned NOT NULL DEFAULT '0', `subject` varchar(100) NOT NULL DEFAULT '',
      ifcheck tinyint(1) NOT NULL DEFAULT '0', postdate int(10) unsigned NOT NULL DEFAULT '0',
      hits int(10) unsigned NOT NULL DEFAULT '0', replies int(10) unsigned NOT NULL DEFAULT '0',
      PRIMARY KEY (tid));
    CREATE TABLE cv_tmsgs (
      tid mediumint(8) unsigned NOT NULL DEFAULT '0', aid smallint(6) unsigned NOT NULL DEFAULT '0',
      content mediumtext NOT NULL, PRIMARY KEY (tid));
    INSERT INTO cv_members (uid, username, gender, regdate) VALUES (1, 'a', 1, 0), (2, 'b', 2, 1483200002);
    INSERT INTO cv_threads VALUES
      (1, 3, 1, 'with text', 1, 1483200002, 10, 1),
      (2, 3, 1, 'no text', 1, 1483200002, 0, 0),
      (3, 3, 1, 'too old', 1, 1483200001, 0, 0),
      (4, 444, 1, 'excluded board', 1, 1483200002, 0, 0),
      (5, 3, 1, 'unchecked', 0, 1483200002, 0, 0),
      (6, 65535, 2, 'last', 1, 4294967295, 4294967295, 4294967295);
    INSERT INTO cv_tmsgs (tid, content) VALUES (1, 'body 1'), (3, 'body 3'), (6, 'body 6');
  )sql"));

  std::vector<corvalle_model::Threads> page;
  std::vector<std::string> seen;
  // The date bound is strict, so 1483200001 is out and 1483200002 is in. That leaves threads 1, 2
  // and 6, read as a page of two and a page of one.
  ASSERT_TRUE(mysql::FindInBatches(
      session(), Criteria().Prefix("cv_").Join("Tmsgs").Where("postdate>1483200001 AND ifcheck=1 AND fid NOT IN (0,444)"),
      page, 2, [&](std::vector<corvalle_model::Threads>& batch, int) -> util::Status {
        for (const auto& x : batch) {
          // A thread without text must stay in the export, shown by a dash, and not be dropped by
          // the join.
          seen.push_back(std::to_string(x.Tid) + ":" + (x.Tmsgs ? x.Tmsgs->Content : "-"));
        }
        return {};
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{"1:body 1", "2:-", "6:body 6"}));
  // The caller's vector is cut to the rows of the page, so after the call it holds thread 6 alone
  // and nothing of the page before.
  ASSERT_EQ(page.size(), 1u);  // the last, short page
  // The largest unsigned SMALLINT; a signed 16-bit member could not hold it.
  EXPECT_EQ(page[0].Fid, 65535u);
  EXPECT_EQ(page[0].Hits, 4294967295u);
  EXPECT_EQ(page[0].Postdate, 4294967295u);
  EXPECT_EQ(page[0].Authorid, 2u);
  EXPECT_EQ(page[0].Subject, "last");

  std::vector<corvalle_model::Members> members;
  // With no condition and no table named, the prefix and the model alone lead to cv_members, and
  // the whole table is read in one go.
  ASSERT_TRUE(mysql::Find(session(), Criteria().Prefix("cv_"), members));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].Username, "b");
  EXPECT_EQ(members[1].Gender, 2);
  EXPECT_EQ(members[1].Regdate, 1483200002u);
}

}  // namespace
