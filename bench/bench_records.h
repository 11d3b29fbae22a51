// Typical change records for the benchmarks: a member and a thread with a
// first post of mixed Chinese and ASCII text with some HTML.
#pragma once

#include <string>

#include "lib/forumkit/record.h"

namespace bench {

// The id 1234567 is written twice, as a uint64_t PrimaryId and as the uint32_t uid field, so the
// two have to change together.
inline forumkit::HandledResp MemberRecord() {
  forumkit::HandledResp r;
  r.Replicate = true;
  r.PrimaryId = uint64_t{1234567};
  r.DataSource = "user";
  r.Action = "index";
  r.Version = 1700000000123;
  r.VersionType = "external";
  forumkit::Body& b = r.MutableData();
  b.Set("gender", uint8_t{1});
  b.Set("regdate", std::string("2023-11-14"));
  b.Set("uid", uint32_t{1234567});
  b.Set("username", std::string("论坛用户_bob2023"));
  return r;
}

inline forumkit::HandledResp ThreadRecord() {
  forumkit::HandledResp r;
  r.Replicate = true;
  // A string id here against the integer id of the member record, so a mixed batch holds both
  // kinds of PrimaryId.
  r.PrimaryId = std::string("thread-987654");
  r.DataSource = "content";
  r.Action = "create";
  r.Version = 1700000000123;
  r.VersionType = "external";
  std::string content;
  // The size is tested before each append, so the text ends on a whole passage: one is 157 bytes
  // in UTF-8, and 13 of them give 2041.
  while (content.size() < 2000) {
    content += "今天天气很好，我们去公园散步吧。The quick brown fox jumps over the lazy dog. "
               "[b]加粗[/b] <a href=\"https://example.com/?a=1&b=2\">链接</a>\n";
  }
  forumkit::Body& b = r.MutableData();
  b.Set("author", std::string("版主"));
  b.Set("authorid", uint32_t{42});
  b.Set("content", util::Bytes{std::move(content)});
  b.Set("dateline", uint32_t{1700000000});
  b.Set("fid", uint16_t{12});
  b.Set("tid", uint32_t{987654});
  b.Set("title", std::string("【公告】论坛升级通知 & 新版块开放"));
  return r;
}

}  // namespace bench
