/*
 * Turns a re-sync request from option text or JSON into one checked, normalised form, and turns
 * stored state into readable status text. Both ways in run the same check and then sort the ids
 * and drop repeats, which lets the service recognise an equal request by plain comparison.
 * NewRequest expands an ask into the per-table entries whose progress is stored. StatusText reads
 * those entries back, with live rates when given and averages otherwise.
 */
#include "node/resync/request.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "lib/util/ascii.h"
#include "lib/util/number.h"

namespace resync {

namespace {

constexpr size_t kIdsShown = 10;

util::Status CheckWhat(std::string_view what, const std::vector<uint64_t>& ids) {
  if (what != "members" && what != "threads" && what != "all") {
    return util::Fail(util::ErrorKind::kBadData,
                      "-resync: \"" + std::string(what) + "\" is not one of members, threads, all");
  }
  if (what == "all" && !ids.empty()) {
    return util::Fail(util::ErrorKind::kBadData, "-resync-ids goes with -resync members or -resync threads, not all");
  }
  return {};
}

void Normalise(std::vector<uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

std::string Rate(double r) {
  char buf[32];
  // 12.4 prints as "12" and 3.27 as "3.3".
  std::snprintf(buf, sizeof buf, r >= 10 ? "%.0f" : "%.1f", r);
  return buf;
}

// The negative rate stands for "not known" and leaves the rate out. An estimated end needs a
// running request and a rate above zero, which also keeps the division valid.
std::string TableLine(const state::ResyncTable& t, bool running, const Rates* rates, int64_t now) {
  std::string line = "  " + t.name + ": ";
  if (t.finished) {
    line += std::to_string(t.done) + "/" + std::to_string(t.total) + " rows, finished " + LocalTime(t.finished_at);
    return line;
  }
  if (t.started_at == 0) return line + (running ? "waiting" : "queued");
  line += std::to_string(t.done) + "/" + std::to_string(t.total) + " rows";
  double rate = -1;
  if (rates) {
    if (auto it = rates->find(t.name); it != rates->end()) rate = it->second;
  } else if (now > t.started_at) {
    rate = static_cast<double>(t.done) / static_cast<double>(now - t.started_at);
  }
  if (rate >= 0) line += ", " + Rate(rate) + (rates ? " rows/s" : " rows/s on average");
  line += ", started " + LocalTime(t.started_at);
  // Rows added since the count can bring done above total; the unsigned difference would then wrap
  // to a huge number.
  const uint64_t remaining = t.total > t.done ? t.total - t.done : 0;
  if (running && rate > 0) {
    // Rounded up to whole seconds: 600 rows left at 7 rows/s is 85.7 s, shown as 86 s from now.
    line += ", estimated end " + LocalTime(now + static_cast<int64_t>(std::ceil(static_cast<double>(remaining) / rate)));
  }
  return line;
}

}  // namespace

util::Result<Ask> AskFrom(std::string_view what, std::string_view ids) {
  Ask ask;
  ask.what = std::string(what);
  std::string_view rest = ids;
  // Blank text gives no ids, which means every row. A comma at the end is accepted, as only blank
  // text follows it.
  while (!util::TrimSpace(rest).empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = util::TrimSpace(rest.substr(0, comma));
    auto id = util::ParseNumber<uint64_t>(item, "-resync-ids");
    if (!id) return util::Fail(id.error());
    ask.ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (auto st = CheckWhat(ask.what, ask.ids); !st) return util::Fail(st.error());
  // "3, 1, 3" becomes 1, 3. RunTable's binary searches over the ids need this order.
  Normalise(ask.ids);
  return ask;
}

std::string AskBody(const Ask& ask) {
  nlohmann::ordered_json j;
  j["what"] = ask.what;
  j["ids"] = ask.ids;
  return j.dump();
}

util::Result<Ask> AskFromBody(std::string_view body) {
  Ask ask;
  try {
    const nlohmann::json j = nlohmann::json::parse(body);
    // A missing "what" throws and is reported below, while missing "ids" means every row.
    ask.what = j.at("what").get<std::string>();
    if (j.contains("ids")) ask.ids = j["ids"].get<std::vector<uint64_t>>();
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(util::ErrorKind::kBadData, std::string("not a resync request: ") + e.what());
  }
  if (auto st = CheckWhat(ask.what, ask.ids); !st) return util::Fail(st.error());
  Normalise(ask.ids);
  return ask;
}

std::string Describe(const Ask& ask) {
  std::string out = ask.what == "all" ? "members and threads" : ask.what;
  if (ask.ids.empty()) return out;
  for (size_t i = 0; i < ask.ids.size() && i < kIdsShown; ++i) {
    out += i == 0 ? " " : ", ";
    out += std::to_string(ask.ids[i]);
  }
  // With 40 ids the first ten are listed, then "... (40 ids)".
  if (ask.ids.size() > kIdsShown) out += ", ... (" + std::to_string(ask.ids.size()) + " ids)";
  return out;
}

std::vector<std::string> TablesOf(std::string_view what) {
  if (what == "all") return {"members", "threads"};
  return {std::string(what)};
}

state::ResyncRequest NewRequest(const Ask& ask, std::string id, int64_t now) {
  state::ResyncRequest r;
  r.id = std::move(id);
  r.what = ask.what;
  r.ids = ask.ids;
  r.queued_at = now;
  for (std::string& name : TablesOf(ask.what)) r.tables.push_back({.name = std::move(name)});
  return r;
}

std::string StatusText(const state::ResyncState& s, std::span<const state::PendingRequest> pending,
                       const Rates* rates, int64_t now) {
  std::string out;
  for (size_t i = 0; i < s.requests.size(); ++i) {
    const state::ResyncRequest& r = s.requests[i];
    // The first request in the state is the one being worked on.
    const bool running = i == 0;
    out += "resync of " + Describe({r.what, r.ids}) + ": " + (running ? "running" : "queued") + " (asked " +
           LocalTime(r.queued_at) + ")\n";
    // Without rates no service is at work, so an unstarted table reads "queued" and no end is
    // estimated.
    for (const state::ResyncTable& t : r.tables) out += TableLine(t, running && rates != nullptr, rates, now) + "\n";
  }
  for (const state::PendingRequest& p : pending) {
    if (!p.problem.empty()) {
      out += "unreadable request: " + p.problem + "\n";
    } else if (p.request.kind == kAskKind) {
      auto ask = AskFromBody(p.request.body);
      // A body that cannot be read still gets its line, with the request's id and the reason.
      out += ask ? "resync of " + Describe(*ask) : "resync request " + p.request.id + ": " + ask.error().message();
      out += ": waiting to be taken by replicate\n";
    } else if (p.request.kind == kCancelKind) {
      out += "cancel of every resync: waiting to be taken by replicate\n";
    }
  }
  if (out.empty()) out = "no resync queued or running\n";
  // The last finished request is shown only while the state holds no other.
  if (s.requests.empty() && s.last) {
    const state::ResyncRequest& r = *s.last;
    uint64_t rows = 0;
    int64_t end = 0;
    // The request ended when the last of its tables did.
    for (const state::ResyncTable& t : r.tables) rows += t.done, end = std::max(end, t.finished_at);
    out += "last resync: " + Describe({r.what, r.ids}) + ", " + std::to_string(rows) + " rows, finished " +
           LocalTime(end) + "\n";
  }
  return out;
}

std::string LocalTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // The reentrant form fills a local tm, so calls from several threads do not share a buffer.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace resync
