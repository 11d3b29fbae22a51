// The two documents the site service indexes (members and threads) and the
// one writer of their bodies. Adapters and exporters fill a document from
// whatever they read; only the writer knows the body keys and their order.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/forumkit/record.h"
#include "lib/util/value.h"

namespace forumkit {

// A member ("user" index). Values keep the kind they are given.
struct MemberDocument {
  util::Value uid = {};
  util::Value username = {};
  util::Value gender = {};
  int64_t regdate = 0;  // registration time, Unix seconds; written as the local date
};

// A thread ("content"/"thread" index). Values keep the kind they are given;
// the optional fields are left out of the body when a layout has none.
struct ThreadDocument {
  util::Value category_id = {};
  util::Value content = {};
  util::Value created_at = {};
  std::optional<util::Value> like_num = {};
  util::Value primary_id = {};
  util::Value reply_num = {};
  std::optional<int64_t> status = {};
  util::Value title = {};
  util::Value user_id = {};
  util::Value view_num = {};
};

// Sets "gender", "regdate" (DateText of doc.regdate), "uid" and "username"
// in `body`, replacing values of the same keys.
void WriteMember(Body& body, MemberDocument doc);

// Sets "category_id", "content", "created_at", "like_num" (when present),
// "primary_id", "reply_num", "status" (when present), "title", "type" (always
// 1), "user_id" and "view_num" in `body`.
void WriteThread(Body& body, ThreadDocument doc);

// A marked record with action "index" for document `id` of index `source`
// and an empty body.
HandledResp IndexRecord(util::Value id, const char* source);

}  // namespace forumkit
