/*
 * Formats log entries as text lines and writes them to a descriptor. Log drops entries less severe
 * than info, has FormatEntry build the line in a local string, and takes mu_ just for the writing.
 * FormatEntry passes the message and each field's text through AppendValue, which picks the bare
 * or quoted form. The descriptor, its ownership and the failure flag are shared between threads
 * under mu_.
 */
#include "lib/util/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/utf8.h"

namespace util {
namespace {

// Space, '=' and the double quote are left out, so a bare value cannot run into the next key=value
// pair.
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Non-ASCII code points shown escaped: C1 controls, separators, spaces other
// than U+0020 and the common format characters.
bool IsPrintableNonAscii(char32_t cp) {
  if (cp < 0xA0) return false;
  switch (cp) {
    case 0xA0: case 0xAD: case 0x1680: case 0x180E: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // Matches the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;         // non-characters
  return true;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  // Highest digit first, padded with zeros: 0x1B with two digits gives 1, then b.
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const auto c0 = static_cast<unsigned char>(s[i]);
    const size_t n = c0 < 0x80 ? 1 : util::Utf8SequenceLength(p, p + (s.size() - i));
    // One byte is shown as hex and reading resumes at the very next one, so valid text after a bad
    // byte still appears as text.
    if (n == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    const char32_t cp = n == 1 ? c0 : util::Utf8CodePoint(p, n);
    if (n == 1) {
      switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            AppendHex(out, "\\x", cp, 2);
          } else {
            out += static_cast<char>(cp);
          }
      }
    } else if (IsPrintableNonAscii(cp)) {
      out.append(s.substr(i, n));
    } else if (cp <= 0xFFFF) {
      AppendHex(out, "\\u", cp, 4);
    } else {
      AppendHex(out, "\\U", cp, 8);
    }
    i += n;
  }
  out += '"';
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "error";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kTrace: return "trace";
  }
  return "unknown";
}

// Takes no lock, so no other thread may still be using the logger. The initial standard error
// descriptor is not owned and stays open.
Logger::~Logger() {
  if (owned_) ::close(fd_);
}

void Logger::SetOutputFd(int fd) {
  MutexLock lock(&mu_);
  // The lock lets an entry being written finish before its descriptor is closed.
  if (owned_) ::close(fd_);
  fd_ = fd;
  owned_ = true;
}

void Logger::AppendValue(std::string& out, std::string_view value) {
  // An empty value has no character that fails the test, so it is written bare, as key= with
  // nothing after it.
  if (std::all_of(value.begin(), value.end(), [](char c) { return IsBareChar(static_cast<unsigned char>(c)); })) {
    out.append(value);
  } else {
    AppendQuoted(out, value);
  }
}

std::string Logger::Rfc3339(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    buf[n++] = 'Z';
  } else {
    // The sign is written separately, so the division works on the absolute offset: -12600 gives
    // 12600 / 3600 = 3 and 1800 / 60 = 30, thus -03:30.
    const long a = off < 0 ? -off : off;
    n += std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                       (a % 3600) / 60);
  }
  return std::string(buf, n);
}

void Logger::FormatEntry(std::string& out, std::time_t now, LogLevel level, std::string_view msg,
                         std::span<const LogField> fields) {
  out += "time=";
  AppendQuoted(out, Rfc3339(now));
  out += " level=";
  out += LevelName(level);
  if (!msg.empty()) {
    out += " msg=";
    AppendValue(out, msg);
  }
  // Fields in ascending byte order of their keys; entries hold a handful.
  std::vector<const LogField*> order;
  order.reserve(fields.size());
  for (const auto& f : fields) order.push_back(&f);
  // Stable, so fields with equal keys keep the order they were passed in. Only the pointers move;
  // the caller's fields stay put.
  std::stable_sort(order.begin(), order.end(),
                   [](const LogField* a, const LogField* b) { return a->key < b->key; });
  std::string text;
  for (const LogField* f : order) {
    out += ' ';
    out += f->key;
    out += '=';
    text.clear();
    AppendText(text, f->value);
    AppendValue(out, text);
  }
  out += '\n';
}

void Logger::Log(LogLevel level, std::string_view msg, std::span<const LogField> fields) {
  // Severity falls as the enum value rises, so debug and trace entries leave here before any
  // formatting.
  if (level > LogLevel::kInfo) return;
  std::string line;
  line.reserve(128);
  FormatEntry(line, std::time(nullptr), level, msg, fields);
  MutexLock lock(&mu_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the line; the loop sends the rest with the lock still held, so
    // no other thread's entry gets in between.
    const ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      // What is left of the entry is dropped. The flag stays set, so later failures return without
      // a note.
      if (!write_failed_) {
        write_failed_ = true;
        const std::string note = "forumsync: cannot write log entry: " + ErrnoText(errno) + "\n";
        (void)!::write(2, note.data(), note.size());
      }
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace util
