/*
 * Copies members and approved threads out of the site's tables page by page, as index documents.
 * The list built at the end pairs each export function with its index and its unprefixed table
 * name. Each function gives the page exporter a query, a page size and a callback. The callback
 * appends one record per row and moves the text out of the page, so a page is used up once it is
 * converted.
 */
#include "lib/corvalle/export.h"

#include <string>
#include <utility>

#include "lib/forumkit/document.h"
#include "lib/forumkit/fields.h"
#include "model/corvalle/model.h"

namespace corvalle {
namespace {

using corvalle_model::Members;
using corvalle_model::Threads;
using forumkit::HandledResp;

// The same for every deployment: threads since 2017, approved, not in the
// boards 0 and 444.
constexpr char kThreadCondition[] = "postdate>1483200001 AND ifcheck=1 AND fid NOT IN (0,444)";

util::Status ExportMembers(const mysql::Session& db, const forumkit::ExportSettings& s, const std::string& table,
                           forumkit::ExportSink& sink) {
  return forumkit::ExportPages<Members>(
      db, table, mysql::Criteria().Prefix(s.table_prefix), s.member_bulk_size, sink,
      [](std::vector<Members>& page, std::vector<HandledResp>& records) -> util::Status {
        for (Members& m : page) {
          // The reference holds only until the next emplace_back, which may relocate the records,
          // so the document is written straight away.
          HandledResp& r = records.emplace_back(forumkit::IndexRecord(uint64_t{m.Uid}, "user"));
          forumkit::WriteMember(*r.Data, {.uid = uint64_t{m.Uid},
                                          .username = std::move(m.Username),
                                          .gender = m.Gender,
                                          .regdate = m.Regdate});
        }
        return {};
      });
}

util::Status ExportThreads(const mysql::Session& db, const forumkit::ExportSettings& s, const std::string& table,
                           forumkit::ExportSink& sink) {
  mysql::Criteria q;
  // The postdate comparison is strict, and a NULL ifcheck or fid fails the condition, so such
  // threads are left out.
  q.Prefix(s.table_prefix).Join("Tmsgs").Where(kThreadCondition);
  return forumkit::ExportPages<Threads>(
      db, table, q, s.thread_bulk_size, sink,
      [](std::vector<Threads>& page, std::vector<HandledResp>& records) -> util::Status {
        for (Threads& t : page) {
          HandledResp& r = records.emplace_back(forumkit::IndexRecord(forumkit::ThreadDocumentId(t.Tid), "thread"));
          // A thread whose text row is unset is still exported, with an empty string as its
          // content.
          forumkit::WriteThread(*r.Data, {.category_id = uint64_t{t.Fid},
                                          .content = t.Tmsgs ? std::move(t.Tmsgs->Content) : std::string(),
                                          .created_at = uint64_t{t.Postdate},
                                          .primary_id = uint64_t{t.Tid},
                                          .reply_num = uint64_t{t.Replies},
                                          .title = std::move(t.Subject),
                                          .user_id = uint64_t{t.Authorid},
                                          .view_num = uint64_t{t.Hits}});
        }
        return {};
      });
}

}  // namespace

std::vector<forumkit::Export> Exports(const forumkit::ExportSettings& settings) {
  return {forumkit::MakeExport("corvalleMember", "user", settings, "members", ExportMembers),
          forumkit::MakeExport("corvalleThread", "content", settings, "threads", ExportThreads)};
}

}  // namespace corvalle
