// replicate -resync, -resync-status and -resync-cancel: what the command line
// asks of the re-sync of the replicate that holds a state directory.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "node/resync/request.h"

namespace resync {

struct Command {
  enum class Kind { kAsk, kStatus, kCancel } kind = Kind::kAsk;
  Ask ask;  // kAsk
};

// How long a command waits for the running replicate's answer.
inline constexpr std::chrono::milliseconds kAnswerWait{5000};

// Runs `command` against state directory `state_dir`: posts the request (a
// status is read from the directory itself when no replicate holds it),
// prints what was queued, cancelled or how far the re-sync is to `out`, a
// failure to `err`. Returns the exit status: 0 done (also when kept for the
// next start of replicate), 1 when the request could not be written or the
// service refused it.
int RunCommand(const std::string& state_dir, const Command& command, std::ostream& out, std::ostream& err,
               std::chrono::milliseconds wait = kAnswerWait);

}  // namespace resync
