// What a re-sync request asks for, its form on the control channel, and the
// status text both the running service and the command print.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/state/control.h"
#include "lib/state/resync_state.h"
#include "lib/util/error.h"

namespace resync {

// The control channel's kinds of request.
inline constexpr std::string_view kAskKind = "resync";
inline constexpr std::string_view kCancelKind = "resync-cancel";
inline constexpr std::string_view kStatusKind = "resync-status";

// What -resync asks for: every document of "members", "threads" or "all"
// (members, then threads), or, with `ids`, those documents of one table.
struct Ask {
  std::string what;
  std::vector<uint64_t> ids;  // sorted, no repeats
  bool operator==(const Ask&) const = default;
};

// The ask of -resync `what` and -resync-ids `ids` (comma-separated whole
// numbers, spaces allowed; empty: every row). Fails (kBadData) naming the
// option and what is wrong: another `what`, an id that is not a whole
// number, ids with "all".
util::Result<Ask> AskFrom(std::string_view what, std::string_view ids);

// The request body of `ask` (a JSON object), and the ask of a body; a body
// that is not one fails naming what is wrong.
std::string AskBody(const Ask& ask);
util::Result<Ask> AskFromBody(std::string_view body);

// "members", "members and threads", "members 1, 2, 3" (a long id list is
// cut: "threads 1, 2, 3, ... (40 ids)").
std::string Describe(const Ask& ask);
// The tables `what` walks, in order.
std::vector<std::string> TablesOf(std::string_view what);
// A new request for `ask` as the state keeps it, queued at `now`.
state::ResyncRequest NewRequest(const Ask& ask, std::string id, int64_t now);

// How fast each table of the running request goes (rows per second over
// the last seconds), by table name; empty where nothing runs.
using Rates = std::map<std::string, double, std::less<>>;

// The status text of -resync-status: each request (running first, then the
// queued ones) with done/total per table, rows per second, when it started
// and when it should end; then `pending` requests not taken yet (no
// replicate runs). `rates` come from the running service (none: averages
// since each table started). `now` is Unix seconds.
std::string StatusText(const state::ResyncState& s, std::span<const state::PendingRequest> pending,
                       const Rates* rates, int64_t now);

// "2026-01-03 10:00:01", local time, of Unix time `t`.
std::string LocalTime(int64_t t);

}  // namespace resync
