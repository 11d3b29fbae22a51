#include "lib/state/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace state {

namespace {

constexpr const char* kHeadFile = "spool.head";
constexpr const char* kDeadFile = "dead.jsonl";

std::function<void(std::string_view)>& MoveHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void AfterFirstWrite(std::string_view step) {
  if (MoveHook()) MoveHook()(step);
}

std::string EntryLine(const SpoolEntry& e) {
  nlohmann::ordered_json j;
  j["stage"] = e.stage;
  j["data_source"] = e.data_source;
  j["document"] = e.document;
  j["version"] = e.version;
  j["reason"] = e.reason;
  // Keys an earlier version does not read (it ignores them).
  j["first_failure"] = e.first_failure_ms;
  j["attempts"] = e.attempts;
  j["retries"] = e.retries;
  // Kept as text: sent again byte for byte.
  j["record"] = e.record;
  return j.dump() + "\n";
}

SpoolEntry ParseEntry(std::string_view line) {
  const nlohmann::json j = nlohmann::json::parse(line);
  SpoolEntry e;
  e.stage = j.at("stage").get<std::string>();
  e.data_source = j.at("data_source").get<std::string>();
  e.document = j.at("document").get<std::string>();
  e.version = j.at("version").get<int64_t>();
  e.reason = j.value("reason", "");
  e.first_failure_ms = j.value("first_failure", int64_t{0});
  e.attempts = j.value("attempts", int64_t{0});
  e.retries = j.value("retries", int64_t{0});
  e.record = j.at("record").get<std::string>();
  return e;
}

// Reads the line of `text` from `at` to the line feed at `nl` into `e`;
// why it cannot be read, if it cannot.
std::optional<std::string> ReadLine(std::string_view text, size_t at, size_t nl, SpoolEntry& e) {
  if (nl == std::string_view::npos) return "no line feed";
  try {
    e = ParseEntry(text.substr(at, nl - at));
  } catch (const std::exception& ex) {
    return JsonErrorText(ex);
  }
  return std::nullopt;
}

// Hands each entry line of `text` (a file's bytes from offset `base` on) to
// `take` with its place in `text` and its size, line feed included. Returns
// where in `text` an unreadable last line begins (one a crash cut short
// while it was written, for the caller to cut off), or text.size() when
// every line was read. An unreadable line before the last is damage: kBadData
// naming `file` (what and where it is) and the line's offset.
template <class Take>
util::Result<size_t> ReadEntries(std::string_view text, uint64_t base, const std::string& file, Take&& take) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    SpoolEntry e;
    if (const std::optional<std::string> why = ReadLine(text, at, nl, e)) {
      const bool last = nl == std::string_view::npos || nl + 1 == text.size();
      if (last) return at;
      return util::Fail(util::ErrorKind::kBadData,
                        file + ": unreadable entry at offset " + std::to_string(base + at) + ": " + *why);
    }
    take(e, at, nl + 1 - at);
    at = nl + 1;
  }
  return at;
}

// `written` (when given) counts the bytes that reached the file, also on a
// failure part-way.
bool WriteAll(int fd, std::string_view data, size_t* written = nullptr) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    if (written) *written += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAt(int fd, uint64_t offset, std::string& out, size_t length) {
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends `data` to the file open at `fd` and syncs it; a partial write is
// taken back (to `end`), so that the file keeps whole lines only.
util::Status AppendSynced(int fd, uint64_t end, std::string_view data, const std::string& path) {
  size_t written = 0;
  if (!WriteAll(fd, data, &written) || ::fdatasync(fd) != 0) {
    std::string text = "write " + path + ": " + ErrnoText(errno);
    if (written > 0 && ::ftruncate(fd, static_cast<off_t>(end)) != 0) {
      text += " (its partial entry stays: truncate: " + ErrnoText(errno) + ")";
    }
    return util::Fail(text);
  }
  return {};
}

}  // namespace

std::string EntryId(const SpoolEntry& e) {
  // FNV-1a, 64 bits: stable across processes and builds.
  uint64_t h = 14695981039346656037ull;
  auto add = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xff;
    h *= 1099511628211ull;
  };
  add(e.document);
  add(std::to_string(e.version));
  add(e.record);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string(buf, 12);
}

void SetMoveHookForTesting(std::function<void(std::string_view step)> hook) { MoveHook() = std::move(hook); }

util::Result<std::unique_ptr<Spool>> Spool::Open(const StateDir& dir, uint64_t compact_after) {
  std::unique_ptr<Spool> s(new Spool(dir.path(), compact_after));
  // On failure the spool is destroyed here, and its destructor closes the data file if Load had
  // opened it.
  if (auto st = s->Load(); !st) return util::Fail(st.error());
  return s;
}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
  if (acks_fd_ >= 0) ::close(acks_fd_);
}

std::string Spool::DataPath(uint64_t generation) const {
  return dir_ + "/spool." + std::to_string(generation) + ".jsonl";
}

std::string Spool::AcksPath(uint64_t generation) const {
  return dir_ + "/spool." + std::to_string(generation) + ".acks";
}

std::string Spool::DeadPath() const { return dir_ + "/" + kDeadFile; }

util::Status Spool::Load() {
  // No other thread sees the spool yet; locking anyway keeps one rule for
  // its members.
  util::MutexLock lock(&mu_);
  const std::string head_path = dir_ + "/" + kHeadFile;
  uint64_t head = 0;
  {
    std::ifstream in(head_path);
    std::error_code ec;
    if (!in && std::filesystem::exists(head_path, ec)) {
      return util::Fail("read spool head " + head_path + ": " + ErrnoText(errno != 0 ? errno : EIO));
    }
    if (!in) {
      // No head: a spool never compacted, whose generation is 1 (a later
      // one beside it was left by a compaction cut short, and goes below).
      // A later generation without generation 1 is no such leftover (the
      // head names the new one before the old goes) but damage, and its
      // records must not be removed.
      const bool first = std::filesystem::exists(DataPath(1), ec);
      for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
        if (first) break;
        const std::string name = entry.path().filename().string();
        if (name.starts_with("spool.") && name.ends_with(".jsonl") && name != "spool.1.jsonl") {
          return util::Fail(util::ErrorKind::kBadData, "spool head " + head_path + " is missing, but " +
                                                           entry.path().string() + " holds records");
        }
      }
    }
    if (in) {
      std::string rest;
      if (!(in >> generation_ >> head) || generation_ == 0 || (in >> rest)) {
        return util::Fail(util::ErrorKind::kBadData,
                          "spool head " + head_path + " is damaged: it holds no \"<generation> <offset>\"");
      }
    }
  }
  const std::string path = DataPath(generation_);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return util::Fail("open spool " + path + ": " + ErrnoText(errno));
  const off_t size = ::lseek(fd_, 0, SEEK_END);
  if (size < 0) return util::Fail("read spool " + path + ": " + ErrnoText(errno));
  end_ = static_cast<uint64_t>(size);
  if (head > end_) return util::Fail(util::ErrorKind::kBadData, "spool head " + head_path + " points past " + path);

  // The entries acknowledged out of order: a cut last line is an ack that
  // never completed (its entry is sent again). It is cut off the file, as
  // the next ack appended to it would make one line of both, naming
  // another entry.
  std::set<uint64_t> acked;
  {
    const std::string acks_path = AcksPath(generation_);
    std::ifstream in(acks_path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      uint64_t off = 0;
      auto [p, ec] = std::from_chars(text.data() + at, text.data() + nl, off);
      if (ec == std::errc() && p == text.data() + nl) acked.insert(off);
    }
    if (at < text.size() && ::truncate(acks_path.c_str(), static_cast<off_t>(at)) != 0) {
      return util::Fail("truncate " + acks_path + ": " + ErrnoText(errno));
    }
  }

  std::string tail;
  if (!ReadAt(fd_, head, tail, end_ - head)) return util::Fail("read spool " + path + ": " + ErrnoText(errno));
  auto whole = ReadEntries(tail, head, "spool " + path, [&](SpoolEntry& e, size_t at, size_t size) {
    mu_.AssertHeld();  // Load's, which the analysis does not carry into the lambda
    const uint64_t offset = head + at;
    if (acked.contains(offset)) return;
    const uint32_t length = static_cast<uint32_t>(size);
    const uint64_t seq = next_seq_++;
    auto& queue = per_document_[e.document];
    if (queue.empty()) heads_.insert(seq);
    queue.push_back(seq);
    if (e.first_failure_ms > 0) first_failures_.insert(e.first_failure_ms);
    live_bytes_ += length;
    std::string id = EntryId(e);
    slots_.emplace(seq, Slot{offset, length, std::move(e.document), std::move(id), e.retries, e.first_failure_ms});
  });
  if (!whole) return util::Fail(whole.error());
  if (const size_t at = *whole; at < tail.size()) {
    // Cut short by a crash while it was written: never acknowledged as
    // spooled, so its change is read from the binlog again.
    if (::ftruncate(fd_, static_cast<off_t>(head + at)) != 0) {
      return util::Fail("truncate spool " + path + ": " + ErrnoText(errno));
    }
    recovered_ = "spool " + path + ": the last entry, at offset " + std::to_string(head + at) + " (" +
                 std::to_string(tail.size() - at) +
                 " bytes), was cut short by a crash while it was written and is dropped; its change was never "
                 "acknowledged as kept, so it is read from the binlog again";
    end_ = head + at;
  }
  // Generations (and their acks) left behind by a compaction cut short.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    const bool data = name.ends_with(".jsonl") && entry.path().string() != path;
    const bool acks = name.ends_with(".acks") && entry.path().string() != AcksPath(generation_);
    if (name.starts_with("spool.") && (data || acks)) std::filesystem::remove(entry.path(), ec);
  }
  if (auto st = LoadDead(); !st) return st;
  return Reconcile();
}

util::Status Spool::LoadDead() {
  const std::string path = DeadPath();
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in) {
    if (std::filesystem::exists(path, ec)) return util::Fail("read " + path + ": " + ErrnoText(errno ? errno : EIO));
    return {};
  }
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  auto whole = ReadEntries(text, 0, "dead letters " + path, [&](const SpoolEntry& e, size_t at, size_t size) {
    mu_.AssertHeld();  // LoadDead's, which the analysis does not carry into the lambda
    dead_.push_back({EntryId(e), text.substr(at, size), e.retries});
  });
  if (!whole) return util::Fail(whole.error());
  // An append a crash cut short: its entry is still in the spool, which
  // removes it only once the whole line is on disk.
  if (*whole < text.size() && ::truncate(path.c_str(), static_cast<off_t>(*whole)) != 0) {
    return util::Fail("truncate " + path + ": " + ErrnoText(errno));
  }
  return {};
}

util::Status Spool::Reconcile() {
  if (dead_.empty()) return {};
  bool rewrite = false;
  for (auto d = dead_.begin(); d != dead_.end();) {
    std::optional<uint64_t> twin;
    for (const auto& [seq, slot] : slots_) {
      if (slot.id == d->id) {
        twin = seq;
        break;
      }
    }
    if (!twin) {
      ++d;
      continue;
    }
    if (slots_.at(*twin).retries > d->retries) {
      // A retry cut short after its append: the spool's copy stays.
      d = dead_.erase(d);
      rewrite = true;
    } else {
      // A dead-lettering cut short after its append: the dead letter stays.
      if (auto st = RemoveLocked(*twin); !st) return st;
      ++d;
    }
  }
  return rewrite ? WriteDead() : util::Status{};
}

uint64_t Spool::HeadOffset() const { return slots_.empty() ? end_ : slots_.begin()->second.offset; }

util::Status Spool::WriteHead() {
  return WriteFileAtomically(dir_ + "/" + kHeadFile,
                             std::to_string(generation_) + " " + std::to_string(HeadOffset()) + "\n");
}

util::Status Spool::WriteDead() {
  const std::string path = DeadPath();
  if (dead_.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::Fail("remove " + path + ": " + ErrnoText(errno));
    return SyncParentDirectory(path);
  }
  std::string all;
  for (const DeadLetter& d : dead_) all += d.line;
  return WriteFileAtomically(path, all);
}

util::Result<uint64_t> Spool::Append(const SpoolEntry& e) {
  util::MutexLock lock(&mu_);
  return AppendLocked(e);
}

util::Result<uint64_t> Spool::AppendLocked(const SpoolEntry& e) {
  std::string line;
  try {
    line = EntryLine(e);
  } catch (const std::exception& ex) {
    return util::Fail(util::ErrorKind::kBadData, std::string("spool entry: ") + ex.what());
  }
  if (auto st = AppendSynced(fd_, end_, line, "spool " + DataPath(generation_)); !st) return util::Fail(st.error());
  const uint64_t seq = next_seq_++;
  auto& queue = per_document_[e.document];
  if (queue.empty()) heads_.insert(seq);
  queue.push_back(seq);
  if (e.first_failure_ms > 0) first_failures_.insert(e.first_failure_ms);
  slots_.emplace(seq, Slot{end_, static_cast<uint32_t>(line.size()), e.document, EntryId(e), e.retries,
                           e.first_failure_ms});
  end_ += line.size();
  live_bytes_ += line.size();
  return seq;
}

util::Result<SpoolEntry> Spool::ReadLocked(uint64_t seq) const {
  auto it = slots_.find(seq);
  if (it == slots_.end()) return util::Fail(util::ErrorKind::kNotFound, "no spooled entry " + std::to_string(seq));
  const Slot& s = it->second;
  std::string line;
  if (!ReadAt(fd_, s.offset, line, s.length)) {
    return util::Fail("read spool " + DataPath(generation_) + ": " + ErrnoText(errno));
  }
  try {
    return ParseEntry(line);
  } catch (const std::exception& ex) {
    return util::Fail(util::ErrorKind::kBadData, "spool " + DataPath(generation_) + ": unreadable entry at offset " +
                                                     std::to_string(s.offset) + ": " + ex.what());
  }
}

util::Result<SpoolEntry> Spool::ReadDead(const DeadLetter& d) const {
  try {
    return ParseEntry(d.line);
  } catch (const std::exception& ex) {
    return util::Fail(util::ErrorKind::kBadData, "dead letters " + DeadPath() + ": " + JsonErrorText(ex));
  }
}

util::Result<SpoolEntry> Spool::Read(uint64_t seq) const {
  util::MutexLock lock(&mu_);
  return ReadLocked(seq);
}

util::Status Spool::Remove(uint64_t seq) {
  util::MutexLock lock(&mu_);
  return RemoveLocked(seq);
}

util::Status Spool::RemoveLocked(uint64_t seq) {
  auto it = slots_.find(seq);
  if (it == slots_.end()) return {};
  const bool front = it == slots_.begin();
  const Slot slot = std::move(it->second);
  slots_.erase(it);
  live_bytes_ -= slot.length;
  if (slot.first_failure_ms > 0) {
    if (auto f = first_failures_.find(slot.first_failure_ms); f != first_failures_.end()) first_failures_.erase(f);
  }
  if (auto d = per_document_.find(slot.document); d != per_document_.end()) {
    auto& queue = d->second;
    const bool was_head = !queue.empty() && queue.front() == seq;
    queue.erase(std::find(queue.begin(), queue.end(), seq));
    if (was_head) {
      heads_.erase(seq);
      if (!queue.empty()) heads_.insert(queue.front());
    }
    if (queue.empty()) per_document_.erase(d);
  }
  const uint64_t acked = end_ - live_bytes_;
  if (slots_.empty() || (acked >= compact_after_ && live_bytes_ < end_ / 2)) return Compact();
  if (front) return WriteHead();
  // Out of order: the head cannot move past it, so its offset is noted.
  if (acks_fd_ < 0) {
    acks_fd_ = ::open(AcksPath(generation_).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (acks_fd_ < 0) return util::Fail("open " + AcksPath(generation_) + ": " + ErrnoText(errno));
  }
  const off_t acks_end = ::lseek(acks_fd_, 0, SEEK_END);
  return AppendSynced(acks_fd_, acks_end < 0 ? 0 : static_cast<uint64_t>(acks_end),
                      std::to_string(slot.offset) + "\n", AcksPath(generation_));
}

util::Status Spool::Compact() {
  const std::string old_path = DataPath(generation_);
  const std::string old_acks = AcksPath(generation_);
  const std::string new_path = DataPath(generation_ + 1);
  int fd = ::open(new_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail("create spool " + new_path + ": " + ErrnoText(errno));
  // The entries still queued, in file order, one after the other.
  std::string rest;
  rest.reserve(live_bytes_);
  bool ok = true;
  std::string line;
  for (const auto& [seq, s] : slots_) {
    if (!ReadAt(fd_, s.offset, line, s.length)) {
      ok = false;
      break;
    }
    rest += line;
  }
  ok = ok && WriteAll(fd, rest) && ::fsync(fd) == 0;
  if (!ok) {
    const int err = errno;
    ::close(fd);
    ::unlink(new_path.c_str());
    // The old generation stays authoritative; record the progress there.
    (void)WriteHead();
    return util::Fail("compact spool into " + new_path + ": " + ErrnoText(err));
  }
  // The new generation becomes authoritative with the head file's rename.
  const uint64_t old_generation = generation_;
  ++generation_;
  if (auto st = WriteFileAtomically(dir_ + "/" + kHeadFile, std::to_string(generation_) + " 0\n"); !st) {
    generation_ = old_generation;
    ::close(fd);
    ::unlink(new_path.c_str());
    return st;
  }
  ::close(fd_);
  fd_ = fd;
  if (acks_fd_ >= 0) {
    ::close(acks_fd_);
    acks_fd_ = -1;
  }
  uint64_t at = 0;
  for (auto& [seq, s] : slots_) {
    s.offset = at;
    at += s.length;
  }
  end_ = at;
  ::unlink(old_path.c_str());
  ::unlink(old_acks.c_str());
  return SyncParentDirectory(old_path);
}

std::vector<SpoolHead> Spool::HeadsAfter(uint64_t after, size_t n) const {
  util::MutexLock lock(&mu_);
  std::vector<SpoolHead> out;
  for (auto it = heads_.upper_bound(after); it != heads_.end() && out.size() < n; ++it) {
    out.push_back({*it, slots_.at(*it).document});
  }
  return out;
}

std::optional<uint64_t> Spool::HeadOf(std::string_view document) const {
  util::MutexLock lock(&mu_);
  auto it = per_document_.find(document);
  if (it == per_document_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

util::Status Spool::MoveToDead(uint64_t seq, const SpoolEntry& dead) {
  util::MutexLock lock(&mu_);
  if (!slots_.contains(seq)) return util::Fail(util::ErrorKind::kNotFound, "no spooled entry " + std::to_string(seq));
  std::string line;
  try {
    line = EntryLine(dead);
  } catch (const std::exception& ex) {
    return util::Fail(util::ErrorKind::kBadData, std::string("dead letter: ") + ex.what());
  }
  const std::string path = DeadPath();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail("open " + path + ": " + ErrnoText(errno));
  const off_t end = ::lseek(fd, 0, SEEK_END);
  auto st = AppendSynced(fd, end < 0 ? 0 : static_cast<uint64_t>(end), line, path);
  ::close(fd);
  if (!st) return st;
  if (end == 0) {
    // A new file: its entry in the directory must survive a crash too.
    if (auto synced = SyncParentDirectory(path); !synced) return synced;
  }
  dead_.push_back({EntryId(dead), std::move(line), dead.retries});
  AfterFirstWrite("dead-letter");
  return RemoveLocked(seq);
}

util::Result<std::vector<Spool::Listed>> Spool::List() const {
  util::MutexLock lock(&mu_);
  std::vector<Listed> out;
  out.reserve(slots_.size() + dead_.size());
  for (const auto& [seq, s] : slots_) {
    auto e = ReadLocked(seq);
    if (!e) return util::Fail(e.error());
    out.push_back({s.id, false, seq, std::move(*e)});
  }
  for (const DeadLetter& d : dead_) {
    auto e = ReadDead(d);
    if (!e) return util::Fail(e.error());
    out.push_back({d.id, true, 0, std::move(*e)});
  }
  return out;
}

std::vector<std::string> Spool::DeadIds() const {
  util::MutexLock lock(&mu_);
  std::vector<std::string> out;
  out.reserve(dead_.size());
  for (const DeadLetter& d : dead_) out.push_back(d.id);
  return out;
}

util::Result<Spool::Listed> Spool::Find(std::string_view id) const {
  util::MutexLock lock(&mu_);
  for (const auto& [seq, s] : slots_) {
    if (s.id != id) continue;
    auto e = ReadLocked(seq);
    if (!e) return util::Fail(e.error());
    return Listed{s.id, false, seq, std::move(*e)};
  }
  for (const DeadLetter& d : dead_) {
    if (d.id != id) continue;
    auto e = ReadDead(d);
    if (!e) return util::Fail(e.error());
    return Listed{d.id, true, 0, std::move(*e)};
  }
  return util::Fail(util::ErrorKind::kNotFound, "no spooled or dead-lettered record has the id " + std::string(id));
}

util::Result<SpoolEntry> Spool::RetryDead(std::string_view id) {
  util::MutexLock lock(&mu_);
  auto d = std::find_if(dead_.begin(), dead_.end(), [&](const DeadLetter& x) { return x.id == id; });
  if (d == dead_.end()) return util::Fail(util::ErrorKind::kNotFound, "no dead-lettered record has the id " + std::string(id));
  auto e = ReadDead(*d);
  if (!e) return e;
  ++e->retries;
  if (auto seq = AppendLocked(*e); !seq) return util::Fail(seq.error());
  AfterFirstWrite("retry");
  dead_.erase(d);
  if (auto st = WriteDead(); !st) return util::Fail(st.error());
  return e;
}

util::Result<Spool::Listed> Spool::Drop(std::string_view id) {
  util::MutexLock lock(&mu_);
  for (const auto& [seq, s] : slots_) {
    if (s.id != id) continue;
    const auto& queue = per_document_.at(s.document);
    if (queue.front() != seq) {
      return util::Fail(util::ErrorKind::kRefused,
                        "record " + std::string(id) + " of " + s.document +
                            " waits behind earlier records of its document: drop or deliver those first");
    }
    auto e = ReadLocked(seq);
    if (!e) return util::Fail(e.error());
    Listed out{s.id, false, seq, std::move(*e)};
    if (auto st = RemoveLocked(seq); !st) return util::Fail(st.error());
    return out;
  }
  for (auto d = dead_.begin(); d != dead_.end(); ++d) {
    if (d->id != id) continue;
    auto e = ReadDead(*d);
    if (!e) return util::Fail(e.error());
    Listed out{d->id, true, 0, std::move(*e)};
    dead_.erase(d);
    if (auto st = WriteDead(); !st) return util::Fail(st.error());
    return out;
  }
  return util::Fail(util::ErrorKind::kNotFound, "no spooled or dead-lettered record has the id " + std::string(id));
}

size_t Spool::size() const {
  util::MutexLock lock(&mu_);
  return slots_.size();
}

size_t Spool::documents() const {
  util::MutexLock lock(&mu_);
  return per_document_.size();
}

size_t Spool::dead() const {
  util::MutexLock lock(&mu_);
  return dead_.size();
}

int64_t Spool::oldest_ms() const {
  util::MutexLock lock(&mu_);
  return first_failures_.empty() ? 0 : *first_failures_.begin();
}

bool Spool::Holds(std::string_view document) const {
  util::MutexLock lock(&mu_);
  return per_document_.find(document) != per_document_.end();
}

}  // namespace state
