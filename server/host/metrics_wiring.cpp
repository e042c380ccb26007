/*
 * Counts live connections, each pool's busy and free ports and the blocked addresses, and keeps
 * the metrics endpoint in step with its settings. StartMetrics registers a callback that counts
 * afresh whenever it is called, so no totals are kept between calls. The callback holds its own
 * shared pointers to the listener, settings and throttle, which keeps them alive as long as it
 * exists. ApplyMetricsSettings may be called again later and leaves an endpoint that already runs
 * as wanted alone.
 */
#include "server/host/metrics_wiring.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "common/config/pool.h"
#include "server/config/settings.h"
#include "server/listener/listener.h"
#include "server/logging/log.h"
#include "server/metrics/metrics.h"
#include "server/throttle/throttle.h"

namespace quorin {
namespace {

// Board names of ports are cut to 7 characters; pool slots are compared the same way.
constexpr size_t kDisplayPortLength = 7;

metrics::Live liveView(const Listener& listener, const SettingsStore& settings,
                       LoginThrottle& throttle) {
  struct Held {
    std::string pool, port;
  };
  std::vector<Held> held;
  metrics::Live live;
  listener.Connections().ForEach([&](const TcpProtocol& c) {
    PublishedConnection p = c.Published();
    if (p.closing) return;
    if (p.pool.empty()) {
      ++live.withoutPort;
    } else {
      held.push_back({std::move(p.pool), std::move(p.port)});
    }
  });
  const PoolTable& table = settings.Pools();
  const int pools = table.Count();
  auto record = std::make_unique<PoolRecord>();
  for (int n = 1; n <= pools; ++n) {
    if (!table.Copy(n, *record)) continue;
    metrics::PoolLive p;
    p.name = std::string(FieldView(record->Name));
    for (const Held& h : held) p.connections += h.pool == p.name ? 1 : 0;
    // Slots count from 1 and the list ends at the first empty one.
    for (int k = 1; k <= kMaxPortSlots && record->Ports[k][0] != '\0'; ++k) {
      const std::string_view port = FieldView(record->Ports[k]).substr(0, kDisplayPortLength);
      bool busy = false;
      // Any pool's connection makes the port busy, but connections count by pool name. With one
      // connection through pool A on a port that pool B also lists, B shows 0 connections and 1
      // busy port.
      for (const Held& h : held) busy = busy || h.port == port;
      (busy ? p.portsBusy : p.portsFree)++;
    }
    live.pools.push_back(std::move(p));
  }
  // The limits of the last reload, as a login would see them.
  throttle.Configure(settings.Throttle());
  live.blockedAddresses = static_cast<int>(throttle.BlockedCount());
  return live;
}

std::string where(const MetricsSettings& s) {
  // A colon marks an IPv6 address, which needs brackets to keep the port apart: ::1 with port 9100
  // gives [::1]:9100.
  const bool v6 = s.address.find(':') != std::string::npos;
  return (v6 ? "[" + s.address + "]" : s.address) + ":" + std::to_string(s.port);
}

}  // namespace

void StartMetrics(const ServerServices& services) {
  metrics::SetStartTime(std::time(nullptr));
  metrics::SetLiveSource([listener = services.listener, settings = services.settings,
                          throttle = services.throttle] {
    return liveView(*listener, *settings, *throttle);
  });
  ApplyMetricsSettings(*services.metrics);
}

void ApplyMetricsSettings(metrics::Endpoint& endpoint) {
  const MetricsSettings wanted = LoadMetricsSettings();
  if (wanted == endpoint.Running()) return;
  std::string error;
  if (endpoint.Start(wanted, error)) {
    if (wanted.port > 0) std::fprintf(stderr, "QuorinSvc: metrics on http://%s/metrics\n", where(wanted).c_str());
    return;
  }
  const std::string text = "Metrics endpoint cannot listen on " + where(wanted) + ": " + error;
  std::fprintf(stderr, "QuorinSvc: %s\n", text.c_str());
  LogEvent(LogRecord{.event = "ERROR", .comment = text});
}


}  // namespace quorin
