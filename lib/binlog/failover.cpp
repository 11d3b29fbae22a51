/*
 * Decides whether the stream can go on by GTID on a new primary, and words the refusal when it
 * cannot. WhyNotGtidResume tests the preconditions, then CheckMaria or CheckMysql compares the
 * delivered position with what the server has logged and what it has purged; no value means
 * nothing stands in the way. CheckGtidResume turns such a reason into an error, while
 * GtidDumpRefusal derives one from the server's own error text. Both word it through RefusalText,
 * so the messages have the same form.
 */
#include "lib/binlog/failover.h"

#include <span>

#include "lib/util/ascii.h"

namespace binlog {
namespace {

// A known position may still print as empty text; it is spelled out so that a message does not
// confuse it with an unknown one.
std::string Shown(const GtidPosition& p) {
  if (!p.known()) return "unknown";
  std::string text = p.ToString();
  return text.empty() ? "empty (before any transaction)" : text;
}

using Why = std::optional<GtidRefusalWhy>;

Why Refuse(GtidRefusal kind, std::string detail) { return GtidRefusalWhy{kind, std::move(detail)}; }

// Looks at each of our domains in turn and reports the first that fails. A domain passes when the
// server's state has an entry from the same server_id at or beyond our sequence; a higher sequence
// from another server alone proves nothing about our transaction.
Why CheckMaria(const FailoverSides& s, const MariaPosition& ours) {
  const ServerGtids& t = s.theirs;
  // Where gtid_binlog_state was not read, gtid_binlog_pos stands in for it.
  std::span<const MariaGtid> state = t.binlog_state;
  if (state.empty() && t.binlog_pos.maria()) state = t.binlog_pos.maria()->gtids();
  for (const MariaGtid& mine : ours.gtids()) {
    bool has_ours = false;
    const MariaGtid* highest = nullptr;  // the domain's highest sequence there
    const MariaGtid* same_server = nullptr;
    for (const MariaGtid& g : state) {
      if (g.domain != mine.domain) continue;
      if (g.server_id == mine.server_id) {
        same_server = &g;
        has_ours |= g.seq >= mine.seq;
      }
      if (!highest || g.seq > highest->seq) highest = &g;
    }
    if (has_ours) continue;
    const std::string d = "domain " + std::to_string(mine.domain);
    if (!same_server) {
      // Its binlog holds nothing of our server in the domain at all.
      return Refuse(GtidRefusal::kBehind,
                    d + ": it lacks " + ToString(mine) + " (its binlog has nothing from server_id " +
                        std::to_string(mine.server_id) + (highest ? ", only " + ToString(*highest) : std::string()) +
                        "): it does not log what it replicates (log_slave_updates=OFF), or it never replicated "
                        "from that server");
    }
    const std::string last_there =
        "its last from server_id " + std::to_string(mine.server_id) + " is " + ToString(*same_server);
    // `highest` is set here, since the entry behind `same_server` was a candidate for it too. With
    // ours at 0-1-100 and 0-1-90 there, a 0-2-105 means other transactions took the sequences
    // after 90, so the histories diverged; a highest of 0-2-95 means the server is only behind.
    if (highest->seq >= mine.seq) {
      return Refuse(GtidRefusal::kDiverged,
                    d + ": it lacks " + ToString(mine) + " (" + last_there + ") but has " + ToString(*highest) +
                        " from another server at or beyond that sequence: it was promoted before it had caught up "
                        "and was written to since");
    }
    return Refuse(GtidRefusal::kBehind,
                  d + ": it lacks " + ToString(mine) + " (" + last_there +
                      "): it was promoted before it had caught up");
  }
  // The server has what we delivered; now its binlogs must reach back far enough. With ours at
  // 0-1-100, an oldest start of 0-1-50 passes and one of 0-1-120 is refused, as 101 to 120 are
  // gone. A purged domain that we do not have at all is refused too.
  if (const MariaPosition* oldest = t.purged.maria()) {
    for (const MariaGtid& o : oldest->gtids()) {
      const MariaGtid* mine = ours.Find(o.domain);
      if (mine && o.seq <= mine->seq) continue;
      const std::string d = "domain " + std::to_string(o.domain);
      return Refuse(GtidRefusal::kPurged,
                    d + ": its oldest binlog starts after " + ToString(o) +
                        (mine ? ", beyond " + ToString(*mine) : ", and replicate never had that domain"));
    }
  }
  return std::nullopt;
}

// Works on whole sets instead of last sequences. If we hold 1-100 of a source and the server
// executed 1-90, it lacks 91-100 and is behind. If it purged 1-120 and executed at least that,
// 101-120 can no longer be sent. A set that is not there skips its test.
Why CheckMysql(const FailoverSides& s, const MysqlGtidSet& ours) {
  const ServerGtids& t = s.theirs;
  if (const MysqlGtidSet* executed = t.binlog_pos.mysql(); executed && !executed->Contains(ours)) {
    return Refuse(GtidRefusal::kBehind,
                  "it lacks " + ours.Minus(*executed).ToString() +
                      ": it was promoted before it had caught up, or it does not log what it replicates "
                      "(log_replica_updates=OFF)");
  }
  if (const MysqlGtidSet* purged = t.purged.mysql(); purged && !ours.Contains(*purged)) {
    return Refuse(GtidRefusal::kPurged,
                  "its gtid_purged " + purged->ToString() + " holds " + purged->Minus(ours).ToString() +
                      ", which replicate never had");
  }
  return std::nullopt;
}

}  // namespace

std::string_view GtidRefusalName(GtidRefusal r) {
  switch (r) {
    case GtidRefusal::kNoGtids: return "no GTIDs";
    case GtidRefusal::kOtherFlavor: return "other server kind";
    case GtidRefusal::kPurged: return "purged";
    case GtidRefusal::kBehind: return "behind";
    case GtidRefusal::kDiverged: return "diverged";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "?";
}

const std::string_view kGtidWaysOn =
    "restore the old primary and point replicate at it, or start once with -from-current and then run replicate "
    "-resync all to send the changes that skips";

// RefusalFound states the problem alone; this adds what the operator can do about it.
std::string RefusalText(const FailoverSides& s, GtidRefusal kind, std::string_view detail) {
  return RefusalFound(s, kind, detail) + ": " + std::string(kGtidWaysOn);
}

std::string RefusalFound(const FailoverSides& s, GtidRefusal kind, std::string_view detail) {
  std::string problem;
  switch (kind) {
    case GtidRefusal::kNoGtids:
      problem = "no GTID position is known to resume there by";
      break;
    case GtidRefusal::kOtherFlavor:
      problem = "the GTID position is of another server kind";
      break;
    case GtidRefusal::kPurged:
      problem = "the server's binlogs no longer hold the transactions after the GTID position";
      break;
    case GtidRefusal::kBehind:
      problem = "the server never had the last transactions delivered";
      break;
    case GtidRefusal::kDiverged:
      problem = "the server's history has diverged from the one delivered";
      break;
  }
  // Only the flavor "mysql" selects gtid_executed; any other is shown with MariaDB's variable
  // name.
  const bool mysql = s.to.flavor == "mysql";
  std::string text = "the primary changed from " + Describe(s.from) + " to " + Describe(s.to) +
                     ", and replicate cannot follow it by GTID: " + problem;
  if (!detail.empty()) text.append(" (").append(detail).append(")");
  text += "; " + std::string(s.holder) + " is at GTID position " + Shown(s.ours) + ", the server's " +
          (mysql ? "gtid_executed" : "gtid_binlog_pos") + " is " + Shown(s.theirs.binlog_pos);
  return text;
}

// The order matters: an unknown position, an unreadable server state and disabled GTIDs are ruled
// out before flavors and contents are compared, so the reason given is the most basic one.
std::optional<GtidRefusalWhy> WhyNotGtidResume(const FailoverSides& s) {
  if (!s.ours.known()) return Refuse(GtidRefusal::kNoGtids, "");
  if (!s.theirs.unreadable.empty()) return Refuse(GtidRefusal::kNoGtids, s.theirs.unreadable);
  if (!s.theirs.enabled) {
    return Refuse(GtidRefusal::kNoGtids, "the server has no GTIDs: gtid_mode " + s.theirs.mode);
  }
  if (s.ours.flavor() != s.to.flavor) {
    return Refuse(GtidRefusal::kOtherFlavor,
                  std::string(s.ours.flavor()) + " position, " + s.to.flavor + " server");
  }
  if (const MariaPosition* p = s.ours.maria()) return CheckMaria(s, *p);
  // A known position that is not MariaDB's is taken to be MySQL's, so this dereference depends on
  // the known() test at the top.
  return CheckMysql(s, *s.ours.mysql());
}

util::Status CheckGtidResume(const FailoverSides& s) {
  if (auto why = WhyNotGtidResume(s)) {
    return util::Fail(util::ErrorKind::kRefused, RefusalText(s, why->kind, why->detail));
  }
  return {};
}

// Recognizes refusals by phrases in the server's message, compared in lower case, so each phrase
// here must be lower case as well. Returns nullopt when none matches, which leaves the error for
// the caller to judge.
std::optional<util::Error> GtidDumpRefusal(const FailoverSides& s, std::string_view server_text) {
  const std::string t = util::AsciiLower(server_text);
  auto has = [&t](std::string_view part) { return t.find(part) != std::string::npos; };
  std::optional<GtidRefusal> kind;
  if (has("could not find gtid state") || has("purged required binary logs")) {
    kind = GtidRefusal::kPurged;  // MariaDB; MySQL's ER_MASTER_HAS_PURGED_REQUIRED_GTIDS
  } else if (has("missing the gtid")) {
    kind = GtidRefusal::kDiverged;  // MariaDB's ER_GTID_START_FROM_BINLOG_HOLE
  } else if (has("not in the master's binlog") || has("not in the primary's binlog")) {
    // ER_GTID_POSITION_NOT_FOUND_IN_BINLOG2 adds that higher sequences exist.
    kind = has("diverged") ? GtidRefusal::kDiverged : GtidRefusal::kBehind;
  } else if (has("more gtids than the master") || has("more gtids than the source")) {
    kind = GtidRefusal::kBehind;  // MySQL's ER_SLAVE_HAS_MORE_GTIDS_THAN_MASTER
  }
  if (!kind) return std::nullopt;
  // Quotes the server's text as received, not the lowered copy used for matching.
  return util::Error(util::ErrorKind::kRefused, RefusalText(s, *kind, "the server said: " + std::string(server_text)));
}

}  // namespace binlog
