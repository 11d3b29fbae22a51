// replicate: follows the forum server's binary log and posts every relevant
// member and thread change to the site service.
//
// Exit status: 0 after a stop signal, 1 when the binlog stream fails, 2 when
// start-up fails (the reason on standard error).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <mysql.h>

#include "lib/site/curl_global.h"
#include "lib/site/site_url.h"
#include "lib/util/flags.h"
#include "node/config/config.h"
#include "node/monitor/monitor.h"

namespace {

[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads still busy with a send or a heartbeat are left to the exit;
  // nothing they hold needs tearing down.
  _exit(status);
}

[[noreturn]] void StartupFailed(const std::string& text) {
  std::cerr << text << "\n";
  Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and only the signal thread below ever takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string config_file;
  bool encrypted = true;
  util::FlagSet flags("replicate");
  flags.Text("config-file", &config_file, "path of the configuration file");
  flags.Bool("d", &encrypted, "the configuration file is encrypted (false: plain TOML)");
  auto rest = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!rest) {
    if (rest.error().message() != "help requested") std::cerr << rest.error().message() << "\n";
    std::cerr << flags.Usage();
    Exit(2);
  }

  util::Result<config::Config> cfg;
  if (encrypted) {
    auto key = config::ConfigKeyFromEnvironment();
    if (!key) StartupFailed(key.error().message());
    cfg = config::DecryptConfig(config_file, *key);
  } else {
    cfg = config::LoadConfig(config_file);
  }
  if (!cfg) StartupFailed(cfg.error().message());

  auto site_url = site::SiteUrlFromEnvironment();
  if (!site_url) StartupFailed(site_url.error().message());
  if (mysql_library_init(0, nullptr, nullptr) != 0) StartupFailed("cannot initialise the MySQL client library");
  auto curl = site::CurlGlobal::Init();
  if (!curl) StartupFailed(curl.error().message());

  auto m = monitor::MonitorHandler::NewMonitorHandler(*cfg, argv[0], std::move(*site_url));
  if (!m) StartupFailed(m.error().message());
  monitor::MonitorHandler* handler = m->get();

  // The signal thread: one signal stops the service; later ones stay
  // blocked and change nothing.
  std::thread([handler, stop_signals] {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    handler->Term();
  }).detach();

  Exit(handler->Serv() ? 0 : 1);
}
