// The Corvalle exporters of `dump`: every member, and the approved threads
// since 2017 outside the excluded boards, with their text.
#pragma once

#include <vector>

#include "lib/forumkit/export.h"

namespace corvalle {

// "corvalleMember" (index "user", <prefix>members) and "corvalleThread"
// (index "content", <prefix>threads joined with <prefix>tmsgs). Member
// documents: uid, username, gender, regdate; thread documents ("thread-<tid>"):
// category_id, content ("" without text), created_at, primary_id, reply_num,
// title, type, user_id, view_num.
std::vector<forumkit::Export> Exports(const forumkit::ExportSettings& settings);

}  // namespace corvalle
