// replicate: follows the forum server's binary log and posts every relevant
// member and thread change to the site service.
//
// Exit status: 0 after a stop signal, 1 when the binlog stream fails (the
// reason on standard error and in the log), 2 when start-up fails or the
// server would lose changes (the reason on standard error).
//
// With -check it only checks the deployment (server, account, tables, site
// service), one line per check on standard output, and exits 0 when no check
// failed, 1 when one did, 2 on a configuration error.
//
// With -resync, -resync-status or -resync-cancel it hands the request to the
// replicate that holds [replicate] state_dir (or keeps it for its next
// start), prints the answer and exits 0; 1 when the request could not be
// written or was refused, 2 on a configuration error or options that do not
// go together.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/mysql/library.h"
#include "lib/site/curl_global.h"
#include "lib/site/site_url.h"
#include "lib/util/flags.h"
#include "node/config/config.h"
#include "lib/state/state_dir.h"
#include "node/config/settings.h"
#include "lib/state/control.h"
#include "node/control/control.h"
#include "node/durable/spool_tools.h"
#include "node/monitor/monitor.h"
#include "node/preflight/preflight.h"
#include "node/resync/command.h"

namespace {

int StartupFailed(const std::string& text) {
  std::cerr << text << "\n";
  return 2;
}

// -check: every deployment check, one line each. The site service is
// checked only where FORUMSYNC_SITE_URL is set.
int Check(const config::ReplicateSettings& settings) {
  std::optional<site::SiteUrl> site_url;
  if (const char* v = std::getenv(site::kSiteUrlVariable); v != nullptr && *v != '\0') {
    auto url = site::SiteUrlFromEnvironment();
    if (!url) return StartupFailed(url.error().message());
    site_url = std::move(*url);
  }
  bool failed = false;
  for (const preflight::CheckResult& r : preflight::RunAll(settings, site_url)) {
    std::cout << preflight::FormatLine(r) << "\n";
    failed |= r.level == preflight::Level::kFail;
  }
  std::cout.flush();
  return failed ? 1 : 0;
}

// -spool: the spool tools, carried out by the replicate that holds the
// state directory (through its control channel), else here with the
// directory's lock. 0: done; 1: the request failed (an unknown id, no
// answer); 2: a usage or configuration error.
int SpoolTool(const config::ReplicateSettings& settings, const std::vector<std::string>& args, std::string_view argv0,
              const std::string& log_dir) {
  std::string file;
  auto request = durable::ParseSpoolRequest(args, &file);
  if (!request) return StartupFailed(request.error().message());
  if (settings.state_dir.empty()) {
    return StartupFailed("-spool: [replicate] state_dir is not set: there is no spool");
  }
  util::Result<std::string> out;
  auto holder = state::LockHolder(settings.state_dir);
  if (!holder) {
    std::cerr << holder.error().message() << "\n";
    return 1;
  }
  if (*holder) {
    // The running replicate owns the spool: it carries the request out.
    auto o = control::Ask(settings.state_dir, durable::kSpoolRequestKind, durable::SpoolRequestBody(*request),
                          std::chrono::seconds(10));
    if (!o) {
      std::cerr << o.error().message() << "\n";
      return 1;
    }
    if (o->way != control::Outcome::Way::kAnswered) {
      std::cerr << "replicate (process " << o->holder
                << ") holds the state directory but has not answered within 10 s; it carries the request out when "
                   "it takes it (once a second while it streams)\n";
      return 1;
    }
    if (!o->reply.ok) {
      std::cerr << o->reply.text << (o->reply.text.ends_with('\n') ? "" : "\n");
      return 1;
    }
    out = std::move(o->reply.text);
  } else {
    util::Logger log;
    if (auto st = config::initLogger(settings.site, argv0, log, log_dir); !st) {
      return StartupFailed(st.error().message());
    }
    out = durable::RunSpoolRequestOffline(settings.state_dir, log, *request);
    if (!out) {
      std::cerr << out.error().message() << "\n";
      return 1;
    }
  }
  if (request->action == "export") {
    if (auto st = state::WriteFileAtomically(file, *out); !st) {
      std::cerr << "-spool export: " << st.error().message() << "\n";
      return 1;
    }
    const size_t n = static_cast<size_t>(std::count(out->begin(), out->end(), '\n'));
    std::cout << n << " record" << (n == 1 ? "" : "s") << " written to " << file << "\n";
    return 0;
  }
  std::cout << *out;
  return 0;
}

// -resync, -resync-status, -resync-cancel: asked of the replicate that holds
// the state directory (or kept for its next start); nullopt when none was
// given. Exit status 2 for options that do not go together.
std::optional<int> ResyncCommand(const config::ReplicateSettings& settings, const std::string& what,
                                 const std::string& ids, bool status, bool cancel) {
  const int given = (what.empty() ? 0 : 1) + (status ? 1 : 0) + (cancel ? 1 : 0);
  if (given == 0 && ids.empty()) return std::nullopt;
  if (given > 1) return StartupFailed("-resync, -resync-status and -resync-cancel: give one of them");
  if (given == 0) return StartupFailed("-resync-ids goes with -resync members or -resync threads");
  if (settings.state_dir.empty()) {
    return StartupFailed("-resync, -resync-status and -resync-cancel need [replicate] state_dir: set it to the "
                         "state directory of the replicate that is to send the documents");
  }
  resync::Command command;
  if (status) {
    command.kind = resync::Command::Kind::kStatus;
  } else if (cancel) {
    command.kind = resync::Command::Kind::kCancel;
  } else {
    auto ask = resync::AskFrom(what, ids);
    if (!ask) return StartupFailed(ask.error().message());
    command.ask = std::move(*ask);
  }
  return resync::RunCommand(settings.state_dir, command, std::cout, std::cerr);
}

// The stop signals, blocked in every thread and taken only by sigwait in
// StopSignalThread.
sigset_t StopSignals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&s, sig);
  return s;
}

// Takes one stop signal and ends the service with it; later signals stay
// blocked and change nothing. Once the service has ended by itself, Finish
// wakes the thread and joins it.
class StopSignalThread {
 public:
  StopSignalThread(monitor::MonitorHandler& handler, sigset_t signals)
      : thread_([this, &handler, signals] {
          int sig = 0;
          while (sigwait(&signals, &sig) != 0) {
          }
          if (!finished_.load(std::memory_order_acquire)) handler.Term();
        }) {}

  ~StopSignalThread() { Finish(); }

  void Finish() {
    if (!thread_.joinable()) return;
    finished_.store(true, std::memory_order_release);
    // Directed at the thread (still in sigwait, or already past it): the
    // wake-up, not a stop.
    (void)pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

int Run(int argc, char** argv) {
  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and only the signal thread below ever takes them.
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string config_file;
  bool encrypted = true;
  bool check = false;
  util::FlagSet flags("replicate");
  flags.Text("config-file", &config_file, "path of the configuration file");
  flags.Bool("d", &encrypted, "the configuration file is encrypted (false: plain TOML)");
  flags.Bool("check", &check, "check the server, account, tables and site service, then exit (0: none failed)");
  bool from_current = false;
  flags.Bool("from-current", &from_current,
             "with [replicate] state_dir: start from the server's current position, not the checkpoint "
             "(the changes in between are not sent)");
  std::string resync_what, resync_ids;
  bool resync_status = false, resync_cancel = false;
  flags.Text("resync", &resync_what,
             "with [replicate] state_dir: send every document of members, threads or all again, beside the live "
             "stream; handed to the running replicate, or kept for its next start");
  flags.Text("resync-ids", &resync_ids, "with -resync members or threads: only these ids (comma-separated)");
  flags.Bool("resync-status", &resync_status, "with [replicate] state_dir: print how far each resync is");
  flags.Bool("resync-cancel", &resync_cancel, "with [replicate] state_dir: drop every resync queued or running");
  std::string log_dir;
  flags.Text("log-dir", &log_dir, "folder of the log file <site hostname>.log (empty: log/ beside the program)");
  std::string spool;
  flags.Text("spool", &spool,
             "with [replicate] state_dir: list | show ID | retry ID | retry-dead | drop ID | export FILE the spooled "
             "and dead-lettered records, then exit");
  auto rest = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!rest) {
    if (rest.error().message() != "help requested") std::cerr << rest.error().message() << "\n";
    std::cerr << flags.Usage();
    return 2;
  }

  util::Result<config::Config> cfg;
  if (encrypted) {
    auto key = config::ConfigKeyFromEnvironment();
    if (!key) return StartupFailed(key.error().message());
    cfg = config::DecryptConfig(config_file, *key);
  } else {
    cfg = config::LoadConfig(config_file);
  }
  if (!cfg) return StartupFailed(cfg.error().message());
  // One reading of the configuration for -check and for a start alike.
  auto settings = config::ReplicateSettingsFrom(*cfg);
  if (!settings) return StartupFailed(settings.error().message());

  if (!spool.empty()) {
    std::vector<std::string> args = {spool};
    args.insert(args.end(), rest->begin(), rest->end());
    return SpoolTool(*settings, args, argv[0], log_dir);
  }
  if (auto status = ResyncCommand(*settings, resync_what, resync_ids, resync_status, resync_cancel)) return *status;

  if (check) {
    if (auto st = mysql::LibraryInit(); !st) return StartupFailed(st.error().message());
    auto curl = site::CurlGlobal::Init();
    if (!curl) return StartupFailed(curl.error().message());
    return Check(*settings);
  }

  auto site_url = site::SiteUrlFromEnvironment();
  if (!site_url) return StartupFailed(site_url.error().message());
  if (auto st = mysql::LibraryInit(); !st) return StartupFailed(st.error().message());
  auto curl = site::CurlGlobal::Init();
  if (!curl) return StartupFailed(curl.error().message());

  monitor::StartOptions options{
      .from_current = from_current, .log_dir = log_dir, .warnings = {}, .resync_before_read = {}};
  // Under a unit with StateDirectory=, a durable mode left off (or pointed
  // elsewhere) is a slip: said in the journal and the log.
  if (auto w = config::StateDirectoryWarning(settings->state_dir, std::getenv("STATE_DIRECTORY"))) {
    std::cerr << "warning: " << *w << "\n";
    options.warnings.push_back(std::move(*w));
  }
  auto m = monitor::MonitorHandler::NewMonitorHandler(*settings, argv[0], std::move(*site_url), std::move(options));
  if (!m) return StartupFailed(m.error().message());

  StopSignalThread signals(**m, stop_signals);
  const util::Status served = (*m)->Serv();
  // The log has it too; a supervisor's journal shows standard error.
  if (!served) std::cerr << served.error().message() << "\n";
  const int status = served ? 0 : 1;
  // Serv has joined every thread of the service; the signal thread is the last.
  signals.Finish();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // glibc serves blocks past its mmap threshold with their own mappings and
  // returns them on free, but raises that threshold to the size of each such
  // block freed (up to 32 MiB): after one very large post, blocks that size
  // come from the heap and stay in it once freed. A fixed threshold keeps
  // every block past 1 MiB (a long post's text, its JSON and gzip bodies)
  // mapped, so resident memory falls back once the post is sent. Rows of
  // ordinary size never come near it.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);  // 0 only for a value out of range
  return Run(argc, argv);
}
