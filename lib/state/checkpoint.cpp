/*
 * Turns a checkpoint into one line of JSON and back, and limits how often it is written. Reading
 * loads the whole file, parses it and pulls out the fields through small helpers that leave a
 * field's default when its key is missing. CheckpointWriter keeps the newest offer in memory and
 * writes it when an offer comes late enough; no timer runs, so its owner must call Flush to get
 * the last pending one onto disk.
 */
#include "lib/state/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

namespace state {

namespace {

// Reads the optional key `key` of `j` into `out`; false (with `why` set)
// when it is there with a value of another type or range.
bool Text(const nlohmann::json& j, const char* key, std::string& out, std::string& why) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) {
    why = std::string("\"") + key + "\" is not a text";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// The same for a text that may be absent (or null): nullopt then.
bool OptionalText(const nlohmann::json& j, const char* key, std::optional<std::string>& out, std::string& why) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // The value is there and not null, so the optional must be engaged before Text can write into
  // it; an absent text and an empty one thus stay apart.
  out.emplace();
  return Text(j, key, *out, why);
}

template <class T>
bool Number(const nlohmann::json& j, const char* key, T& out, std::string& why) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  bool fits = false;
  // Parsed JSON stores whole numbers of 0 or more as unsigned, so this test comes first and checks
  // the upper limit; an integer that reaches the next branch is negative and needs the lower one.
  // For uint32_t, 4294967295 fits, while 4294967296 and -1 do not; 5.0 is neither kind and fails.
  if (it->is_number_unsigned()) {
    fits = it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
  } else if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    fits = std::numeric_limits<T>::is_signed && v >= static_cast<int64_t>(std::numeric_limits<T>::min());
  }
  if (!fits) {
    why = std::string("\"") + key + "\" is not a whole number" +
          (std::numeric_limits<T>::is_signed ? "" : " of 0 or more") + " that fits";
    return false;
  }
  out = it->get<T>();
  return true;
}

// The same for a number that may be absent (or null): nullopt then.
template <class T>
bool OptionalNumber(const nlohmann::json& j, const char* key, std::optional<T>& out, std::string& why) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  out.emplace();
  return Number(j, key, *out, why);
}

}  // namespace

util::Result<std::optional<Checkpoint>> ReadCheckpointFile(const std::string& dir) {
  const std::string path = dir + "/" + kCheckpointFile;
  std::string text;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Only a missing file means "none": one that cannot be read must not
      // send a start to the server's head unseen.
      if (errno == ENOENT) return std::optional<Checkpoint>();
      return util::Fail("read checkpoint " + path + ": " + ErrnoText(errno));
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return util::Fail("read checkpoint " + path + ": " + ErrnoText(err));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  auto damaged = [&](const std::string& why) {
    return util::Fail(util::ErrorKind::kBadData, "checkpoint " + path + " is damaged: " + why);
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return damaged(JsonErrorText(e));
  }
  if (!j.is_object()) return damaged("not a JSON object");
  Checkpoint cp;
  std::string why;
  if (!Text(j, "file", cp.file, why) || !Number(j, "pos", cp.pos, why) ||
      !Number(j, "row_events", cp.row_events, why) || !OptionalNumber(j, "row_changes", cp.row_changes, why) ||
      !Text(j, "gtid", cp.gtid, why) ||
      !OptionalText(j, "gtid_position", cp.gtid_state, why) ||
      !Text(j, "server_uuid", cp.server_uuid, why) || !Number(j, "server_id", cp.server_id, why) ||
      !Text(j, "flavor", cp.flavor, why) || !Number(j, "version", cp.version, why)) {
    return damaged(why);
  }
  // Missing keys left "file" empty and "pos" 0, so this test is also what makes the two mandatory.
  if (cp.file.empty() || cp.pos < 4) return damaged("no binlog position (\"file\" and \"pos\")");
  return std::optional<Checkpoint>(std::move(cp));
}

util::Status WriteCheckpoint(const StateDir& dir, const Checkpoint& cp) {
  nlohmann::ordered_json j;
  j["file"] = cp.file;
  j["pos"] = cp.pos;
  j["row_events"] = cp.row_events;
  if (cp.row_events > 0 && cp.row_changes) j["row_changes"] = *cp.row_changes;
  j["gtid"] = cp.gtid;
  if (cp.gtid_state) j["gtid_position"] = *cp.gtid_state;
  j["server_uuid"] = cp.server_uuid;
  j["server_id"] = cp.server_id;
  j["flavor"] = cp.flavor;
  j["version"] = cp.version;
  return WriteFileAtomically(dir.File(kCheckpointFile), j.dump() + "\n");
}

util::Status CheckpointWriter::Offer(const Checkpoint& cp) {
  // If A is written, B is pending and A is offered again, the file already holds the newest state;
  // B must be dropped, or a later Flush would write it over A.
  if (written_ && *written_ == cp) {
    has_pending_ = false;
    return {};
  }
  pending_ = cp;  // element-wise: the texts' storage is reused
  has_pending_ = true;
  // With an interval of 100 ms and a write at 0, offers at 30 and 60 only replace the pending one,
  // and an offer at 100 writes.
  if (last_write_ && now_() - *last_write_ < interval_) return {};
  return Flush();
}

util::Status CheckpointWriter::Flush() {
  if (!has_pending_) return {};
  if (auto st = WriteCheckpoint(dir_, pending_); !st) return st;
  // Set only after a successful write, so a failed attempt does not hold back the next offer.
  last_write_ = now_();
  if (!written_) written_.emplace();
  // The swap hands the storage of the previously written texts to pending_ for the next offer; its
  // content is stale from here on, which has_pending_ records.
  std::swap(*written_, pending_);
  has_pending_ = false;
  return {};
}

}  // namespace state
