#pragma once
// The host's side of the metrics: what is live comes from the connection list, the
// pool table and the login throttle; the endpoint follows the [TCPIP] keys.
#include "server/host/services.h"

namespace quorin {

// Sets the start time and the live source (the listener's connections, the pool table
// and the login throttle), and starts the endpoint when configured.
void StartMetrics(const ServerServices& services);
// Reads the keys again; the endpoint is restarted only when they changed.
void ApplyMetricsSettings(metrics::Endpoint& endpoint);

}  // namespace quorin
