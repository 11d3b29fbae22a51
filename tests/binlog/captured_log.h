// A logger whose lines the test can read back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "lib/util/logger.h"

namespace binlog {

class CapturedLog {
 public:
  CapturedLog() {
    char path[] = "/tmp/binlog_log_XXXXXX";
    int fd = mkstemp(path);
    path_ = path;
    log.SetOutputFd(fd);
  }
  ~CapturedLog() { unlink(path_.c_str()); }

  // Everything logged so far.
  std::string Text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // How many lines hold `part`.
  size_t Count(std::string_view part) const {
    size_t n = 0;
    std::string text = Text();
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  util::Logger log;

 private:
  std::string path_;
};

}  // namespace binlog
