// End-to-end load for replicate: writes member changes to a PHPWind-layout
// forum at a fixed rate (or as fast as one client can), then matches each
// change's commit time with the time sitestub received its notification.
//
//   replicate_latency --host H --port P --user U --password-env VAR --db DB
//                     --record FILE [--rate N | --burst] --count N [--first-uid N]
// Prints notifications per second and commit-to-notification p50/p99/max.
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

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", user, password, db, record;
  unsigned port = 3306;
  int rate = 0, count = 1000;
  uint32_t first_uid = 100000;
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
    else Die("unknown option " + a);
  }
  MYSQL* m = mysql_init(nullptr);
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  if (!mysql_real_connect(m, host.c_str(), user.c_str(), password.c_str(), db.c_str(), port, nullptr, 0)) {
    Die(mysql_error(m));
  }
  if (mysql_query(m, "SET SESSION sql_mode = ''")) Die(mysql_error(m));

  std::unordered_map<uint32_t, int64_t> committed;
  committed.reserve(static_cast<size_t>(count));
  const auto start = std::chrono::steady_clock::now();
  const int64_t start_us = NowUs();
  for (int i = 0; i < count; ++i) {
    if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / rate));
    const uint32_t uid = first_uid + static_cast<uint32_t>(i);
    const std::string sql =
        "INSERT INTO pw_members (uid, username) VALUES (" + std::to_string(uid) + ", 'u" + std::to_string(uid) + "')";
    if (mysql_real_query(m, sql.data(), sql.size())) Die(mysql_error(m));
    committed[uid] = NowUs();
  }
  const int64_t write_end_us = NowUs();
  mysql_close(m);

  // Wait for every notification (at most 60 s).
  std::vector<int64_t> latency;
  int64_t last_arrival = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    latency.clear();
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      auto r = nlohmann::json::parse(line, nullptr, false);
      if (r.is_discarded() || r["endpoint"] != "notification" || !r["records"].is_array()) continue;
      const auto& body = r["records"][0]["body"];
      if (!body.contains("uid")) continue;
      auto it = committed.find(body["uid"].get<uint32_t>());
      if (it == committed.end()) continue;
      const int64_t at = r["received_at_us"].get<int64_t>();
      latency.push_back(at - it->second);
      last_arrival = std::max(last_arrival, at);
    }
    if (latency.size() >= committed.size() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (latency.size() < committed.size()) {
    std::cerr << "replicate_latency: only " << latency.size() << " of " << committed.size() << " arrived\n";
  }
  std::sort(latency.begin(), latency.end());
  auto pct = [&](double p) {
    return latency.empty() ? 0.0 : latency[std::min(latency.size() - 1, static_cast<size_t>(p * latency.size()))] / 1000.0;
  };
  const double write_s = (write_end_us - start_us) / 1e6;
  const double total_s = (last_arrival - start_us) / 1e6;
  std::printf("changes %d  written in %.2f s (%.0f/s)  delivered %zu in %.2f s (%.0f notifications/s)\n", count,
              write_s, count / write_s, latency.size(), total_s, latency.size() / total_s);
  std::printf("commit-to-notification ms: p50 %.2f  p99 %.2f  max %.2f\n", pct(0.50), pct(0.99),
              latency.empty() ? 0.0 : latency.back() / 1000.0);
  return latency.size() == committed.size() ? 0 : 1;
}
