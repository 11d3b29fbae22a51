// Following the primary to another server behind the same address: whether
// the server now there can serve the stream from where it stands by GTID,
// with nothing lost and nothing invented, and the refusals that name both
// sides when it cannot. Never a nearby position.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/binlog/gtid.h"
#include "lib/binlog/server_facts.h"
#include "lib/util/error.h"

namespace binlog {

// Why a server cannot serve a GTID position.
enum class GtidRefusal {
  kNoGtids,      // no GTID position is known, or the server has no GTIDs
  kOtherFlavor,  // a MariaDB position on MySQL, or the other way round
  kPurged,       // the transactions after the position left its binlogs
  kBehind,       // it never had the position's last transactions
  kDiverged,     // it lacks them but has others at or beyond their numbers
};

// "no GTIDs", "other server kind", "purged", "behind", "diverged".
std::string_view GtidRefusalName(GtidRefusal r);

// The two sides of a change of server.
struct FailoverSides {
  const GtidPosition& ours;    // where the stream stands
  const ServerIdentity& from;  // the server that position was read from
  const ServerIdentity& to;    // the server now behind the address
  const ServerGtids& theirs;   // what `to` has (ServerGtids::purged where read)
  // Who stands at `ours`, for the texts: "replicate" (a running stream) or
  // "the checkpoint in DIR".
  std::string_view holder = "replicate";
};

// Why `to` cannot serve `ours`: the kind and what in particular.
struct GtidRefusalWhy {
  GtidRefusal kind;
  std::string detail;
};

// The ways on after a refusal: "restore the old primary and point replicate
// at it, or start once with -from-current and then run replicate -resync
// all to send the changes that skips".
extern const std::string_view kGtidWaysOn;

// Nothing when `to` holds every transaction up to `ours` and still has in
// its binlogs every transaction after it; else why not (see CheckGtidResume).
std::optional<GtidRefusalWhy> WhyNotGtidResume(const FailoverSides& s);

// OK when WhyNotGtidResume finds nothing; otherwise kRefused with
// RefusalText's text. MariaDB: per domain of `ours`, its binlog state must
// have our last GTID's server at or beyond our sequence, and the start of
// its oldest binlog must not lie beyond it; a domain we never saw must not
// have been purged. MySQL: gtid_executed must contain ours and ours must
// contain gtid_purged.
util::Status CheckGtidResume(const FailoverSides& s);

// The text of a refusal of `kind` with `detail`: both servers, the GTID
// position we stand at, the server's gtid_binlog_pos (gtid_executed on
// MySQL), what is wrong and the ways on (restore the old primary, or start
// once with -from-current and then re-sync with -resync all).
std::string RefusalText(const FailoverSides& s, GtidRefusal kind, std::string_view detail);
// That text without its ways on (RefusalText = RefusalFound + ": " +
// kGtidWaysOn).
std::string RefusalFound(const FailoverSides& s, GtidRefusal kind, std::string_view detail);

// A dump by GTID that the server ended with `server_text` (MariaDB's strict
// mode errors, MySQL's purged or missing GTIDs): the refusal (kRefused) it
// amounts to, or nullopt when the text is about something else.
std::optional<util::Error> GtidDumpRefusal(const FailoverSides& s, std::string_view server_text);

}  // namespace binlog
