#include "lib/state/state_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "lib/util/fd.h"

namespace state {

namespace {

using util::Fd;

util::Error SystemError(std::string_view what, const std::string& path, int err) {
  return util::Error(std::string(what) + " " + path + ": " + ErrnoText(err));
}

// One write may take only part of the data, so the loop goes on with the rest. On false, some of
// it may already be in the file.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string JsonErrorText(const std::exception& e) {
  std::string why = e.what();
  if (const size_t close = why.find("] "); close != std::string::npos) why.erase(0, close + 2);
  return why;
}

util::Result<StateDir> StateDir::Open(const std::string& path) {
  if (path.empty()) return util::Fail("state directory: empty path");
  std::error_code ec;
  const std::filesystem::path dir(path);
  if (!std::filesystem::exists(dir, ec)) {
    if (dir.has_parent_path() && !dir.parent_path().empty()) std::filesystem::create_directories(dir.parent_path(), ec);
    // EEXIST is accepted because another process may create the directory after the check above.
    // If the parents could not be made, mkdir fails and reports it.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return util::Fail(SystemError("create state directory", path, errno));
  }
  if (!std::filesystem::is_directory(dir, ec)) return util::Fail("state directory " + path + ": not a directory");

  const std::string lock_path = path + "/lock";
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return util::Fail(SystemError("open", lock_path, errno));
  // LOCK_NB makes a taken lock fail at once instead of waiting. The lock belongs to the open file,
  // so a second Open in the same process is refused too.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) return util::Fail(SystemError("lock", lock_path, err));
    char pid[32] = {};
    const ssize_t n = ::pread(fd.get(), pid, sizeof pid - 1, 0);
    std::string holder = n > 0 ? std::string(pid, static_cast<size_t>(n)) : std::string("unknown");
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    return util::Fail(util::ErrorKind::kRefused,
                      "state directory " + path + " is in use by process " + holder);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncated only once the lock is held, so a refused process never wipes the holder's id.
  // Without it, 99 written over 12345 would leave 45 on a second line.
  if (::ftruncate(fd.get(), 0) != 0 || !WriteAll(fd.get(), pid)) {
    return util::Fail(SystemError("write", lock_path, errno));
  }
  // release keeps Fd from closing the descriptor, which would drop the lock.
  return StateDir(path, fd.release());
}

StateDir::StateDir(StateDir&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

StateDir& StateDir::operator=(StateDir&& other) noexcept {
  if (this != &other) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    path_ = std::move(other.path_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

StateDir::~StateDir() {
  // Closing the descriptor releases the flock.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string StateDir::File(std::string_view name) const {
  std::string out = path_;
  out.append("/").append(name);
  return out;
}

util::Status SyncParentDirectory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent part; it lives in the working directory.
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return util::Fail(SystemError("open directory", dir, errno));
  if (::fsync(fd.get()) != 0) return util::Fail(SystemError("sync directory", dir, errno));
  return {};
}

util::Status WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return util::Fail(SystemError("create", tmp, errno));
    // Whatever the umask says: the mode is the caller's.
    if (mode != 0600 && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return util::Fail(SystemError("set the mode of", tmp, err));
    }
    if (!WriteAll(fd.get(), data)) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return util::Fail(SystemError("write", tmp, err));
    }
    if (::fsync(fd.get()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return util::Fail(SystemError("sync", tmp, err));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return util::Fail(SystemError("rename over", path, err));
  }
  return SyncParentDirectory(path);
}

}  // namespace state
