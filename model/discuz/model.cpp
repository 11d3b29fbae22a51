/*
 * Works out which post table a thread uses and describes four forum record structs to the mysql
 * layer. A ForumThread carries the Posttableid that PostTableName turns into a table name, and
 * ForumPost rows are then read from that table. The descriptors are separate from this naming:
 * each is built on the first call of its Describe and shared by later calls.
 */
#include "model/discuz/model.h"

namespace discuz_model {

// The prefix is copied as given, with no separator added, so it must bring its own underscore: pre
// gives preforum_post, while pre_ gives pre_forum_post.
std::string PostTableName(std::string_view table_prefix, uint64_t posttableid) {
  std::string name(table_prefix);
  name += "forum_post";
  // The main table carries no number, so 0 must not add a suffix: pre_forum_post_0 would be a
  // different name.
  if (posttableid != 0) {
    name += '_';
    name += std::to_string(posttableid);
  }
  return name;
}

}  // namespace discuz_model

namespace mysql {

using discuz_model::CommonMember;
using discuz_model::CommonMemberProfile;
using discuz_model::ForumPost;
using discuz_model::ForumThread;

const ModelDesc& ModelTraits<CommonMemberProfile>::Describe() {
  static const ModelDesc desc("CommonMemberProfile",
                              {
                                  Field<&CommonMemberProfile::Uid>("Uid", kPrimaryKey),
                                  Field<&CommonMemberProfile::Gender>("Gender"),
                              });
  return desc;
}

const ModelDesc& ModelTraits<CommonMember>::Describe() {
  // Profile is filled from a second table, so it is listed as a relation and not as a field. Uid
  // must be a described field on both sides for the link to have names to match.
  static const ModelDesc desc("CommonMember",
                              {
                                  Field<&CommonMember::Uid>("Uid", kPrimaryKey),
                                  Field<&CommonMember::Username>("Username"),
                                  Field<&CommonMember::Regdate>("Regdate"),
                              },
                              {HasOne<&CommonMember::Profile>("Profile", "Uid", "Uid")});
  return desc;
}

const ModelDesc& ModelTraits<ForumThread>::Describe() {
  static const ModelDesc desc("ForumThread", {
                                                 Field<&ForumThread::Tid>("Tid", kPrimaryKey),
                                                 Field<&ForumThread::Fid>("Fid"),
                                                 Field<&ForumThread::Posttableid>("Posttableid"),
                                                 Field<&ForumThread::Subject>("Subject"),
                                                 Field<&ForumThread::Authorid>("Authorid"),
                                                 Field<&ForumThread::Views>("Views"),
                                                 Field<&ForumThread::Replies>("Replies"),
                                                 Field<&ForumThread::Displayorder>("Displayorder"),
                                                 Field<&ForumThread::RecommendAdd>("RecommendAdd"),
                                                 Field<&ForumThread::Dateline>("Dateline"),
                                             });
  return desc;
}

const ModelDesc& ModelTraits<ForumPost>::Describe() {
  // Tid is marked as the key, yet replies share their thread's Tid, so it picks out a thread and
  // not one post. A read that wants a particular post needs a further condition.
  static const ModelDesc desc("ForumPost", {
                                               Field<&ForumPost::Tid>("Tid", kPrimaryKey),
                                               Field<&ForumPost::Message>("Message"),
                                           });
  return desc;
}

}  // namespace mysql
