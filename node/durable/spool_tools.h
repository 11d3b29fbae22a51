// The spool tools (replicate -spool): list, show, retry, drop and export
// the spooled and dead-lettered records. The same requests run in the
// service (which owns the spool while it runs) and in a process that holds
// the state directory's lock itself: only one of them ever writes its files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/state/spool.h"
#include "lib/util/error.h"
#include "lib/util/logger.h"
#include "node/durable/drainer.h"

namespace durable {

// One request: "list", "show ID", "retry ID", "retry-dead", "drop ID",
// "export" (the lines to write; the caller writes the file).
struct SpoolRequest {
  std::string action;
  std::string id;  // show, retry, drop
};

// The request of the arguments after -spool (`args`: the action, then its
// ID or FILE); `file` receives export's FILE. Fails (kBadData) naming what
// is wrong and the actions there are.
util::Result<SpoolRequest> ParseSpoolRequest(const std::vector<std::string>& args, std::string* file);

// Runs `r` on `spool`: the text to print (export: the JSON lines to write).
// `drainer` is the running service's (null in a process of its own): a
// record it is sending now is not dropped, one spooled is tried again at
// once on retry, and its attempts in this run are listed. Drops and
// retries are logged to `log`. Fails kNotFound for an unknown id, kRefused
// for what may not be done now, each naming the record.
util::Result<std::string> RunSpoolRequest(state::Spool& spool, Drainer* drainer, util::Logger& log,
                                          const SpoolRequest& r);

// The control channel's request kind of the spool tools, and its body.
inline constexpr const char* kSpoolRequestKind = "spool";
std::string SpoolRequestBody(const SpoolRequest& r);
// The request of a body SpoolRequestBody wrote; kBadData otherwise.
util::Result<SpoolRequest> SpoolRequestFromBody(std::string_view body);

// Runs `r` in this process on the state directory `dir`, taking its lock
// (refused, kRefused naming the holder, while a replicate runs there).
util::Result<std::string> RunSpoolRequestOffline(const std::string& dir, util::Logger& log, const SpoolRequest& r);

}  // namespace durable
