/*
 * Saves the list of resync requests and the optional last one as a single JSON document and loads
 * them back. Both directions go through the same layers, from state to request to table, and the
 * key names in TableJson and RequestJson must match those in ParseRequest. Each write covers the
 * whole state, so a caller that changes one request has to pass all the others along with it.
 */
#include "lib/state/resync_state.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/state/state_dir.h"

namespace state {

namespace {

nlohmann::ordered_json TableJson(const ResyncTable& t) {
  nlohmann::ordered_json j;
  j["name"] = t.name;
  j["next"] = t.next;
  j["finished"] = t.finished;
  j["done"] = t.done;
  j["total"] = t.total;
  j["started_at"] = t.started_at;
  j["finished_at"] = t.finished_at;
  return j;
}

nlohmann::ordered_json RequestJson(const ResyncRequest& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["what"] = r.what;
  j["ids"] = r.ids;
  j["queued_at"] = r.queued_at;
  // Made an array up front, so that a request without tables is written as "[]"; ParseRequest
  // demands the key.
  j["tables"] = nlohmann::ordered_json::array();
  for (const ResyncTable& t : r.tables) j["tables"].push_back(TableJson(t));
  return j;
}

ResyncRequest ParseRequest(const nlohmann::json& j) {
  ResyncRequest r;
  r.id = j.at("id").get<std::string>();
  r.what = j.at("what").get<std::string>();
  r.ids = j.at("ids").get<std::vector<uint64_t>>();
  r.queued_at = j.at("queued_at").get<int64_t>();
  for (const nlohmann::json& t : j.at("tables")) {
    ResyncTable table;
    table.name = t.at("name").get<std::string>();
    table.next = t.at("next").get<uint64_t>();
    table.finished = t.at("finished").get<bool>();
    table.done = t.at("done").get<uint64_t>();
    table.total = t.at("total").get<uint64_t>();
    // These two keys may be missing and then give 0; those read with at must be there, or the
    // exception ends the whole read.
    table.started_at = t.value("started_at", int64_t{0});
    table.finished_at = t.value("finished_at", int64_t{0});
    r.tables.push_back(std::move(table));
  }
  return r;
}

}  // namespace

util::Result<ResyncState> ReadResyncState(const std::string& dir) {
  const std::string path = dir + "/" + kResyncFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ResyncState{};
  std::stringstream text;
  text << in.rdbuf();
  try {
    const nlohmann::json j = nlohmann::json::parse(text.str());
    ResyncState s;
    for (const nlohmann::json& r : j.at("requests")) s.requests.push_back(ParseRequest(r));
    // An absent key and null both mean none. The contains test must come first, as the subscript
    // on a const object needs the key to exist.
    if (j.contains("last") && !j["last"].is_null()) s.last = ParseRequest(j["last"]);
    return s;
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(util::ErrorKind::kBadData, "resync state " + path + " is damaged: " + e.what());
  }
}

util::Status WriteResyncState(const std::string& dir, const ResyncState& s) {
  nlohmann::ordered_json j;
  j["requests"] = nlohmann::ordered_json::array();
  for (const ResyncRequest& r : s.requests) j["requests"].push_back(RequestJson(r));
  j["last"] = s.last ? RequestJson(*s.last) : nlohmann::ordered_json(nullptr);
  return WriteFileAtomically(dir + "/" + kResyncFile, j.dump() + "\n");
}

}  // namespace state
