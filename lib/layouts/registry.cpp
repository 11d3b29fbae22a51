/*
 * The registry behind the configured forum type: All holds the fixed table of layouts and Find
 * scans it, handing out pointers to the layouts' own objects.
 */
#include "lib/layouts/registry.h"

#include <array>

#include "lib/corvalle/corvalle.h"
#include "lib/discuz/discuz.h"
#include "lib/phpwind/phpwind.h"
#include "lib/tarnwick/tarnwick.h"

namespace layouts {

std::span<const forumkit::Layout* const> All() {
  // Built on the first call and kept, so the returned span stays valid.
  static const std::array<const forumkit::Layout*, 4> kAll = {
      &corvalle::Layout(),
      &phpwind::Layout(),
      &discuz::Layout(),
      &tarnwick::Layout(),
  };
  return kAll;
}

util::Result<const forumkit::Layout*> Find(std::string_view type) {
  for (const forumkit::Layout* layout : All()) {
    if (forumkit::ForumTypeIs(type, layout->name)) return layout;
  }
  return util::Fail("unsupported forum type");
}

}  // namespace layouts
