// The control channel of a state directory: requests to the replicate that
// holds the directory, and its replies, as files of their own. A command
// writes a request into "<dir>/requests/" (atomically, one file per
// request); the service takes each, writes its reply into "<dir>/replies/"
// and then removes the request. Every file has one writer: the command writes
// requests, the service replies (and removes what it took). Requests are
// kept until a service takes them, so one written while no replicate runs is
// taken at its next start.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace state {

inline constexpr const char* kRequestsDir = "requests";
inline constexpr const char* kRepliesDir = "replies";

// One request.
struct ControlRequest {
  std::string id;    // unique; ids sort in the order the requests were made
  std::string kind;  // what is asked ("resync", "resync-cancel", ...)
  std::string body;  // the kind's own JSON object, as text ("{}" when none)
};

// A request waiting in the directory, or what makes its file unreadable.
struct PendingRequest {
  ControlRequest request;  // request.id is the file's id even when unreadable
  std::string problem;     // empty: readable; else why not, naming the file
};

// The service's answer to one request.
struct ControlReply {
  bool ok = true;    // false: the request was refused (text says why)
  std::string text;  // what the command prints, one or more lines
  bool operator==(const ControlReply&) const = default;
};

// Writes a request of `kind` with `body` (a JSON object's text) into state
// directory `dir`, creating the directory (mode 0700, parents too) and its
// requests folder when missing; takes no lock. Returns the request's id.
// Fails when `body` is not a JSON object, or the file cannot be written.
util::Result<std::string> PostRequest(const std::string& dir, std::string_view kind, std::string_view body);

// The requests waiting in `dir`, oldest first (none when the folder is
// missing). A file that cannot be read as a request comes with its problem.
// Temporary files of a write in progress are not listed.
util::Result<std::vector<PendingRequest>> PendingRequests(const std::string& dir);

// Answers request `id` of `dir`: writes the reply atomically, then removes
// the request (so that a crash in between answers it again, never loses it).
util::Status Answer(const std::string& dir, std::string_view id, const ControlReply& reply);

// The reply to request `id`, or nullopt while there is none. A reply that
// cannot be read is an error naming its file.
util::Result<std::optional<ControlReply>> ReadReply(const std::string& dir, std::string_view id);

// Removes the replies of `dir` older than `age` (the commands that waited
// for them are long done). Failures are ignored: a reply left is harmless.
void DropOldReplies(const std::string& dir, std::chrono::seconds age);

// The process id of whoever holds the lock of state directory `dir` (see
// StateDir), read from the kernel's lock table without taking the lock; none
// when nobody holds it or the directory has no lock file yet.
util::Result<std::optional<int>> LockHolder(const std::string& dir);

}  // namespace state
