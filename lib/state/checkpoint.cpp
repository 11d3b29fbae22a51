/*
 * Stores the resume position as one JSON object and limits how often it is rewritten. Offer
 * replaces the pending checkpoint and calls Flush when a write is due; Flush marks it written only
 * on success. No timer runs, so a pending checkpoint waits for a later Offer or Flush.
 */
#include "lib/state/checkpoint.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace state {

util::Result<std::optional<Checkpoint>> ReadCheckpoint(const StateDir& dir) {
  const std::string path = dir.File(kCheckpointFile);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::optional<Checkpoint>();
  std::stringstream text;
  text << in.rdbuf();
  try {
    const nlohmann::json j = nlohmann::json::parse(text.str());
    Checkpoint cp;
    cp.file = j.at("file").get<std::string>();
    cp.pos = j.at("pos").get<uint64_t>();
    cp.gtid = j.value("gtid", "");
    cp.server_uuid = j.value("server_uuid", "");
    cp.server_id = j.value("server_id", uint32_t{0});
    cp.flavor = j.value("flavor", "");
    cp.version = j.value("version", int64_t{0});
    if (cp.file.empty() || cp.pos < 4) {
      return util::Fail(util::ErrorKind::kBadData, "checkpoint " + path + ": no binlog position");
    }
    return std::optional<Checkpoint>(std::move(cp));
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(util::ErrorKind::kBadData, "checkpoint " + path + " is damaged: " + e.what());
  }
}

util::Status WriteCheckpoint(const StateDir& dir, const Checkpoint& cp) {
  nlohmann::ordered_json j;
  j["file"] = cp.file;
  j["pos"] = cp.pos;
  j["gtid"] = cp.gtid;
  j["server_uuid"] = cp.server_uuid;
  j["server_id"] = cp.server_id;
  j["flavor"] = cp.flavor;
  j["version"] = cp.version;
  return WriteFileAtomically(dir.File(kCheckpointFile), j.dump() + "\n");
}

util::Status CheckpointWriter::Offer(const Checkpoint& cp) {
  if (written_ && *written_ == cp) {
    // The file already holds this checkpoint, so an older pending one must not overwrite it later.
    pending_.reset();
    return {};
  }
  pending_ = cp;
  // With a 100 ms interval and a write at 0, offers at 40 and 80 only replace the pending one; an
  // offer at 120 is written.
  if (last_write_ && now_() - *last_write_ < interval_) return {};
  return Flush();
}

util::Status CheckpointWriter::Flush() {
  if (!pending_) return {};
  if (auto st = WriteCheckpoint(dir_, *pending_); !st) return st;
  last_write_ = now_();
  written_ = std::move(pending_);
  // Moving from an optional leaves it engaged; without the reset the next Flush would write a
  // moved-from checkpoint.
  pending_.reset();
  return {};
}

}  // namespace state
