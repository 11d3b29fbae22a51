#include "node/resync/command.h"

#include <chrono>

#include "node/control/control.h"

namespace resync {

namespace {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The status as the directory keeps it, for when no replicate answers.
int StoredStatus(const std::string& dir, std::string_view note, std::ostream& out, std::ostream& err) {
  auto s = state::ReadResyncState(dir);
  if (!s) {
    err << s.error().message() << "\n";
    return 1;
  }
  auto pending = state::PendingRequests(dir);
  if (!pending) {
    err << pending.error().message() << "\n";
    return 1;
  }
  // Status requests of earlier commands are no one's business here.
  std::erase_if(*pending, [](const state::PendingRequest& p) { return p.request.kind == kStatusKind; });
  out << note << "\n" << StatusText(*s, *pending, nullptr, UnixNow());
  return 0;
}

int Printed(const control::Outcome& o, std::string_view kept, std::ostream& out, std::ostream& err) {
  switch (o.way) {
    case control::Outcome::Way::kAnswered:
      (o.reply.ok ? out : err) << o.reply.text << (o.reply.text.ends_with('\n') ? "" : "\n");
      return o.reply.ok ? 0 : 1;
    case control::Outcome::Way::kKept:
      out << kept << " (replicate is not running: it is taken at its next start)\n";
      return 0;
    case control::Outcome::Way::kNotTaken:
      out << kept << " (replicate, process " << o.holder
          << ", has not taken it yet; it takes requests once a second while it streams)\n";
      return 0;
  }
  return 1;
}

}  // namespace

int RunCommand(const std::string& state_dir, const Command& command, std::ostream& out, std::ostream& err,
               std::chrono::milliseconds wait) {
  if (command.kind == Command::Kind::kStatus) {
    auto holder = state::LockHolder(state_dir);
    if (!holder) {
      err << holder.error().message() << "\n";
      return 1;
    }
    if (!*holder) return StoredStatus(state_dir, "replicate is not running; the stored state:", out, err);
    auto o = control::Ask(state_dir, kStatusKind, "{}", wait);
    if (!o) {
      err << o.error().message() << "\n";
      return 1;
    }
    if (o->way == control::Outcome::Way::kAnswered) return Printed(*o, "", out, err);
    return StoredStatus(state_dir,
                        "replicate (process " + std::to_string(o->holder) + ") did not answer; the stored state:",
                        out, err);
  }
  const bool cancel = command.kind == Command::Kind::kCancel;
  auto o = cancel ? control::Ask(state_dir, kCancelKind, "{}", wait)
                  : control::Ask(state_dir, kAskKind, AskBody(command.ask), wait);
  if (!o) {
    err << o.error().message() << "\n";
    return 1;
  }
  return Printed(*o, cancel ? "cancel of every resync queued" : "queued: resync of " + Describe(command.ask), out,
                 err);
}

}  // namespace resync
