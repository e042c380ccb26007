#pragma once
// The host's side of the metrics: what is live comes from the connection list, the
// pool table and the login throttle; the endpoint follows the [TCPIP] keys.
namespace quorin {

// Sets the start time and the live source, and starts the endpoint when configured.
void StartMetrics();
// Reads the keys again; the endpoint is restarted only when they changed.
void ApplyMetricsSettings();
void StopMetrics();

}  // namespace quorin
