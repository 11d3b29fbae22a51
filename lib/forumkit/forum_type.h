// The forum layouts `replicate` can serve, chosen once at start-up.
#pragma once

#include <string_view>

#include "lib/util/error.h"

namespace forumkit {

enum class ForumType { kCorvalle, kPhpwind, kDiscuz, kTarnwick };

// The layout named by the configuration's forum.type: the value upper-cased
// (no trimming) must equal "CORVALLE", "PHPWIND", "DISCUZ" or "TARNWICK".
// Anything else fails with "unsupported forum type".
util::Result<ForumType> ParseForumType(std::string_view type);

// The upper-case name of `type` ("DISCUZ", ...).
std::string_view ForumTypeName(ForumType type);

}  // namespace forumkit
