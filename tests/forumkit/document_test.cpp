// The document writer: documents as the layouts fill them -> exact bodies.
#include "lib/forumkit/document.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <functional>
#include <span>
#include <string>

namespace {

using forumkit::MemberDocument;
using forumkit::ThreadDocument;

// A case fills the body of a fresh index record through its write callback, and the encoded record
// is compared as exact text, so a changed key order, null or escape fails the test.
TEST(DocumentTest, Bodies) {
  // regdate is a local date: pin the zone.
  setenv("TZ", "UTC", 1);
  // setenv alone need not reach the C library's zone state, so tzset reads TZ again. 1500000000 is
  // 02:40 UTC on 2017-07-14; a zone three hours west would give the 13th.
  tzset();
  struct Case {
    std::string name;
    std::function<void(forumkit::Body&)> write;
    std::string want;  // the record's JSON
  };
  const Case cases[] = {
      {"typed member (Discuz)",
       [](forumkit::Body& b) {
         forumkit::WriteMember(b, {.uid = uint64_t{7}, .username = std::string("ann"), .gender = int8_t{2},
                                   .regdate = 1500000000});
       },
       R"({"gender":2,"regdate":"2017-07-14","uid":7,"username":"ann"})"},
      {"member as read, row gone (Corvalle)",
       [](forumkit::Body& b) { forumkit::WriteMember(b, {}); },
       R"({"gender":null,"regdate":"1970-01-01","uid":null,"username":null})"},
      {"member over a body Analysis built",
       [](forumkit::Body& b) {
         // uid and username are in the body before WriteMember runs. It must replace their values,
         // not add second keys: username goes from old to new, while gender and regdate are added.
         b.Set("uid", uint64_t{7});
         b.Set("username", std::string("old"));
         forumkit::WriteMember(b, {.uid = uint64_t{7}, .username = std::string("new"), .gender = int8_t{0}});
       },
       R"({"gender":0,"regdate":"1970-01-01","uid":7,"username":"new"})"},
      {"full thread (replicate)",
       [](forumkit::Body& b) {
         forumkit::WriteThread(b, {.category_id = uint64_t{2},
                                   .content = std::string("<b>hi</b>"),
                                   .created_at = uint64_t{1615248001},
                                   .like_num = util::Value(int64_t{-3}),
                                   .primary_id = uint64_t{10},
                                   .reply_num = uint64_t{4},
                                   .status = 1,
                                   .title = std::string("Hello"),
                                   .user_id = uint64_t{1},
                                   .view_num = uint64_t{9}});
       },
       R"({"category_id":2,"content":"\u003cb\u003ehi\u003c/b\u003e","created_at":1615248001,"like_num":-3,)"
       R"("primary_id":10,"reply_num":4,"status":1,"title":"Hello","type":1,"user_id":1,"view_num":9})"},
      {"thread without like_num and status (Corvalle dump)",
       [](forumkit::Body& b) {
         // With like_num and status unset, their keys are missing from the body. Other unset
         // fields differ: in the next case category_id and title are written as null.
         forumkit::WriteThread(b, {.category_id = uint64_t{2},
                                   .content = std::string(),
                                   .created_at = uint64_t{5},
                                   .primary_id = uint64_t{10},
                                   .reply_num = uint64_t{0},
                                   .title = std::string("t"),
                                   .user_id = uint64_t{1},
                                   .view_num = uint64_t{0}});
       },
       R"({"category_id":2,"content":"","created_at":5,"primary_id":10,"reply_num":0,"title":"t","type":1,)"
       R"("user_id":1,"view_num":0})"},
      {"thread of a gone row, values as read",
       [](forumkit::Body& b) { forumkit::WriteThread(b, {.like_num = util::Value(int64_t{0}), .status = 3}); },
       R"({"category_id":null,"content":null,"created_at":null,"like_num":0,"primary_id":null,"reply_num":null,)"
       R"("status":3,"title":null,"type":1,"user_id":null,"view_num":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forumkit::HandledResp r = forumkit::IndexRecord(uint64_t{1}, "user");
    // The writer fills the record's own body in place, so IndexRecord must already have given the
    // record one.
    c.write(*r.Data);
    auto json = forumkit::EncodeRecords(std::span<const forumkit::HandledResp>(&r, 1));
    ASSERT_TRUE(json.has_value()) << json.error().message();
    // want holds only the body object; the list brackets, id and action are added here. Replicate
    // and DataSource do not show in this JSON, so they are checked on the record itself.
    EXPECT_EQ(*json, R"([{"id":1,"action":"index","body":)" + c.want + "}]");
    EXPECT_TRUE(r.Replicate);
    EXPECT_EQ(r.DataSource, "user");
  }
}

}  // namespace
