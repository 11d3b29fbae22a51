#include "lib/forumkit/visible_row.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <vector>

namespace {

// `read` finds the row from its `found_at`-th call on (0: never).
struct Reads {
  int found_at;
  int calls = 0;
  bool operator()() { return found_at > 0 && ++calls >= found_at; }
};

TEST(VisibleRowReader, ReadsAgainWhileTheRowIsMissing) {
  constexpr int kTries = 1 + static_cast<int>(forumkit::VisibleRowReader::kPauses.size());
  struct Case {
    const char* name;
    int found_at;
    bool found;
    int calls;
  };
  const std::vector<Case> cases = {
      {"visible at once", 1, true, 1},
      {"visible on the second read", 2, true, 2},
      {"visible on the last read", kTries, true, kTries},
      {"never visible", 0, false, kTries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forumkit::VisibleRowReader reader;
    Reads r{c.found_at};
    int calls = 0;
    EXPECT_EQ(reader.Read([&] {
      ++calls;
      return r();
    }),
              c.found);
    EXPECT_EQ(calls, c.calls);
  }
}

// After a row that never showed (deleted since), a backlog of such rows must
// not cost the pauses each: the next misses are read once.
TEST(VisibleRowReader, AfterAMissTheNextMissesAreReadOnce) {
  forumkit::VisibleRowReader reader;
  int calls = 0;
  auto never = [&] {
    ++calls;
    return false;
  };
  EXPECT_FALSE(reader.Read(never));
  calls = 0;
  EXPECT_FALSE(reader.Read(never));
  EXPECT_EQ(calls, 1);
  // A row that is there is still found.
  EXPECT_TRUE(reader.Read([] { return true; }));
}

// A row no insert just wrote is read once, whatever it finds.
TEST(VisibleRowReader, OtherRowsAreReadOnce) {
  forumkit::VisibleRowReader reader;
  int calls = 0;
  EXPECT_FALSE(reader.Read(false, [&] {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

// A stop ends the pauses: the reader gives up after the read in progress,
// without waiting out the rest, and a later read starts afresh (no quiet time).
TEST(VisibleRowReader, StopEndsThePauses) {
  forumkit::VisibleRowReader reader;
  std::stop_source stop;
  int calls = 0;
  const bool found = reader.Read(
      true,
      [&] {
        if (++calls == 2) stop.request_stop();
        return false;
      },
      stop.get_token());
  EXPECT_FALSE(found);
  EXPECT_EQ(calls, 2);
  Reads r{2};
  EXPECT_TRUE(reader.Read(true, r));
}

}  // namespace
