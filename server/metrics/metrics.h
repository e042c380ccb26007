#pragma once
// Counters for Prometheus and the /metrics endpoint that serves them in the OpenMetrics
// text format. Other parts of the server count through the functions here; what is
// live (connections, ports, blocked addresses) comes from a source the host installs
// and is read at scrape time only.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/settings_schema.h"  // MetricsSettings

namespace quorin::metrics {

// Relayed bytes of one pool. The relay adds once per read, with relaxed order; the two
// directions are added by different threads, so they live on separate cache lines.
struct PoolBytes {
  alignas(64) std::atomic<uint64_t> toPort{0};
  alignas(64) std::atomic<uint64_t> toClient{0};
};
// The byte counters of a configured pool, made on first use and kept for the process.
// A connection takes them once, when its port opens.
std::shared_ptr<PoolBytes> BytesOf(std::string_view pool);

// Why a client was turned away before its relay began. The pool is the configured pool
// the client stood on; a pool name that is not configured counts under "".
enum class Refusal {
  kNoPort, kUnknownPool, kHour, kLoginFailed, kLoginTimeout, kThrottled, kTlsRequired, kTlsSetup
};
void CountRefusal(Refusal why, std::string_view pool);

// How a connection ended, counted once per connection.
enum class EndReason { kClient, kRefused, kIdle, kReset, kHour, kCredentials, kPortLost, kServerStop, kError };
void CountEnd(EndReason why);

// One wrong login or password.
void CountFailedLogin(std::string_view pool);
// An address that reached the failed-login limit and is refused from now on.
void CountAddressBlocked();
// A port that could not be opened or written (not a busy one), and a device that went away.
void CountPortError(std::string_view pool);
void CountDeviceLost(std::string_view pool);
// A message for the status board: put on it, or dropped (no board, too large).
void CountBoardMessage(bool posted);

// What is live at scrape time.
struct PoolLive {
  std::string name;
  int connections = 0;  // connections that hold a port of the pool
  int portsBusy = 0;    // listed ports held by a connection of this server
  int portsFree = 0;    // the other listed ports
};
struct Live {
  int withoutPort = 0;  // accepted, not (yet) holding a port: TLS, Telnet offer, refusal
  std::vector<PoolLive> pools;
  int blockedAddresses = 0;
};
using LiveSource = std::function<Live()>;
// Installed by the host; without one the live part is empty.
void SetLiveSource(LiveSource source);
// The server's start, shown as a gauge.
void SetStartTime(std::time_t when);

// The whole exposition, ending in "# EOF".
std::string Render();
// The same for a given live view (tests).
std::string Render(const Live& live);
// The counters above live in a registry: the host installs a fresh one at start
// (tests install theirs); until then one made on first use.
struct Registry;
std::shared_ptr<Registry> NewRegistry();
void InstallRegistry(std::shared_ptr<Registry> registry);

// The endpoint: GET /metrics on settings.address:settings.port, on a thread of its own.
class Endpoint {
 public:
  Endpoint();
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  // Replaces a running endpoint; port 0 stops it. False, with the reason in error, when
  // it cannot listen.
  bool Start(const MetricsSettings& settings, std::string& error);
  void Stop();
  // What the endpoint serves now (port 0 when off).
  MetricsSettings Running() const;

 private:
  struct Daemon;
  mutable std::mutex mu_;  // start and stop come from the main thread; guarded all the same
  std::unique_ptr<Daemon> daemon_;
};

// Bounds of one request (tests read them).
inline constexpr unsigned kIdleTimeoutSeconds = 5;   // silence within a request
inline constexpr unsigned kRequestLifetimeSeconds = 10;  // a whole request, however slow
inline constexpr unsigned kMaxConnections = 16;
inline constexpr size_t kRequestMemory = 16 * 1024;  // request line and headers

}  // namespace quorin::metrics
