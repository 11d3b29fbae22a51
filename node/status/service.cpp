/*
 * Ties metrics, health, history, the HTTP endpoint and systemd notification into one service.
 * Start sets the attach listener, opens the endpoint if a host is configured, then starts the
 * ticker that feeds history, the healthy gauge and the watchdog. Routes and ticker hold a raw
 * pointer to the Service, so StopThreads has to end them before its members go.
 */
#include "node/status/service.h"

#include <algorithm>

#include "lib/util/pause.h"
#include "node/status/http_server.h"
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

Service::Service(ServiceOptions o)
    : options_(std::move(o)), state_(metrics_, options_.heartbeat_period), resync_(metrics_) {}

util::Result<std::unique_ptr<Service>> Service::Start(ServiceOptions o) {
  std::unique_ptr<Service> s(new Service(std::move(o)));
  s->state_.SetAttachListener([sd = &s->systemd_] { sd->Ready(); });
  if (!s->options_.listen_host.empty()) {
    Service* self = s.get();
    std::vector<HttpRoute> routes;
    routes.push_back({"/metrics", [self] { return HttpReply{200, kMetricsType, self->metrics_.Text()}; }});
    routes.push_back({"/healthz", [self] {
                        Health h = self->state_.Check();
                        return HttpReply{h.ok ? 200 : 503, "text/plain; charset=utf-8", h.reason + "\n"};
                      }});
    routes.push_back({"/", [self] {
                        const auto samples = self->history_.Samples();
                        return HttpReply{200, "text/html; charset=utf-8",
                                         RenderPage(self->options_.site, self->state_.Check(), self->state_.View(),
                                                    samples, UnixNow(), self->resync_.View())};
                      }});
    auto server = HttpServer::Start(s->options_.listen_host, s->options_.listen_port, std::move(routes));
    // Returning here destroys the half-built service; the ticker has not started yet.
    if (!server) {
      return util::Fail("[monitor] listen: " + server.error().message() + ": free the port or change [monitor] listen");
    }
    s->port_ = (*server)->port();
    s->endpoint_ = std::move(*server);
  }
  // With neither an endpoint nor a watchdog, no ticker runs and Tick is not called.
  if (s->endpoint_ || s->systemd_.watchdog()) {
    s->ticker_ = std::jthread([self = s.get()](std::stop_token stop) {
      // Once a second, or more often when the watchdog asks for it.
      auto period = std::chrono::milliseconds(1000);
      if (self->systemd_.watchdog()) {
        // A watchdog period of 250 ms is used as it is, 5 s is cut to 1 s, and anything below 1 ms
        // is raised to 1 ms.
        period = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(self->systemd_.watchdog_period()),
                            std::chrono::milliseconds(1), period);
      }
      // The first tick comes before the first pause.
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
  const Health h = state_.Check();
  metrics_.SetHealthy(h.ok);
  // An unhealthy service still pings when a restart would not help.
  if (systemd_.watchdog() && (h.ok || !h.restart_helps)) systemd_.Ping();
}

// Both Stopping and the destructor come here; a joined ticker is no longer joinable, so the second
// call skips it.
void Service::StopThreads() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  if (endpoint_) endpoint_->Stop();
}

void Service::Stopping() {
  systemd_.Stopping();
  StopThreads();
}

Service::~Service() { StopThreads(); }

}  // namespace status
