// dump: imports every member and thread of a Discuz or Corvalle forum into
// the site service, then reports how many it read.
//
//   dump -config-file /etc/forumsync/bbs.conf
//
// The configuration file is always the encrypted form; the cipher key comes
// from FORUMSYNC_CONFIG_KEY or FORUMSYNC_CONFIG_KEY_FILE and the site
// service's address from FORUMSYNC_SITE_URL. Exit status: 0 when everything
// read was delivered, 1 when a batch was not delivered or an exporter stopped
// early on a failed read, 2 when start-up failed.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/site/curl_global.h"
#include "lib/site/site_url.h"
#include "lib/util/flags.h"
#include "node/config/config.h"
#include "node/config/settings.h"
#include "node/dump/dump_handler.h"

namespace {

int StartupFailure(const util::Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 2;
}

int Run(int argc, char** argv) {
  std::string configFile;
  std::string logDir;
  util::FlagSet flags("dump");
  flags.Text("config-file", &configFile, "");
  flags.Text("log-dir", &logDir, "folder of the log file <site hostname>.log (empty: log/ beside the program)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto rest = flags.Parse(args); !rest) {
    if (rest.error().message() != "help requested") std::fprintf(stderr, "%s\n", rest.error().message().c_str());
    std::fputs(flags.Usage().c_str(), stderr);
    return 2;
  }

  auto curl = site::CurlGlobal::Init();
  if (!curl) return StartupFailure(curl.error());
  auto key = config::ConfigKeyFromEnvironment();
  if (!key) return StartupFailure(key.error());
  auto cfg = config::DecryptConfig(configFile, *key);
  if (!cfg) return StartupFailure(cfg.error());
  auto settings = config::DumpSettingsFrom(*cfg);
  if (!settings) return StartupFailure(settings.error());
  auto url = site::SiteUrlFromEnvironment();
  if (!url) return StartupFailure(url.error());

  dump::DumpEnv env;
  env.argv0 = argc > 0 ? argv[0] : "dump";
  env.log_dir = logDir;
  env.site_url = std::move(*url);
  env.progress_fd = ::isatty(STDERR_FILENO) ? STDERR_FILENO : -1;
  auto handler = dump::NewDumpHandler(*settings, env);
  if (!handler) return StartupFailure(handler.error());

  (*handler)->Start();

  std::printf("导入完成\n");
  std::printf("导入 %llu 个帖子\n", static_cast<unsigned long long>((*handler)->ThreadCount()));
  std::printf("导入 %llu 个用户\n", static_cast<unsigned long long>((*handler)->MemberCount()));
  std::fflush(stdout);

  // The totals count rows read, not delivered: say so when they differ.
  const dump::DumpOutcome outcome = (*handler)->Outcome();
  if (outcome.complete()) return 0;
  std::string stopped;
  for (const std::string& name : outcome.stopped_early) {
    if (!stopped.empty()) stopped += ',';
    stopped += name;
  }
  std::fprintf(stderr, "导入未完成 failed_batches=%llu failed_records=%llu stopped_early=%s\n",
               static_cast<unsigned long long>(outcome.failed_batches),
               static_cast<unsigned long long>(outcome.failed_records), stopped.empty() ? "none" : stopped.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
