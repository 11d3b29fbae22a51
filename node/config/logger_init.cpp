/*
 * Works out the log folder, creates it and gives the logger an append-only descriptor; both error
 * returns come before the logger's output is switched.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "lib/util/logger.h"
#include "node/config/config.h"
#include "node/config/settings.h"

namespace config {

std::string LogDirectory(std::string_view argv0, std::string_view log_dir) {
  // For argv0 "bin/x" started in /srv the parent is "bin", which gives /srv/bin/log; a bare name
  // has no parent and becomes ".".
  std::filesystem::path dir = log_dir.empty() ? std::filesystem::path(argv0).parent_path() : log_dir;
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) abs = dir;
  abs = abs.lexically_normal();
  std::string s = abs.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (!log_dir.empty()) return s;
  // Root is emptied so that the result is "/log", not "//log".
  if (s == "/") s.clear();
  return s + "/log";
}

util::Status initLogger(const SiteSettings& site, std::string_view argv0, util::Logger& log,
                        std::string_view log_dir) {
  const std::string dir = LogDirectory(argv0, log_dir);
  // Only the last folder is created, so its parent must exist already.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return util::Fail("mkdir " + dir + ": " + util::ErrnoText(errno));
  }
  const std::string path = (dir.ends_with('/') ? dir : dir + "/") + site.hostname + ".log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return util::Fail("open " + path + ": " + util::ErrnoText(errno));
  log.SetOutputFd(fd);
  return {};
}

}  // namespace config
