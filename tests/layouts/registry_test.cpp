// The layout registry: look-up by forum.type, and what each layout declares.
#include "lib/layouts/registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>


namespace {

// The look-up ignores case by Unicode rules but compares the whole string: a space at either end,
// a longer name or an empty one is refused rather than trimmed or matched by prefix.
TEST(RegistryTest, FindByForumType) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // the layout's name; none: unsupported
  };
  const Case cases[] = {
      {"discuz", "discuz"},
      {"Discuz", "discuz"},
      {"DISCUZ", "discuz"},
      {"phpwind", "phpwind"},
      {"PHPWind", "phpwind"},
      {"corvalle", "corvalle"},
      {"TarnWick", "tarnwick"},
      {"d\u0131scuz", "discuz"},    // dotless i upper-cases to I
      {"phpwind\u017F", std::nullopt},  // long s upper-cases to S: "PHPWINDS"
      {"discuz ", std::nullopt},
      {" discuz", std::nullopt},
      {"", std::nullopt},
      {"discuzx", std::nullopt},
      {"vbulletin", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make the empty input and the ones with a leading or trailing space readable in a
    // failure message.
    SCOPED_TRACE("\"" + c.in + "\"");
    auto got = layouts::Find(c.in);
    if (c.want) {
      // An assertion, not an expectation, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ((*got)->name, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "unsupported forum type");
    }
  }
  EXPECT_TRUE(forumkit::ForumTypeIs("\u017Fomething", "SOMETHING"));
}

// The cases stand in the order of layouts::All() and are paired with it by index, so a layout
// added or moved there needs the same change here.
TEST(RegistryTest, EveryLayoutDeclaresItself) {
  struct Case {
    std::string name;
    std::vector<std::string> tables;
    std::vector<std::string> exports;  // exporter names, members first
  };
  const Case cases[] = {
      {"corvalle", {"members", "threads"}, {"corvalleMember", "corvalleThread"}},
      {"phpwind", {"members", "threads"}, {}},
      {"discuz", {"common_member", "common_member_profile", "forum_thread", "forum_post"},
       {"discuzMember", "discuzThread"}},
      {"tarnwick", {"members", "threads", "tmsgs"}, {}},
  };
  // Must stop the test on a mismatch, since the loop indexes All() by the length of the case list.
  ASSERT_EQ(layouts::All().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const forumkit::Layout& l = *layouts::All()[i];
    EXPECT_EQ(l.name, c.name);
    EXPECT_EQ(std::vector<std::string>(l.tables.begin(), l.tables.end()), c.tables);
    ASSERT_NE(l.adapter, nullptr);
    // A layout without exporters has a null function, not one that returns an empty list.
    ASSERT_EQ(l.exports != nullptr, !c.exports.empty());
    if (l.exports == nullptr) continue;
    forumkit::ExportSettings settings;
    settings.table_prefix = "x_";
    const auto exports = l.exports(settings);
    std::vector<std::string> names;
    for (const forumkit::Export& e : exports) {
      names.push_back(e.name);
      // The name is already pushed, so a size of 1 means the first exporter, the one for members.
      EXPECT_EQ(e.index, names.size() == 1 ? "user" : "content");
      // The thread table is second in the list except for discuz, where the profile table comes
      // between: index 2 gives "x_forum_thread".
      EXPECT_EQ(e.table, "x_" + c.tables[names.size() == 1 ? 0 : (c.name == "discuz" ? 2 : 1)]);
    }
    EXPECT_EQ(names, c.exports);
  }
}

// Each adapter the registry makes watches exactly its layout's tables under
// the configured schema and prefix.
TEST(RegistryTest, AdaptersWatchTheDeclaredTables) {
  for (const forumkit::Layout* l : layouts::All()) {
    SCOPED_TRACE(std::string(l->name));
    // No session: Analysis never reads, and the rows below are too short to
    // give a record, so a watched table shows as an error.
    auto adapter = l->adapter({nullptr, "bbs", "p_"});
    ASSERT_NE(adapter, nullptr);
    const std::vector<util::Row> rows = {util::Row{}, util::Row{}};
    for (std::string_view table : l->tables) {
      SCOPED_TRACE(std::string(table));
      const std::string watched = "bbs.p_" + std::string(table);
      bool any = false;
      for (const char* action : {"insert", "update", "delete"}) {
        auto got = adapter->Analysis(watched, action, {}, {}, rows);
        any = any || !got.has_value() || !got->empty();
      }
      EXPECT_TRUE(any);
      EXPECT_TRUE(adapter->Handles(watched));
      EXPECT_FALSE(adapter->Handles("bbs.q_" + std::string(table)));
      EXPECT_FALSE(adapter->Handles("other.p_" + std::string(table)));
      for (const char* action : {"insert", "update", "delete"}) {
        auto other = adapter->Analysis("bbs.q_" + std::string(table), action, {}, {}, rows);
        ASSERT_TRUE(other.has_value());
        EXPECT_TRUE(other->empty());
      }
    }
  }
}

}  // namespace
