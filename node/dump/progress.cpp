/*
 * Draws the progress display: a ticker thread takes a snapshot of each exporter, formats it as one
 * line and writes all lines to the terminal as one string, over the previous ones. The exporters
 * go on counting meanwhile, so the figures in a line need not be from the same instant. Draw runs
 * on the ticker until the destructor has joined it, and only then on the destroying thread, so
 * drawn_ needs no lock.
 */
#include "node/dump/progress.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stop_token>

#include "lib/util/pause.h"

namespace dump {

namespace {

// Rounds to whole seconds: 59.6 gives "1:00", 3725 gives "1:02:05". The value must not be
// negative, as it is cast to an unsigned type.
void AppendDuration(std::string& out, double seconds) {
  const auto s = static_cast<uint64_t>(seconds + 0.5);
  char buf[48];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  out += buf;
}

// write may take only part of the bytes, so the loop goes on from where the last call ended; a
// call interrupted by a signal is repeated.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t w = ::write(fd, s.data() + off, s.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a display that cannot be written is not worth failing for
    off += static_cast<size_t>(w);
  }
}

}  // namespace

std::string FormatProgressLine(const ProgressSnapshot& s) {
  char buf[160];
  // The length goes along with the name because a string_view need not end in a zero byte. Padding
  // to 15 columns lines the figures up.
  std::snprintf(buf, sizeof buf, "%-15.*s read %llu  delivered %llu", static_cast<int>(s.name.size()),
                s.name.data(), static_cast<unsigned long long>(s.read),
                static_cast<unsigned long long>(s.delivered));
  std::string line = buf;
  if (s.failed > 0) line += "  failed " + std::to_string(s.failed);
  if (!s.running && !s.finished) return line + "  waiting";
  const double rate = s.seconds > 0 ? static_cast<double>(s.delivered) / s.seconds : 0;
  std::snprintf(buf, sizeof buf, "  %.0f rows/s", rate);
  line += buf;
  if (s.finished) {
    line += s.stopped_early ? "  stopped early after " : "  done in ";
    AppendDuration(line, s.seconds);
  } else if (s.estimate >= 0 && rate > 0) {
    const uint64_t total = static_cast<uint64_t>(s.estimate);
    // The estimate can be lower than the real count; the rest is then 0 instead of wrapping round.
    // With an estimate of 3500 and 1000 rows delivered in 2 s, 2500 rows at 500 rows/s show as
    // "0:05".
    const uint64_t left = total > s.delivered ? total - s.delivered : 0;
    line += "  left ~";
    AppendDuration(line, static_cast<double>(left) / rate);
  }
  return line;
}

ProgressSnapshot Snapshot(const Exporter& ex, std::chrono::steady_clock::time_point now) {
  ProgressSnapshot s;
  s.name = ex.name;
  s.running = ex.running.load();  // before finished: see the frame's store order
  s.finished = ex.finished.load();
  s.read = ex.read.load();
  s.delivered = ex.delivered.load();
  s.failed = ex.failed_records.load();
  s.estimate = ex.estimate.load();
  s.stopped_early = ex.stopped_early.load();
  // The frame sets ended before finished, so it is read only once finished was seen; until then
  // the time runs up to now.
  if (s.finished) {
    s.seconds = std::chrono::duration<double>(ex.ended - ex.started).count();
  } else if (s.running) {
    s.seconds = std::chrono::duration<double>(now - ex.started).count();
  }
  return s;
}

Progress::Progress(int fd, std::vector<const Exporter*> exporters, std::chrono::milliseconds period)
    : fd_(fd), exporters_(std::move(exporters)) {
  ticker_ = std::jthread([this, period](std::stop_token stop) {
    do {
      Draw();
    } while (util::PauseFor(period, stop));
  });
}

Progress::~Progress() {
  // The ticker must have ended before the last Draw, or two threads would write lines and drawn_
  // at once.
  ticker_.request_stop();
  ticker_.join();
  Draw();
}

void Progress::Draw() {
  const auto now = std::chrono::steady_clock::now();
  std::string out;
  // Back to the first of our lines, then rewrite each one whole.
  if (drawn_) out += "\x1b[" + std::to_string(exporters_.size()) + "A";
  for (const Exporter* ex : exporters_) {
    // Clears the row first, so that a shorter line leaves no rest of the longer one before it.
    out += "\r\x1b[K";
    out += FormatProgressLine(Snapshot(*ex, now));
    out += '\n';
  }
  drawn_ = true;
  WriteAll(fd_, out);
}

}  // namespace dump
