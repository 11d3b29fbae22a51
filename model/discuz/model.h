// Record models of the Discuz X3 forum tables that the adapters and the bulk
// export read. Member types follow the column types of the Discuz schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/mysql/model.h"

namespace discuz_model {

// A member's profile; table prefix + "common_member_profile".
struct CommonMemberProfile {
  uint32_t Uid = 0;   // uid mediumint(8) unsigned, primary key
  int8_t Gender = 0;  // gender tinyint(1): gender code as stored by the forum
};

// A member; table prefix + "common_member".
struct CommonMember {
  uint32_t Uid = 0;      // uid mediumint(8) unsigned, primary key
  std::string Username;  // username char(15)
  uint32_t Regdate = 0;  // regdate int(10) unsigned: registration time, Unix seconds
  // The member's profile (has-one "Profile", profile.Uid = member.Uid);
  // absent when the member has no profile row.
  std::optional<CommonMemberProfile> Profile;
};

// A thread; table prefix + "forum_thread".
struct ForumThread {
  uint32_t Tid = 0;          // tid mediumint(8) unsigned, primary key
  uint32_t Fid = 0;          // fid mediumint(8) unsigned: board id
  uint16_t Posttableid = 0;  // posttableid smallint(6) unsigned: 0 = main post table
  std::string Subject;       // subject char(80)
  uint32_t Authorid = 0;     // authorid mediumint(8) unsigned
  uint32_t Views = 0;        // views int(10) unsigned
  uint32_t Replies = 0;      // replies mediumint(8) unsigned
  int8_t Displayorder = 0;   // displayorder tinyint(1): negative = hidden
  int16_t RecommendAdd = 0;  // recommend_add smallint(6): "likes"
  uint32_t Dateline = 0;     // dateline int(10) unsigned: creation time, Unix seconds
};

// A post; always read from an explicitly named post table (PostTableName).
struct ForumPost {
  uint32_t Tid = 0;     // tid mediumint(8) unsigned, used as the key
  std::string Message;  // message mediumtext
};

// The post table that holds the posts of a thread with `posttableid`:
// prefix + "forum_post", or prefix + "forum_post_" + posttableid when it is
// not 0 ("pre_" and 3 give "pre_forum_post_3"). Not qualified with a
// database name.
std::string PostTableName(std::string_view table_prefix, uint64_t posttableid);

}  // namespace discuz_model

template <>
struct mysql::ModelTraits<discuz_model::CommonMemberProfile> {
  static const ModelDesc& Describe();
};
template <>
struct mysql::ModelTraits<discuz_model::CommonMember> {
  static const ModelDesc& Describe();
};
template <>
struct mysql::ModelTraits<discuz_model::ForumThread> {
  static const ModelDesc& Describe();
};
template <>
struct mysql::ModelTraits<discuz_model::ForumPost> {
  static const ModelDesc& Describe();
};
