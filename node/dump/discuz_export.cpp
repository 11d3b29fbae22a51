// The Discuz exporters: every member with the gender of its profile, and the
// visible (or configured) threads with the text of their first posts.
#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/discuz/model.h"
#include "node/dump/exporter_frame.h"

namespace dump {

using discuz_model::CommonMember;
using discuz_model::ForumPost;
using discuz_model::ForumThread;

void DumpHandler::discuzMember() {
  mysql::Criteria q;
  q.Join("Profile");
  RunExporter<CommonMember>(
      *member_, tablePrefix_ + "common_member", q, memberBulkSize_,
      [](std::vector<CommonMember>& page, std::vector<forumkit::HandledResp>& out) -> util::Status {
        for (CommonMember& m : page) {
          AppendMemberRecord(out, m.Uid, std::move(m.Username), m.Profile ? m.Profile->Gender : int8_t{0},
                             m.Regdate);
        }
        return {};
      });
}

namespace {

// The "status" of a thread with display order `d`: 1 visible, 2 awaiting
// review (-2), 3 hidden (-1); none below that.
std::optional<int64_t> ThreadStatus(int64_t d) {
  if (d >= 0) return 1;
  if (d == -2) return 2;
  if (d == -1) return 3;
  return std::nullopt;
}

}  // namespace

void DumpHandler::discuzThread() {
  mysql::Criteria q;
  q.Where(threadCondition_.empty() ? std::string("displayorder >= 0") : threadCondition_);

  // Reused for every page: thread ids per post table, and the posts of one.
  std::map<uint16_t, std::vector<uint32_t>> coordinate;
  std::vector<uint32_t> tids;  // the page's thread ids, ascending like the page
  std::vector<ForumPost> posts;

  RunExporter<ForumThread>(
      *thread_, tablePrefix_ + "forum_thread", q, threadBulkSize_,
      [&](std::vector<ForumThread>& page, std::vector<forumkit::HandledResp>& hrs) -> util::Status {
        for (auto& [table, ids] : coordinate) ids.clear();
        tids.clear();
        for (ForumThread& t : page) {
          coordinate[t.Posttableid].push_back(t.Tid);
          tids.push_back(t.Tid);
          forumkit::Body& b = AppendIndexRecord(hrs, forumkit::ThreadDocumentId(t.Tid), "thread", 11);
          // Keys in ascending order: each Set appends.
          b.Set("category_id", uint64_t{t.Fid});
          b.Set("content", std::string());
          b.Set("created_at", uint64_t{t.Dateline});
          b.Set("like_num", int64_t{t.RecommendAdd});
          b.Set("primary_id", uint64_t{t.Tid});
          b.Set("reply_num", uint64_t{t.Replies});
          if (auto status = ThreadStatus(t.Displayorder)) b.Set("status", *status);
          b.Set("title", std::move(t.Subject));
          b.Set("type", int64_t{1});
          b.Set("user_id", uint64_t{t.Authorid});
          b.Set("view_num", uint64_t{t.Views});
        }

        // One read per post table of the page. A failed read leaves its
        // threads' content empty; the batch is posted all the same and the
        // paging ends after it, whichever table failed.
        util::Status outcome;
        for (auto& [posttableid, ids] : coordinate) {
          if (ids.empty()) continue;
          const std::string table = discuz_model::PostTableName(tablePrefix_, posttableid);
          mysql::Criteria pq;
          pq.Table(table).Select("tid, message").Where("tid in ? AND first=1",
                                                        {mysql::Param::List(std::span<const uint32_t>(ids))});
          if (auto st = mysql::Find(*db_, pq, posts); !st) {
            log_.Error(st.error().message(), {{"table", table}, {"action", "read"}});
            outcome = util::Fail(st.error());
            continue;
          }
          for (ForumPost& p : posts) {
            // The page is ordered by tid, so its ids can be searched.
            auto it = std::lower_bound(tids.begin(), tids.end(), p.Tid);
            if (it == tids.end() || *it != p.Tid) continue;
            hrs[static_cast<size_t>(it - tids.begin())].Data->Set("content", std::move(p.Message));
          }
        }
        return outcome;
      });
}

}  // namespace dump
