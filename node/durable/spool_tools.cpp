#include "node/durable/spool_tools.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <span>

#include <nlohmann/json.hpp>

#include "lib/forumkit/record.h"
#include "lib/forumkit/record_store.h"

namespace durable {

namespace {

constexpr const char* kActions = "list, show ID, retry ID, retry-dead, drop ID, export FILE";

std::string Time(int64_t ms) {
  if (ms <= 0) return "-";
  return util::Logger::Rfc3339(static_cast<std::time_t>(ms / 1000));
}

int64_t Attempts(const state::Spool::Listed& l, Drainer* drainer) {
  return l.entry.attempts + (drainer != nullptr && !l.dead ? drainer->Attempts(l.seq).attempts : 0);
}

std::string ListText(const std::vector<state::Spool::Listed>& all, Drainer* drainer) {
  size_t doc_width = 8;
  for (const auto& l : all) doc_width = std::max(doc_width, l.entry.document.size());
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-12s  %-7s  %-7s  %-*s  %-13s  %-25s  %8s  %s\n", "ID", "STATE", "INDEX",
                static_cast<int>(doc_width), "DOCUMENT", "VERSION", "FIRST FAILURE", "ATTEMPTS", "REASON");
  out += line;
  size_t spooled = 0;
  for (const auto& l : all) {
    spooled += !l.dead;
    std::snprintf(line, sizeof line, "%-12s  %-7s  %-7s  %-*s  %-13lld  %-25s  %8lld  ", l.id.c_str(),
                  l.dead ? "dead" : "spooled", l.entry.data_source.c_str(), static_cast<int>(doc_width),
                  l.entry.document.c_str(), static_cast<long long>(l.entry.version),
                  Time(l.entry.first_failure_ms).c_str(), static_cast<long long>(Attempts(l, drainer)));
    out += line;
    out += l.entry.reason;
    out += "\n";
  }
  out += std::to_string(spooled) + " spooled, " + std::to_string(all.size() - spooled) + " dead-lettered\n";
  return out;
}

nlohmann::ordered_json Json(const state::Spool::Listed& l, Drainer* drainer) {
  nlohmann::ordered_json j;
  j["id"] = l.id;
  j["state"] = l.dead ? "dead" : "spooled";
  j["stage"] = l.entry.stage;
  j["index"] = l.entry.data_source;
  j["document"] = l.entry.document;
  j["version"] = l.entry.version;
  j["reason"] = l.entry.reason;
  j["first_failure"] = l.entry.first_failure_ms > 0 ? nlohmann::ordered_json(Time(l.entry.first_failure_ms))
                                                    : nlohmann::ordered_json(nullptr);
  j["attempts"] = Attempts(l, drainer);
  j["retries"] = l.entry.retries;
  // The record as the site gets it (its stored form keeps value kinds the
  // site's JSON does not show); the stored text where it cannot be read.
  j["record"] = l.entry.record;
  if (auto record = forumkit::ParseStoredRecord(l.entry.record); record) {
    if (auto text = forumkit::EncodeRecords(std::span<const forumkit::HandledResp>(&*record, 1)); text) {
      const auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
      if (parsed.is_array() && parsed.size() == 1) j["record"] = parsed[0];
    }
  }
  return j;
}

std::string Dump(const nlohmann::ordered_json& j, int indent = -1) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Sends the dead letter `id` back to the spool, and logs it.
util::Result<state::SpoolEntry> SendBack(state::Spool& spool, util::Logger& log, const std::string& id) {
  auto back = spool.RetryDead(id);
  if (!back) return back;
  log.Info("dead-lettered record sent back to the spool by the operator",
           {{"id", id}, {"document", back->document}, {"version", back->version}});
  return back;
}

// The running service's drainer, if any, sees the records sent back.
void SentBack(Drainer* drainer) {
  if (drainer == nullptr) return;
  drainer->SpoolChanged();
  drainer->Wake();
}

}  // namespace

util::Result<SpoolRequest> ParseSpoolRequest(const std::vector<std::string>& args, std::string* file) {
  if (args.empty()) return util::Fail(util::ErrorKind::kBadData, std::string("-spool: say what to do: ") + kActions);
  SpoolRequest r{args[0], ""};
  const bool with_id = r.action == "show" || r.action == "retry" || r.action == "drop";
  const bool alone = r.action == "list" || r.action == "retry-dead";
  if (!with_id && !alone && r.action != "export") {
    return util::Fail(util::ErrorKind::kBadData,
                      "-spool: unknown action \"" + r.action + "\": the actions are " + kActions);
  }
  const size_t want = alone ? 1 : 2;
  if (args.size() != want) {
    return util::Fail(util::ErrorKind::kBadData,
                      "-spool " + r.action + ": " +
                          (args.size() < want ? std::string(r.action == "export" ? "name the FILE" : "name the ID") +
                                                    " (replicate -spool list shows the ids)"
                                              : "unexpected \"" + args[want] + "\""));
  }
  if (with_id) r.id = args[1];
  if (r.action == "export" && file != nullptr) *file = args[1];
  return r;
}

util::Result<std::string> RunSpoolRequest(state::Spool& spool, Drainer* drainer, util::Logger& log,
                                          const SpoolRequest& r) {
  if (r.action == "list" || r.action == "export") {
    auto all = spool.List();
    if (!all) return util::Fail(all.error());
    if (r.action == "list") return ListText(*all, drainer);
    std::string out;
    for (const auto& l : *all) out += Dump(Json(l, drainer)) + "\n";
    return out;
  }
  if (r.action == "show") {
    auto l = spool.Find(r.id);
    if (!l) return util::Fail(l.error());
    return Dump(Json(*l, drainer), 2) + "\n";
  }
  if (r.action == "retry-dead") {
    size_t n = 0;
    for (const std::string& id : spool.DeadIds()) {
      auto back = SendBack(spool, log, id);
      if (!back) return util::Fail(back.error().Context(std::to_string(n) + " sent back, then"));
      ++n;
    }
    if (n > 0) SentBack(drainer);
    return std::to_string(n) + " dead-lettered record" + (n == 1 ? "" : "s") + " sent back to the spool\n";
  }
  if (r.action == "retry") {
    auto l = spool.Find(r.id);
    if (!l) return util::Fail(l.error());
    if (!l->dead) {
      if (drainer == nullptr) {
        return "record " + r.id + " is spooled already: it is sent while replicate runs\n";
      }
      drainer->Released(l->entry.document);
      return "record " + r.id + " is spooled: its document is tried again now\n";
    }
    auto back = SendBack(spool, log, r.id);
    if (!back) return util::Fail(back.error());
    SentBack(drainer);
    return "record " + r.id + " (" + l->entry.document + ", version " + std::to_string(l->entry.version) +
           ") sent back to the spool\n";
  }
  if (r.action == "drop") {
    auto l = spool.Find(r.id);
    if (!l) return util::Fail(l.error());
    // Kept from the drainer while it goes: never sent after its drop.
    if (drainer != nullptr && !l->dead && !drainer->Claim(l->entry.document)) {
      return util::Fail(util::ErrorKind::kRefused,
                        "record " + r.id + " is being sent right now: try again in a moment");
    }
    auto dropped = spool.Drop(r.id);
    if (drainer != nullptr && !l->dead) drainer->Released(l->entry.document);
    if (!dropped) return util::Fail(dropped.error());
    if (drainer != nullptr) drainer->SpoolChanged();
    log.Warning("record dropped by the operator: it is not sent", {{"id", r.id},
                                                                   {"state", l->dead ? "dead" : "spooled"},
                                                                   {"index", l->entry.data_source},
                                                                   {"document", l->entry.document},
                                                                   {"version", l->entry.version}});
    return "record " + r.id + " (" + l->entry.document + ", version " + std::to_string(l->entry.version) +
           ") dropped\n";
  }
  return util::Fail(util::ErrorKind::kBadData, "-spool: unknown action \"" + r.action + "\"");
}

std::string SpoolRequestBody(const SpoolRequest& r) {
  nlohmann::ordered_json j;
  j["action"] = r.action;
  j["id"] = r.id;
  return Dump(j);
}

util::Result<SpoolRequest> SpoolRequestFromBody(std::string_view body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("action") || !j["action"].is_string() || !j.value("id", nlohmann::json("")).is_string()) {
    return util::Fail(util::ErrorKind::kBadData, "spool request: want {\"action\": ..., \"id\": ...}");
  }
  return SpoolRequest{j["action"].get<std::string>(), j.value("id", std::string())};
}

util::Result<std::string> RunSpoolRequestOffline(const std::string& dir, util::Logger& log, const SpoolRequest& r) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return util::Fail(util::ErrorKind::kNotFound, "state directory " + dir + " does not exist: nothing is spooled");
    }
    return util::Fail("state directory " + dir + ": " + state::ErrnoText(errno));
  }
  // Files written here by another account (root) would lock the service
  // out of its own spool.
  if (st.st_uid != ::geteuid()) {
    const passwd* owner = ::getpwuid(st.st_uid);
    const std::string name = owner != nullptr ? owner->pw_name : "uid " + std::to_string(st.st_uid);
    return util::Fail(util::ErrorKind::kRefused, "state directory " + dir + " belongs to " + name +
                                                     ": run the spool tools as that account (sudo -u " + name +
                                                     " ...), so that the files stay the service's");
  }
  auto locked = state::StateDir::Open(dir);
  if (!locked) return util::Fail(locked.error());
  auto spool = state::Spool::Open(*locked);
  if (!spool) return util::Fail(spool.error());
  if (!(*spool)->recovered().empty()) log.Warning((*spool)->recovered());
  return RunSpoolRequest(**spool, nullptr, log, r);
}

}  // namespace durable
