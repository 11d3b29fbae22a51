#include "lib/state/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace state {

namespace {

constexpr const char* kHeadFile = "spool.head";

std::string EntryLine(const SpoolEntry& e) {
  nlohmann::ordered_json j;
  j["stage"] = e.stage;
  j["data_source"] = e.data_source;
  j["document"] = e.document;
  j["version"] = e.version;
  j["reason"] = e.reason;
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
  e.record = j.at("record").get<std::string>();
  return e;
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

}  // namespace

util::Result<std::unique_ptr<Spool>> Spool::Open(const StateDir& dir, uint64_t compact_after) {
  std::unique_ptr<Spool> s(new Spool(dir.path(), compact_after));
  if (auto st = s->Load(); !st) return util::Fail(st.error());
  return s;
}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Spool::DataPath(uint64_t generation) const {
  return dir_ + "/spool." + std::to_string(generation) + ".jsonl";
}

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

  std::string tail;
  if (!ReadAt(fd_, head, tail, end_ - head)) return util::Fail("read spool " + path + ": " + ErrnoText(errno));
  uint64_t at = 0;
  while (at < tail.size()) {
    const size_t nl = tail.find('\n', at);
    const bool last = nl == std::string::npos || nl + 1 == tail.size();
    const std::string_view line =
        std::string_view(tail).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    std::string document;
    std::string why = "no line feed";
    bool ok = nl != std::string::npos;
    if (ok) {
      try {
        document = ParseEntry(line).document;
      } catch (const std::exception& e) {
        ok = false;
        why = e.what();
        if (const size_t close = why.find("] "); close != std::string::npos) why.erase(0, close + 2);
      }
    }
    if (!ok) {
      if (!last) {
        return util::Fail(util::ErrorKind::kBadData,
                          "spool " + path + ": unreadable entry at offset " + std::to_string(head + at) + ": " + why);
      }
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
      break;
    }
    slots_.push_back({head + at, static_cast<uint32_t>(nl + 1 - at), document});
    ++per_document_[document];
    at = nl + 1;
  }
  // Generations left behind by a compaction cut short.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("spool.") && name.ends_with(".jsonl") && entry.path().string() != path) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
  return {};
}

util::Status Spool::WriteHead() {
  const uint64_t head = slots_.empty() ? end_ : slots_.front().offset;
  return WriteFileAtomically(dir_ + "/" + kHeadFile,
                             std::to_string(generation_) + " " + std::to_string(head) + "\n");
}

util::Status Spool::Append(const SpoolEntry& e) {
  std::string line;
  try {
    line = EntryLine(e);
  } catch (const std::exception& ex) {
    return util::Fail(util::ErrorKind::kBadData, std::string("spool entry: ") + ex.what());
  }
  util::MutexLock lock(&mu_);
  size_t written = 0;
  if (!WriteAll(fd_, line, &written) || ::fdatasync(fd_) != 0) {
    std::string text = "write spool " + DataPath(generation_) + ": " + ErrnoText(errno);
    // Take back a partial line, so that the file keeps whole entries only.
    if (written > 0 && ::ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
      text += " (its partial entry stays: truncate: " + ErrnoText(errno) + ")";
    }
    return util::Fail(text);
  }
  slots_.push_back({end_, static_cast<uint32_t>(line.size()), e.document});
  ++per_document_[e.document];
  end_ += line.size();
  return {};
}

util::Result<std::optional<SpoolEntry>> Spool::Front() const {
  util::MutexLock lock(&mu_);
  if (slots_.empty()) return std::optional<SpoolEntry>();
  const Slot& s = slots_.front();
  std::string line;
  if (!ReadAt(fd_, s.offset, line, s.length)) {
    return util::Fail("read spool " + DataPath(generation_) + ": " + ErrnoText(errno));
  }
  try {
    return std::optional<SpoolEntry>(ParseEntry(line));
  } catch (const std::exception& ex) {
    return util::Fail(util::ErrorKind::kBadData, "spool " + DataPath(generation_) + ": unreadable entry at offset " +
                                                     std::to_string(s.offset) + ": " + ex.what());
  }
}

util::Status Spool::PopFront() {
  util::MutexLock lock(&mu_);
  if (slots_.empty()) return {};
  const Slot front = slots_.front();
  slots_.pop_front();
  if (auto it = per_document_.find(front.document); it != per_document_.end() && --it->second == 0) {
    per_document_.erase(it);
  }
  const uint64_t head = slots_.empty() ? end_ : slots_.front().offset;
  if (slots_.empty() || (head >= compact_after_ && head > end_ / 2)) return Compact();
  return WriteHead();
}

util::Status Spool::Compact() {
  const uint64_t head = slots_.empty() ? end_ : slots_.front().offset;
  const std::string old_path = DataPath(generation_);
  const std::string new_path = DataPath(generation_ + 1);
  int fd = ::open(new_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail("create spool " + new_path + ": " + ErrnoText(errno));
  std::string rest;
  bool ok = ReadAt(fd_, head, rest, end_ - head) && WriteAll(fd, rest) && ::fsync(fd) == 0;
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
  for (Slot& s : slots_) s.offset -= head;
  end_ -= head;
  ::unlink(old_path.c_str());
  return SyncParentDirectory(old_path);
}

size_t Spool::size() const {
  util::MutexLock lock(&mu_);
  return slots_.size();
}

bool Spool::Holds(std::string_view document) const {
  util::MutexLock lock(&mu_);
  return per_document_.find(std::string(document)) != per_document_.end();
}

}  // namespace state
