// Where the durable mode starts: each outcome of the start plan and the
// text an operator reads for it.
#include "node/durable/durable.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using durable::PlanStart;
using durable::ServerFacts;

// The defaults match the identity of the test's `server`, so a case spells out only what differs
// from it. A nonzero `row_events` puts the checkpoint inside a transaction, with that many of its
// row events already done.
state::Checkpoint At(std::string file, uint64_t pos, uint32_t server_id = 7, std::string uuid = "",
                     std::string flavor = "mariadb", uint64_t row_events = 0) {
  state::Checkpoint cp;
  cp.row_events = row_events;
  cp.file = std::move(file);
  cp.pos = pos;
  cp.server_id = server_id;
  cp.server_uuid = std::move(uuid);
  cp.flavor = std::move(flavor);
  return cp;
}

// Every case goes through PlanStart with the same head and state directory. A checkpoint is
// refused when its server_id, server_uuid or flavor differs from the server's, or when its binlog
// is no longer listed; from_current lifts either refusal by starting at the head.
TEST(PlanStartTest, OutcomesAndTheirTexts) {
  // Listed oldest first: a checkpoint in bin.000001 counts as purged, while one in bin.000003 can
  // still be resumed.
  const ServerFacts server{7, "", "mariadb", {"bin.000003", "bin.000004", "bin.000005"}};
  // Sets the expected distances: from offset 400 in the same file, 900 - 400 = 500 bytes behind;
  // from bin.000003 the distance is counted in files, 2, as offsets in different files cannot be
  // subtracted.
  const binlog::BinlogPosition head{"bin.000005", 900};
  struct Case {
    const char* name;
    std::optional<state::Checkpoint> cp;
    ServerFacts facts;
    bool from_current;
    // Expected: a refusal (its text's pieces), or where it starts (`from`
    // is not read for a refusal).
    bool refused;
    binlog::BinlogPosition from;
    // Expected only where from_current gives up an existing checkpoint, since changes are then
    // skipped; without a checkpoint the flag makes no difference.
    bool warning;
    // Each piece must occur somewhere in the text, so the wording around it is free. A piece that
    // begins with a newline also pins its problem to the start of a later line.
    std::vector<std::string> texts;  // pieces of the message (or the refusal)
    // Compared as a whole, order included, so a new or moved field breaks the cases that list
    // them.
    std::vector<std::pair<std::string, std::string>> fields = {};
    // 71416 when resuming at the checkpoint that carries it, but 0 when starting at the head,
    // because the count belongs to the transaction at the checkpoint's position.
    uint64_t row_events = 0;  // passed over at the start
    // Two for the checkpoint of server_id 8 in bin.000001: the wrong server does not hide the
    // purged binlog, and both are reported in one refusal.
    size_t lines = 1;         // of a refusal: one per problem
  };
  const std::vector<Case> cases = {
      {"no checkpoint yet", std::nullopt, server, false, false, head, false,
       {"no checkpoint yet: starting from the server's current position"},
       {{"state_dir", "/var/lib/fs"}, {"position", "bin.000005:900"}}},
      {"no checkpoint yet, -from-current changes nothing", std::nullopt, server, true, false, head, false,
       {"no checkpoint yet"}},
      {"resume in the same binlog", At("bin.000005", 400), server, false, false, {"bin.000005", 400}, false,
       {"resuming from the checkpoint"},
       {{"checkpoint", "bin.000005:400"}, {"head", "bin.000005:900"}, {"behind", "500 bytes"}}},
      {"resume two binlogs back", At("bin.000003", 4), server, false, false, {"bin.000003", 4}, false,
       {"resuming from the checkpoint"},
       {{"checkpoint", "bin.000003:4"}, {"head", "bin.000005:900"}, {"behind", "2 binlog files"}}},
      {"another server_id", At("bin.000005", 400, 8), server, false, true, head, false,
       {"the checkpoint bin.000005:400 in /var/lib/fs belongs to server_id 8 (mariadb), but the server is "
        "server_id 7 (mariadb)",
        "point replicate at that server again (or restore it)", "-from-current, which skips the changes"}},
      {"another server_uuid", At("bin.000005", 400, 7, "uuid-a", "mysql"), {7, "uuid-b", "mysql", {"bin.000005"}},
       false, true, head, false, {"server_id 7, server_uuid uuid-a (mysql), but the server is server_id 7, "
                                 "server_uuid uuid-b (mysql)"}},
      {"another flavor", At("bin.000005", 400, 7, "", "mysql"), server, false, true, head, false,
       {"belongs to server_id 7 (mysql)"}},
      {"binlog purged", At("bin.000001", 4), server, false, true, head, false,
       {"the checkpoint bin.000001:4 in /var/lib/fs is in a binlog the server no longer has (its oldest is "
        "bin.000003)",
        "restore the binlogs from bin.000001 on", "-from-current, which skips the changes between the checkpoint "
                                                   "and bin.000005:900"}},
      {"no binlogs at all", At("bin.000001", 4), {7, "", "mariadb", {}}, false, true, head, false, {"(it has none)"}},
      {"another server and a purged binlog: a line each", At("bin.000001", 4, 8), server, false, true, head, false,
       {"belongs to server_id 8 (mariadb)", "\nthe checkpoint bin.000001:4 in /var/lib/fs is in a binlog the server "
                                          "no longer has"},
       {}, 0, 2},
      {"resume inside a transaction: its row events done are passed over",
       At("bin.000004", 1200, 7, "", "mariadb", 71416), server, false, false, {"bin.000004", 1200}, false,
       {"resuming from the checkpoint"},
       {{"checkpoint", "bin.000004:1200"}, {"head", "bin.000005:900"}, {"behind", "1 binlog files"},
        {"row_events_done", "71416"}},
       71416},
      {"-from-current inside a transaction passes nothing over", At("bin.000004", 1200, 7, "", "mariadb", 71416),
       server, true, false, head, true, {"as asked (-from-current)"}, {}, 0},
      {"-from-current over a good checkpoint", At("bin.000005", 400), server, true, false, head, true,
       {"starting from the server's current position as asked (-from-current): the changes between the "
        "checkpoint and it are not sent"},
       {{"checkpoint", "bin.000005:400"}, {"position", "bin.000005:900"}}},
      {"-from-current over a refused checkpoint", At("bin.000001", 4, 9), server, true, false, head, true,
       {"as asked (-from-current)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanStart(c.cp, c.facts, head, c.from_current, "/var/lib/fs");
    if (c.refused) {
      // An ASSERT, as the checks below read the error, which a successful plan does not have; a
      // failure here ends the whole test, later cases included.
      ASSERT_FALSE(plan.has_value());
      EXPECT_TRUE(plan.error().Is(util::ErrorKind::kRefused));
      for (const std::string& t : c.texts) {
        EXPECT_NE(plan.error().message().find(t), std::string::npos) << plan.error().message();
      }
      // Newlines separate the problems, so one problem has none and counts 0 + 1 = 1, and two
      // count 1 + 1 = 2. A newline at the end of the text would fail this.
      EXPECT_EQ(std::count(plan.error().message().begin(), plan.error().message().end(), '\n') + 1,
                static_cast<long>(c.lines))
          << plan.error().message();
      // A refusal has no plan to dereference, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->from.file, c.from.file);
    EXPECT_EQ(plan->from.offset, c.from.offset);
    EXPECT_EQ(plan->warning, c.warning);
    EXPECT_EQ(plan->row_events, c.row_events);
    for (const std::string& t : c.texts) EXPECT_NE(plan->message.find(t), std::string::npos) << plan->message;
    // An empty list means the case leaves the fields unchecked, not that the plan must have none.
    if (!c.fields.empty()) {
      EXPECT_EQ(plan->fields, c.fields);
    }
  }
}

}  // namespace
