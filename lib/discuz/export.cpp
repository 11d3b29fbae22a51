/*
 * Reads the member and thread tables page by page and turns the rows into index records for the
 * export sink. Each exporter supplies a query and a callback that converts one page, while
 * forumkit::ExportPages drives the loop. Members need one joined query, whereas threads are first
 * recorded with empty content and get their text from the post tables in a second step. That step
 * relies on records and thread ids having the same order.
 */
#include "lib/discuz/export.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "lib/forumkit/document.h"
#include "lib/forumkit/fields.h"
#include "model/discuz/model.h"

namespace discuz {
namespace {

using discuz_model::CommonMember;
using discuz_model::ForumPost;
using discuz_model::ForumThread;
using forumkit::HandledResp;

// The "status" of an exported thread with display order `d`: 1 visible, 2
// awaiting review (-2), 3 hidden (-1); none below that.
std::optional<int64_t> ExportedThreadStatus(int64_t d) {
  // The default filter of ExportThreads admits only orders from 0 up, so the cases below matter
  // just for a configured condition. An order of -3 passes all three tests and gets no status.
  if (d >= 0) return 1;
  if (d == -2) return 2;
  if (d == -1) return 3;
  return std::nullopt;
}

util::Status ExportMembers(const mysql::Session& db, const forumkit::ExportSettings& s, const std::string& table,
                           forumkit::ExportSink& sink) {
  mysql::Criteria q;
  q.Prefix(s.table_prefix).Join("Profile");
  return forumkit::ExportPages<CommonMember>(
      db, table, q, s.member_bulk_size, sink,
      [](std::vector<CommonMember>& page, std::vector<HandledResp>& records) -> util::Status {
        for (CommonMember& m : page) {
          HandledResp& r = records.emplace_back(forumkit::IndexRecord(uint64_t{m.Uid}, "user"));
          // The name is moved out of the page, so m.Username must not be read after this. A member
          // whose Profile is empty is exported with gender 0.
          forumkit::WriteMember(*r.Data, {.uid = uint64_t{m.Uid},
                                          .username = std::move(m.Username),
                                          .gender = m.Profile ? m.Profile->Gender : int8_t{0},
                                          .regdate = m.Regdate});
        }
        return {};
      });
}

util::Status ExportThreads(const mysql::Session& db, const forumkit::ExportSettings& s, const std::string& table,
                           forumkit::ExportSink& sink) {
  mysql::Criteria q;
  // A configured condition replaces the default rather than narrowing it, so it alone decides
  // which threads are exported.
  q.Prefix(s.table_prefix).Where(s.thread_condition.empty() ? std::string("displayorder >= 0") : s.thread_condition);

  // Reused for every page: thread ids per post table, and the posts of one.
  std::map<uint16_t, std::vector<uint32_t>> coordinate;
  std::vector<uint32_t> tids;  // the page's thread ids, ascending like the page
  std::vector<ForumPost> posts;

  return forumkit::ExportPages<ForumThread>(
      db, table, q, s.thread_bulk_size, sink,
      [&](std::vector<ForumThread>& page, std::vector<HandledResp>& hrs) -> util::Status {
        // Only the id lists are emptied. The table keys stay, so a post table met on an earlier
        // page may have no ids on this one and is skipped below.
        for (auto& [posttable, ids] : coordinate) ids.clear();
        tids.clear();
        for (ForumThread& t : page) {
          coordinate[t.Posttableid].push_back(t.Tid);
          tids.push_back(t.Tid);
          HandledResp& r = hrs.emplace_back(forumkit::IndexRecord(forumkit::ThreadDocumentId(t.Tid), "thread"));
          forumkit::WriteThread(*r.Data, ThreadDocumentOf(t, std::string(), ExportedThreadStatus(t.Displayorder)));
        }

        // One read per post table of the page. A failed read leaves its
        // threads' content empty; the batch is posted all the same and the
        // paging ends after it, whichever table failed.
        util::Status outcome;
        for (auto& [posttableid, ids] : coordinate) {
          if (ids.empty()) continue;
          const std::string post_table = discuz_model::PostTableName(s.table_prefix, posttableid);
          mysql::Criteria pq;
          pq.Table(post_table).Select("tid, message").Where("tid in ? AND first=1",
                                                             {mysql::Param::List(std::span<const uint32_t>(ids))});
          if (auto st = mysql::Find(db, pq, posts); !st) {
            sink.ReadFailed(post_table, st.error());
            outcome = util::Fail(st.error());
            // The remaining tables are still read. The returned outcome holds the last failure
            // only, while the sink is told of each one.
            continue;
          }
          for (ForumPost& p : posts) {
            // The page is ordered by tid, so its ids can be searched.
            auto it = std::lower_bound(tids.begin(), tids.end(), p.Tid);
            // With ids 5, 8 and 12, a post of thread 8 finds index 1 and fills the second record;
            // one of thread 9 stops at 12 and is skipped.
            if (it == tids.end() || *it != p.Tid) continue;
            hrs[static_cast<size_t>(it - tids.begin())].Data->Set("content", std::move(p.Message));
          }
        }
        return outcome;
      });
}

}  // namespace

forumkit::ThreadDocument ThreadDocumentOf(ForumThread& t, util::Value content, std::optional<int64_t> status) {
  // Brace initialisation rejects narrowing at compile time, so a model field that became signed
  // would not convert silently to uint64_t here.
  return {.category_id = uint64_t{t.Fid},
          .content = std::move(content),
          .created_at = uint64_t{t.Dateline},
          .like_num = util::Value(int64_t{t.RecommendAdd}),
          .primary_id = uint64_t{t.Tid},
          .reply_num = uint64_t{t.Replies},
          .status = status,
          .title = std::move(t.Subject),
          .user_id = uint64_t{t.Authorid},
          .view_num = uint64_t{t.Views}};
}

std::vector<forumkit::Export> Exports(const forumkit::ExportSettings& settings) {
  return {forumkit::MakeExport("discuzMember", "user", settings, "common_member", ExportMembers),
          forumkit::MakeExport("discuzThread", "content", settings, "forum_thread", ExportThreads)};
}

}  // namespace discuz
