// The forum layouts the programs know, and the look-up of the configured one.
// A new layout is one folder of its own under lib/, its name in the top
// CMakeLists.txt's FORUMSYNC_LAYOUTS and one line in registry.cpp.
#pragma once

#include <span>
#include <string_view>

#include "lib/forumkit/layout.h"
#include "lib/util/error.h"

namespace layouts {

// Every layout, in a fixed order.
std::span<const forumkit::Layout* const> All();

// The layout named by forum.type `type` (forumkit::ForumTypeIs: upper-cased,
// no trimming). Anything else fails with "unsupported forum type".
util::Result<const forumkit::Layout*> Find(std::string_view type);

}  // namespace layouts
