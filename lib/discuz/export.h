// The Discuz exporters of `dump`: every member with the gender of its
// profile, and the visible (or configured) threads with the text of their
// first posts.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/forumkit/document.h"
#include "lib/forumkit/export.h"
#include "model/discuz/model.h"

namespace discuz {

// "discuzMember" (index "user", <prefix>common_member joined with its
// profile) and "discuzThread" (index "content", <prefix>forum_thread under
// settings.thread_condition, by default "displayorder >= 0", with one read of
// first posts per post table of a page). A failed post read leaves its
// threads' content empty; the page is sent all the same and the paging ends
// after it.
std::vector<forumkit::Export> Exports(const forumkit::ExportSettings& settings);

// The document of thread `t` (its subject moved out) with `content` and
// `status`; replicate and dump differ only in those two.
forumkit::ThreadDocument ThreadDocumentOf(discuz_model::ForumThread& t, util::Value content,
                                          std::optional<int64_t> status);

}  // namespace discuz
