/*
 * Moves the values of a member or thread document into a Body and starts the index record that can
 * carry one.
 */
#include "lib/forumkit/document.h"

#include <utility>

#include "lib/forumkit/fields.h"

namespace forumkit {

void WriteMember(Body& body, MemberDocument doc) {
  body.reserve(body.size() + 4);
  // Keys in ascending order: on an empty body each Set appends.
  body.Set("gender", std::move(doc.gender));
  body.Set("regdate", DateText(doc.regdate));
  body.Set("uid", std::move(doc.uid));
  body.Set("username", std::move(doc.username));
}

void WriteThread(Body& body, ThreadDocument doc) {
  // Room for all eleven keys, nine set on every call and two optional, so the Sets below cause no
  // regrowth.
  body.reserve(body.size() + 11);
  body.Set("category_id", std::move(doc.category_id));
  body.Set("content", std::move(doc.content));
  body.Set("created_at", std::move(doc.created_at));
  // An absent optional skips Set, so a like_num already in the body stays.
  if (doc.like_num) body.Set("like_num", std::move(*doc.like_num));
  body.Set("primary_id", std::move(doc.primary_id));
  body.Set("reply_num", std::move(doc.reply_num));
  if (doc.status) body.Set("status", *doc.status);
  body.Set("title", std::move(doc.title));
  body.Set("type", int64_t{1});
  body.Set("user_id", std::move(doc.user_id));
  body.Set("view_num", std::move(doc.view_num));
}

HandledResp IndexRecord(util::Value id, const char* source) {
  HandledResp r;
  r.Replicate = true;
  r.PrimaryId = std::move(id);
  r.DataSource = source;
  r.Action = "index";
  // A present but empty body is written as {} rather than null.
  r.Data.emplace();
  return r;
}

}  // namespace forumkit
