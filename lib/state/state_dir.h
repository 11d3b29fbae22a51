// The durable mode's directory: where the checkpoint and the spool live,
// held by one process at a time.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace state {

// An open state directory, locked for the life of the object. Move-only.
class StateDir {
 public:
  // Creates `path` when it is missing (parents too; the directory itself
  // with mode 0700) and takes an exclusive lock on "<path>/lock", writing
  // this process's id into it. Fails with kRefused, naming the holder's
  // process id, while another process holds the lock; with kOther when the
  // directory or the lock file cannot be made or opened.
  static util::Result<StateDir> Open(const std::string& path);

  StateDir(StateDir&& other) noexcept;
  StateDir& operator=(StateDir&& other) noexcept;
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;
  // Releases the lock.
  ~StateDir();

  const std::string& path() const { return path_; }
  // "<path>/<name>".
  std::string File(std::string_view name) const;

 private:
  StateDir(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::string path_;
  int lock_fd_ = -1;
};

// Replaces the file at `path` with `data` so that a crash at any point
// leaves either the old or the new content: a temporary file beside it,
// fsync, rename over `path`, fsync of the directory. The file gets `mode`
// (0600 unless the caller needs another process's account to read it).
util::Status WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode = 0600);

// fsync of the directory holding `path`, so that a created, renamed or
// removed entry survives a crash.
util::Status SyncParentDirectory(const std::string& path);

// The text of an errno value, for error messages.
std::string ErrnoText(int err);

// A JSON parser's message without its "[json.exception.parse_error.101] "
// prefix: what is left says what is wrong and where.
std::string JsonErrorText(const std::exception& e);

}  // namespace state
