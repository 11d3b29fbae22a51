// Catching up: about 500,000 row changes of a Discuz member-table workload
// (multi-row inserts, updates and deletes in multi-statement transactions)
// already in the binary log, read from the recorded start to the end. The
// BinlogClient with a counting handler against the floor: a bare Connector/C
// fetch loop (mariadb_rpl_fetch only, no decoding) over the same range.
//
// Needs a server: FORUMSYNC_TEST_MYSQL_{HOST,PORT,USER,PASSWORD} (see
// docs/benchmarks.md for a command that starts a throwaway one).
#include <benchmark/benchmark.h>
#include <mysql.h>
// after mysql.h, which it needs
#include <mariadb_rpl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/binlog/client.h"
#include "lib/binlog/schema.h"
#include "bench/bench_server.h"
#include "lib/mysql/link.h"

namespace {

constexpr int kInsertRows = 250000;
constexpr int kUpdateRows = 150000;
constexpr int kDeleteRows = 100000;

using bench::Env;
mysql::LinkOptions Options() { return bench::ServerOptions(); }

// CPU time of the whole process (every thread), in ms.
double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double RssMb() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

struct Workload {
  std::string error;
  binlog::BinlogPosition start, end;
  long long changes = 0;
};

bool Run(st_mysql* c, const std::string& sql, std::string& error) {
  auto r = binlog::Query(c, sql);
  if (!r) error = sql.substr(0, 80) + ": " + r.error().message();
  return static_cast<bool>(r);
}

// Writes the workload once per process and records its binlog range.
const Workload& TheWorkload() {
  static Workload w = [] {
    Workload w;
    auto conn = mysql::Link::Open(Options());
    if (!conn) {
      w.error = conn.error().message() + " (set FORUMSYNC_TEST_MYSQL_*)";
      return w;
    }
    st_mysql* c = conn->get();
    std::string db = "bench_binlog_" + std::to_string(getpid());
    std::string t = db + ".pre_common_member";
    // The reference layout, on InnoDB so that transactions group statements.
    if (!Run(c, "CREATE DATABASE " + db, w.error) ||
        !Run(c, "CREATE TABLE " + t + " (uid mediumint(8) unsigned NOT NULL, email char(40) NOT NULL DEFAULT '', "
                "username char(15) NOT NULL DEFAULT '', `password` char(32) NOT NULL DEFAULT '', "
                "`status` tinyint(1) NOT NULL DEFAULT '0', emailstatus tinyint(1) NOT NULL DEFAULT '0', "
                "avatarstatus tinyint(1) NOT NULL DEFAULT '0', videophotostatus tinyint(1) NOT NULL DEFAULT '0', "
                "adminid tinyint(1) NOT NULL DEFAULT '0', groupid smallint(6) unsigned NOT NULL DEFAULT '0', "
                "groupexpiry int(10) unsigned NOT NULL DEFAULT '0', extgroupids char(20) NOT NULL DEFAULT '', "
                "regdate int(10) unsigned NOT NULL DEFAULT '0', credits int(10) NOT NULL DEFAULT '0', "
                "notifysound tinyint(1) NOT NULL DEFAULT '0', timeoffset char(4) NOT NULL DEFAULT '', "
                "newpm smallint(6) unsigned NOT NULL DEFAULT '0', newprompt smallint(6) unsigned NOT NULL DEFAULT '0', "
                "accessmasks tinyint(1) NOT NULL DEFAULT '0', allowadmincp tinyint(1) NOT NULL DEFAULT '0', "
                "onlyacceptfriendpm tinyint(1) NOT NULL DEFAULT '0', conisbind tinyint(1) unsigned NOT NULL DEFAULT '0', "
                "freeze tinyint(1) NOT NULL DEFAULT '0', PRIMARY KEY (uid)) ENGINE=InnoDB DEFAULT CHARSET=utf8",
             w.error)) {
      return w;
    }
    auto pos = binlog::Query(c, "SHOW MASTER STATUS");
    if (!pos || pos->empty()) {
      w.error = "SHOW MASTER STATUS failed";
      return w;
    }
    w.start = {*(*pos)[0][0], std::stoull(*(*pos)[0][1])};
    // Inserts: transactions of two 500-row statements.
    for (int uid = 1; uid <= kInsertRows;) {
      if (!Run(c, "BEGIN", w.error)) return w;
      for (int s = 0; s < 2; ++s) {
        std::string sql = "INSERT INTO " + t + " (uid, email, username, `password`, regdate, credits) VALUES ";
        for (int k = 0; k < 500; ++k, ++uid) {
          if (k) sql += ",";
          sql += "(" + std::to_string(uid) + ",'user" + std::to_string(uid) + "@example.com','user" +
                 std::to_string(uid) + "','5f4dcc3b5aa765d61d8327deb882cf99'," +
                 std::to_string(1600000000 + uid) + "," + std::to_string(uid % 1000) + ")";
        }
        if (!Run(c, sql, w.error)) return w;
      }
      if (!Run(c, "COMMIT", w.error)) return w;
    }
    // Updates and deletes: transactions of three 1000-row statements.
    auto ranged = [&](int first, int rows, const std::string& verb) {
      for (int lo = first; lo < first + rows;) {
        if (!Run(c, "BEGIN", w.error)) return false;
        for (int s = 0; s < 3 && lo < first + rows; ++s, lo += 1000) {
          std::string where = " WHERE uid BETWEEN " + std::to_string(lo) + " AND " + std::to_string(lo + 999);
          if (!Run(c, verb + where, w.error)) return false;
        }
        if (!Run(c, "COMMIT", w.error)) return false;
      }
      return true;
    };
    if (!ranged(1, kUpdateRows, "UPDATE " + t + " SET credits = credits + 1, newpm = newpm + 1") ||
        !ranged(kUpdateRows + 1, kDeleteRows, "DELETE FROM " + t)) {
      return w;
    }
    pos = binlog::Query(c, "SHOW MASTER STATUS");
    if (!pos || pos->empty()) {
      w.error = "SHOW MASTER STATUS failed";
      return w;
    }
    w.end = {*(*pos)[0][0], std::stoull(*(*pos)[0][1])};
    w.changes = kInsertRows + kUpdateRows + kDeleteRows;
    // Dropped at exit only: the client skips rows of tables that are gone.
    static struct DropAtExit {
      std::string db;
      ~DropAtExit() {
        if (auto c = mysql::Link::Open(Options())) (void)binlog::Query(c->get(), "DROP DATABASE " + db);
      }
    } drop{db};
    return w;
  }();
  return w;
}

bool Reached(const binlog::BinlogPosition& at, const binlog::BinlogPosition& end) {
  return at.file > end.file || (at.file == end.file && at.offset >= end.offset);
}

// Wall times of each kind of run, for the summary.
std::vector<double> floor_walls, client_walls;

void Report(benchmark::State& state, long long rows, double seconds, double rss0, double peak) {
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_s"] = static_cast<double>(rows) / seconds;
  state.counters["wall_s"] = seconds;
  state.counters["rss_growth_MB"] = peak - rss0;
}

// The floor: fetch every event of the range, decode nothing.
void BM_BareFetchLoop(benchmark::State& state) {
  const Workload& w = TheWorkload();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  for (auto _ : state) {
    double rss0 = RssMb(), peak = rss0;
    const double cpu0 = ProcessCpuMs();
    auto t0 = std::chrono::steady_clock::now();
    auto conn = mysql::Link::Open(Options());
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      return;
    }
    (void)binlog::Query(conn->get(), "SET @master_binlog_checksum = @@global.binlog_checksum, @mariadb_slave_capability = 4");
    MARIADB_RPL* rpl = mariadb_rpl_init(conn->get());
    mariadb_rpl_optionsv(rpl, MARIADB_RPL_FILENAME, w.start.file.c_str(), w.start.file.size());
    mariadb_rpl_optionsv(rpl, MARIADB_RPL_START, static_cast<unsigned long>(w.start.offset));
    // A replica id of its own each run: a new dump under the last run's id
    // would first have the server end that one's thread.
    mariadb_rpl_optionsv(rpl, MARIADB_RPL_SERVER_ID, static_cast<unsigned>(9100 + floor_walls.size()));
    if (mariadb_rpl_open(rpl) != 0) {
      state.SkipWithError("mariadb_rpl_open failed");
      return;
    }
    binlog::BinlogPosition at = w.start;
    long long events = 0;
    MARIADB_RPL_EVENT* ev = nullptr;
    while ((ev = mariadb_rpl_fetch(rpl, ev)) != nullptr) {
      if (ev->event_type == ROTATE_EVENT) {
        at.file.assign(ev->event.rotate.filename.str, ev->event.rotate.filename.length);
      } else if (ev->next_event_pos != 0 && (ev->flags & LOG_EVENT_ARTIFICIAL_F) == 0) {
        at.offset = ev->next_event_pos;
      }
      if ((++events & 4095) == 0) peak = std::max(peak, RssMb());
      if (Reached(at, w.end)) break;
    }
    mariadb_free_rpl_event(ev);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The server keeps a dump thread until it next fails to write to it:
    // ended here, outside the time, as the client's Close does.
    const unsigned long thread = mysql_thread_id(conn->get());
    mariadb_rpl_close(rpl);
    if (auto admin = mysql::Link::Open(Options())) {
      (void)binlog::Query(admin->get(), "KILL CONNECTION " + std::to_string(thread));
    }
    Report(state, w.changes, secs, rss0, peak);
    state.counters["process_cpu_ms"] = ProcessCpuMs() - cpu0;
    floor_walls.push_back(secs);
    state.counters["events"] = static_cast<double>(events);
  }
}

class CountingHandler : public binlog::BinlogEventHandler {
 public:
  CountingHandler(binlog::BinlogClient& client, binlog::BinlogPosition end)
      : client_(client), end_(std::move(end)) {}
  util::Status OnRow(const binlog::RowsEvent& e) override {
    rows_ += e.action == "update" ? static_cast<long long>(e.rows.size() / 2)
                                  : static_cast<long long>(e.rows.size());
    if ((++events_ & 1023) == 0) peak_ = std::max(peak_, RssMb());
    return {};
  }
  util::Status OnPosSynced(const binlog::BinlogPosition& pos) override {
    if (Reached(pos, end_)) client_.Close();
    return {};
  }
  long long rows_ = 0;
  long long events_ = 0;
  double peak_ = 0;

 private:
  binlog::BinlogClient& client_;
  binlog::BinlogPosition end_;
};

void BM_BinlogClient(benchmark::State& state) {
  const Workload& w = TheWorkload();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  for (auto _ : state) {
    double rss0 = RssMb();
    const double cpu0 = ProcessCpuMs();
    auto t0 = std::chrono::steady_clock::now();
    mysql::LinkOptions o = Options();
    binlog::BinlogSettings s;
    s.addr = o.host + ":" + std::to_string(o.port);
    s.user = o.user;
    s.password = o.password;
    s.server_id = static_cast<uint32_t>(9200 + client_walls.size());
    auto client = binlog::BinlogClient::Create(std::move(s));
    if (!client) {
      state.SkipWithError(client.error().message().c_str());
      return;
    }
    CountingHandler h(**client, w.end);
    h.peak_ = rss0;
    (*client)->SetEventHandler(&h);
    auto st = (*client)->RunFrom(w.start);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Report(state, h.rows_, secs, rss0, h.peak_);
    state.counters["process_cpu_ms"] = ProcessCpuMs() - cpu0;
    client_walls.push_back(secs);
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

// The floor and the client take turns (CATCHUP_RUNS pairs, 5 by default), so
// that the machine's changing load falls on both alike; the summary gives
// the medians and their ratio.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int runs = std::atoi(Env("CATCHUP_RUNS"));
  if (runs <= 0) runs = 5;
  for (int i = 0; i < runs; ++i) {
    benchmark::RegisterBenchmark("BM_BareFetchLoop", BM_BareFetchLoop)
        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_BinlogClient", BM_BinlogClient)
        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!floor_walls.empty() && !client_walls.empty()) {
    const double f = Median(floor_walls), c = Median(client_walls);
    std::printf("median wall time of %zu pairs: bare fetch loop %.0f ms, BinlogClient %.0f ms, ratio %.2f\n",
                client_walls.size(), f * 1e3, c * 1e3, c / f);
  }
  return 0;
}
