// The Corvalle exporters: every member, and the approved threads outside the
// excluded boards with their text.
#include <string>
#include <utility>
#include <vector>

#include "model/corvalle/model.h"
#include "node/dump/exporter_frame.h"

namespace dump {

using corvalle_model::Members;
using corvalle_model::Threads;

// The same for every deployment: threads since 2017, approved, not in the
// boards 0 and 444.
constexpr char kCorvalleThreadCondition[] = "postdate>1483200001 AND ifcheck=1 AND fid NOT IN (0,444)";

void DumpHandler::corvalleMember() {
  RunExporter<Members>(
      *member_, tablePrefix_ + "members", mysql::Criteria(), memberBulkSize_,
      [](std::vector<Members>& page, std::vector<forumkit::HandledResp>& out) -> util::Status {
        for (Members& m : page) AppendMemberRecord(out, m.Uid, std::move(m.Username), m.Gender, m.Regdate);
        return {};
      });
}

void DumpHandler::corvalleThread() {
  mysql::Criteria q;
  q.Join("Tmsgs").Where(kCorvalleThreadCondition);
  RunExporter<Threads>(
      *thread_, tablePrefix_ + "threads", q, threadBulkSize_,
      [](std::vector<Threads>& page, std::vector<forumkit::HandledResp>& out) -> util::Status {
        for (Threads& t : page) {
          forumkit::Body& b = AppendIndexRecord(out, forumkit::ThreadDocumentId(t.Tid), "thread", 9);
          // Keys in ascending order: each Set appends.
          b.Set("category_id", uint64_t{t.Fid});
          b.Set("content", t.Tmsgs ? std::move(t.Tmsgs->Content) : std::string());
          b.Set("created_at", uint64_t{t.Postdate});
          b.Set("primary_id", uint64_t{t.Tid});
          b.Set("reply_num", uint64_t{t.Replies});
          b.Set("title", std::move(t.Subject));
          b.Set("type", int64_t{1});
          b.Set("user_id", uint64_t{t.Authorid});
          b.Set("view_num", uint64_t{t.Hits});
        }
        return {};
      });
}

}  // namespace dump
