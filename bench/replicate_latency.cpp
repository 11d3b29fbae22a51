// End-to-end load for replicate: writes forum changes at a fixed rate (or as
// fast as one client can), then matches each change's commit time with the
// time sitestub received its notification.
//
//   replicate_latency --host H --port P --user U --password-env VAR --db DB
//                     --record FILE [--rate N | --burst] --count N [--first-uid N]
//                     [--layout phpwind|discuz] [--docs K] [--then CMD]
//
// phpwind: member inserts, uids from --first-uid on; with --docs K, K
// members are inserted first (not counted) and the changes rename them in
// turn, so that each member gets count/K changes in a row; the order in
// which each member's names arrive is checked.
// discuz: member renames, thread subject changes and first-post edits in
// turn, each on a row of its own: change i touches member or thread
// first-uid + i/3, first-post edits the thread kPostTidOffset further on (the
// forum must hold those rows). Each change writes a token "x<first-uid>.<i>" that its
// notification carries back (username, title, or the content's first word).
//
// --then CMD: runs CMD through the shell once every change is written (to
// start replicate on a backlog: its delivery rate is then the rate from the
// first arrival to the last).
//
// Prints notifications per second, commit-to-notification p50/p99/max, and
// the same split at replicate's row handler, whose entry time the version
// stamp records in whole milliseconds (so the split is good to about 0.5 ms).
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "replicate_latency: " << what << "\n";
  std::exit(1);
}

// Discuz first-post edits go to threads this far above the subject changes.
constexpr uint32_t kPostTidOffset = 7000;

// The statement of change `i` and the token its notification carries.
std::pair<std::string, std::string> Change(bool discuz, int i, uint32_t first_id, int docs) {
  if (!discuz && docs > 0) {
    // Unique across runs (user names are at most 15 characters).
    const std::string token = "x" + std::to_string(first_id % 100000) + "." + std::to_string(i);
    return {"UPDATE pw_members SET username = '" + token + "' WHERE uid = " +
                std::to_string(first_id + static_cast<uint32_t>(i % docs)),
            token};
  }
  if (!discuz) {
    const std::string uid = std::to_string(first_id + static_cast<uint32_t>(i));
    return {"INSERT INTO pw_members (uid, username) VALUES (" + uid + ", 'u" + uid + "')", uid};
  }
  // Unique across runs on the same forum (user names are a unique key).
  const std::string token = "x" + std::to_string(first_id) + "." + std::to_string(i);
  const uint32_t row = first_id + static_cast<uint32_t>(i / 3);
  switch (i % 3) {
    case 0:
      return {"UPDATE pre_common_member SET username = '" + token + "' WHERE uid = " + std::to_string(row), token};
    case 1:
      return {"UPDATE pre_forum_thread SET subject = '" + token + "' WHERE tid = " + std::to_string(row), token};
    default:
      return {"UPDATE pre_forum_post SET message = CONCAT('" + token + " ', SUBSTRING(message, 2)) WHERE tid = " +
                  std::to_string(row + kPostTidOffset) + " AND first = 1",
              token};
  }
}

std::string FirstWord(const nlohmann::json& v) {
  if (!v.is_string()) return {};
  const std::string& s = v.get_ref<const std::string&>();
  return s.substr(0, s.find(' '));
}

// The token a notification's record carries back, "" when none.
std::string TokenOf(const nlohmann::json& doc, const std::string& index) {
  const auto& body = doc["body"];
  if (!body.is_object()) return {};
  if (index == "user") {
    if (body.contains("username") && body["username"].is_string() && body["username"].get<std::string>()[0] == 'x') {
      return body["username"];
    }
    // PHPWind member inserts: the uid.
    return body.contains("uid") && body["uid"].is_number() ? std::to_string(body["uid"].get<uint64_t>()) : "";
  }
  std::string t = FirstWord(body.value("title", nlohmann::json()));
  return t.starts_with("x") ? t : FirstWord(body.value("content", nlohmann::json()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", user, password, db, record;
  unsigned port = 3306;
  int rate = 0, count = 1000;
  uint32_t first_uid = 100000;
  bool discuz = false;
  int docs = 0;
  std::string then;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--host") host = next();
    else if (a == "--port") port = static_cast<unsigned>(std::stoul(next()));
    else if (a == "--user") user = next();
    else if (a == "--password-env") password = std::getenv(next().c_str()) ?: "";
    else if (a == "--db") db = next();
    else if (a == "--record") record = next();
    else if (a == "--rate") rate = std::stoi(next());
    else if (a == "--burst") rate = 0;
    else if (a == "--count") count = std::stoi(next());
    else if (a == "--first-uid") first_uid = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--layout") discuz = next() == "discuz";
    else if (a == "--docs") docs = std::stoi(next());
    else if (a == "--then") then = next();
    else Die("unknown option " + a);
  }
  MYSQL* m = mysql_init(nullptr);
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  if (!mysql_real_connect(m, host.c_str(), user.c_str(), password.c_str(), db.c_str(), port, nullptr, 0)) {
    Die(mysql_error(m));
  }
  if (mysql_query(m, "SET SESSION sql_mode = ''")) Die(mysql_error(m));
  if (docs > 0) {
    std::string sql = "INSERT INTO pw_members (uid, username) VALUES ";
    for (int d = 0; d < docs; ++d) {
      const std::string uid = std::to_string(first_uid + static_cast<uint32_t>(d));
      sql += (d ? ",(" : "(") + uid + ", 'p" + uid + "')";
    }
    if (mysql_real_query(m, sql.data(), sql.size())) Die(mysql_error(m));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // their notifications are not counted
  }

  std::unordered_map<std::string, int64_t> committed;
  std::unordered_map<std::string, int> number;  // token -> change number
  committed.reserve(static_cast<size_t>(count));
  const auto start = std::chrono::steady_clock::now();
  const int64_t start_us = NowUs();
  for (int i = 0; i < count; ++i) {
    if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / rate));
    const auto [sql, token] = Change(discuz, i, first_uid, docs);
    if (mysql_real_query(m, sql.data(), sql.size())) Die(mysql_error(m));
    if (mysql_affected_rows(m) != 1) Die("no row changed by: " + sql);
    committed[token] = NowUs();
    number[token] = i;
  }
  const int64_t write_end_us = NowUs();
  mysql_close(m);
  if (!then.empty() && std::system(then.c_str()) != 0) Die("--then command failed: " + then);

  // Wait for every notification (at most 60 s).
  std::vector<int64_t> latency;
  int64_t last_arrival = 0, first_arrival = 0;
  // Commit to row handler entry, and row handler entry to sitestub (µs).
  std::vector<int64_t> to_handler, from_handler;
  // Per document: changes that arrived after a later change of it.
  size_t out_of_order = 0;
  std::unordered_map<uint64_t, int> last_of;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    latency.clear();
    to_handler.clear();
    from_handler.clear();
    out_of_order = 0;
    last_of.clear();
    std::ifstream in(record);
    // A change counts once, at its first notification: a resync running
    // beside the stream may send the same state again later.
    std::unordered_map<std::string, bool> seen;
    for (std::string line; std::getline(in, line);) {
      auto r = nlohmann::json::parse(line, nullptr, false);
      if (r.is_discarded() || r["endpoint"] != "notification" || !r["records"].is_array()) continue;
      const auto& doc = r["records"][0];
      auto it = committed.find(TokenOf(doc, r["index"].get<std::string>()));
      if (it == committed.end()) continue;
      if (std::exchange(seen[it->first], true)) continue;
      const int64_t at = r["received_at_us"].get<int64_t>();
      latency.push_back(at - it->second);
      if (docs > 0 && doc["body"].contains("uid")) {
        const int n = number[it->first];
        auto [last, fresh] = last_of.try_emplace(doc["body"]["uid"].get<uint64_t>(), n);
        if (!fresh) {
          if (n < last->second) ++out_of_order;
          last->second = std::max(last->second, n);
        }
      }
      // The stamp is the handler's entry time cut to whole milliseconds:
      // take the middle of that millisecond.
      const int64_t entry = doc["version"].get<int64_t>() * 1000 + 500;
      to_handler.push_back(entry - it->second);
      from_handler.push_back(at - entry);
      last_arrival = std::max(last_arrival, at);
      first_arrival = first_arrival == 0 ? at : std::min(first_arrival, at);
    }
    if (latency.size() >= committed.size() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (latency.size() < committed.size()) {
    std::cerr << "replicate_latency: only " << latency.size() << " of " << committed.size() << " arrived\n";
  }
  std::sort(latency.begin(), latency.end());
  std::sort(to_handler.begin(), to_handler.end());
  std::sort(from_handler.begin(), from_handler.end());
  auto pct_of = [](const std::vector<int64_t>& v, double p) {
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))] / 1000.0;
  };
  auto pct = [&](double p) { return pct_of(latency, p); };
  const double write_s = (write_end_us - start_us) / 1e6;
  const double total_s = (last_arrival - start_us) / 1e6;
  std::printf("changes %d  written in %.2f s (%.0f/s)  delivered %zu in %.2f s (%.0f notifications/s)\n", count,
              write_s, count / write_s, latency.size(), total_s, latency.size() / total_s);
  const double span_s = (last_arrival - first_arrival) / 1e6;
  if (latency.size() > 1 && span_s > 0) {
    std::printf("first to last arrival: %zu in %.2f s (%.0f notifications/s)\n", latency.size(), span_s,
                (latency.size() - 1) / span_s);
  }
  std::printf("commit-to-notification ms: p50 %.2f  p99 %.2f  max %.2f\n", pct(0.50), pct(0.99),
              latency.empty() ? 0.0 : latency.back() / 1000.0);
  std::printf("  commit to row handler ms: p50 %.2f  p99 %.2f;  row handler to sitestub ms: p50 %.2f  p99 %.2f\n",
              pct_of(to_handler, 0.5), pct_of(to_handler, 0.99), pct_of(from_handler, 0.5),
              pct_of(from_handler, 0.99));
  if (docs > 0) std::printf("per-document order: %d documents, %zu changes out of order\n", docs, out_of_order);
  return latency.size() == committed.size() && out_of_order == 0 ? 0 : 1;
}
