// The program's logger: one text line of key=value pairs per entry.
//
// Line shape: time="2026-12-16T14:30:00+08:00" level=info msg=... then the
// entry's fields in ascending byte order of their keys. A value is written
// bare when it only holds ASCII letters, digits and - . _ / @ ^ +, otherwise
// double-quoted with backslash escapes (printable non-ASCII text stays UTF-8).
#pragma once

#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "lib/util/thread_annotations.h"
#include "lib/util/value.h"

namespace util {

enum class LogLevel { kError, kWarning, kInfo, kDebug, kTrace };

// One named field of an entry. The key must outlive the call that logs it.
struct LogField {
  std::string_view key;
  Value value;
};

// Thread-safe: each entry is formatted off-lock and written with one write(2),
// so entries from several threads never interleave. Never throws; a failed
// write is reported once on standard error.
class Logger {
 public:
  // Starts out writing to standard error, threshold info.
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // From now on write to `fd`, which the logger owns and closes.
  void SetOutputFd(int fd);

  void Log(LogLevel level, std::string_view msg, std::span<const LogField> fields);
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) {
    Log(level, msg, std::span<const LogField>(fields.begin(), fields.size()));
  }
  void Error(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    Log(LogLevel::kError, msg, fields);
  }
  void Warning(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    Log(LogLevel::kWarning, msg, fields);
  }
  void Info(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    Log(LogLevel::kInfo, msg, fields);
  }

  // Appends one formatted line (with its line feed) to `out`. `now` is Unix
  // seconds, shown in the host's local time zone.
  static void FormatEntry(std::string& out, std::time_t now, LogLevel level, std::string_view msg,
                          std::span<const LogField> fields);
  // Appends `value` bare or quoted by the rules above.
  static void AppendValue(std::string& out, std::string_view value);
  // Local RFC 3339 time with whole seconds ("Z" for UTC).
  static std::string Rfc3339(std::time_t now);

 private:
  // Held while writing, so that the descriptor is not swapped mid-entry.
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = 2;
  bool owned_ GUARDED_BY(mu_) = false;
  bool write_failed_ GUARDED_BY(mu_) = false;
};

std::string_view LevelName(LogLevel level);

}  // namespace util
