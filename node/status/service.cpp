#include "node/status/service.h"

#include <httplib.h>

#include <algorithm>

#include "lib/util/pause.h"
#include "node/status/page.h"

namespace status {
namespace {

// The exposition format's media type (Prometheus text format 0.0.4).
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct Service::Endpoint {
  httplib::Server server;
  std::jthread thread;
};

Service::Service(ServiceOptions o)
    : options_(std::move(o)), state_(metrics_, options_.heartbeat_period), resync_(metrics_) {}

util::Result<std::unique_ptr<Service>> Service::Start(ServiceOptions o) {
  std::unique_ptr<Service> s(new Service(std::move(o)));
  s->state_.SetAttachListener([sd = &s->systemd_] { sd->Ready(); });
  if (!s->options_.listen_host.empty()) {
    auto ep = std::make_unique<Endpoint>();
    httplib::Server& srv = ep->server;
    // Scrapes and page views are rare: two workers are plenty.
    srv.new_task_queue = [] { return new httplib::ThreadPool(2); };
    Service* self = s.get();
    srv.Get("/metrics", [self](const httplib::Request&, httplib::Response& res) {
      res.set_content(self->metrics_.Text(), kMetricsType);
    });
    srv.Get("/healthz", [self](const httplib::Request&, httplib::Response& res) {
      Health h = self->state_.Check();
      res.status = h.ok ? 200 : 503;
      res.set_content(h.reason + "\n", "text/plain; charset=utf-8");
    });
    srv.Get("/", [self](const httplib::Request&, httplib::Response& res) {
      const auto samples = self->history_.Samples();
      res.set_content(RenderPage(self->options_.site, self->state_.Check(), self->state_.View(), samples, UnixNow(),
                                 self->resync_.View()),
                      "text/html; charset=utf-8");
    });
    const std::string& host = s->options_.listen_host;
    const std::string addr = host + ":" + std::to_string(s->options_.listen_port);
    if (s->options_.listen_port == 0) {
      const int port = srv.bind_to_any_port(host);
      if (port <= 0) return util::Fail("[monitor] listen: cannot listen on " + addr);
      s->port_ = static_cast<uint16_t>(port);
    } else {
      if (!srv.bind_to_port(host, s->options_.listen_port)) {
        return util::Fail("[monitor] listen: cannot listen on " + addr);
      }
      s->port_ = s->options_.listen_port;
    }
    ep->thread = std::jthread([&srv] { srv.listen_after_bind(); });
    s->endpoint_ = std::move(ep);
  }
  if (s->endpoint_ || s->systemd_.watchdog()) {
    s->ticker_ = std::jthread([self = s.get()](std::stop_token stop) {
      // Once a second, or more often when the watchdog asks for it.
      auto period = std::chrono::milliseconds(1000);
      if (self->systemd_.watchdog()) {
        period = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(self->systemd_.watchdog_period()),
                            std::chrono::milliseconds(1), period);
      }
      do {
        self->Tick();
      } while (util::PauseFor(period, stop));
    });
  }
  return s;
}

void Service::Tick() {
  history_.Tick(UnixNow(), metrics_.SentTotal(), metrics_.FailedTotal(), metrics_.SecondsBehind());
  // Silence is the watchdog's signal: a stalled or detached stream, or a
  // site that refuses records, gets the service restarted.
  if (systemd_.watchdog() && state_.Check().ok) systemd_.Ping();
}

void Service::StopThreads() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  if (endpoint_ && endpoint_->thread.joinable()) {
    endpoint_->server.stop();
    endpoint_->thread.join();
  }
}

void Service::Stopping() {
  systemd_.Stopping();
  StopThreads();
}

Service::~Service() { StopThreads(); }

}  // namespace status
