#pragma once
// What a connection needs of the server: the host builds it once and the listener's
// factory hands a copy to every connection it makes.
#include <memory>
#include <mutex>

#include "server/connection/clock.h"
#include "server/connection/timings.h"

namespace quorin {

class LoginThrottle;
class SerialPorts;
class SettingsStore;
namespace board {
class Board;
}

struct ConnectionServices {
  std::shared_ptr<SettingsStore> settings;   // TLS and log settings, the pools
  std::shared_ptr<LoginThrottle> throttle;   // failed logins per address
  std::shared_ptr<board::Board> board;       // none: nothing is published
  std::shared_ptr<const SerialPorts> ports;  // the serial drivers
  std::shared_ptr<ConnectionClock> clock = std::make_shared<ConnectionClock>();
  ConnectionTimings timings;
};

// The services new connections get. Changed between connections (tests shorten the
// waits or bring their own drivers); a connection keeps the copy it was made with.
class ConnectionServicesSource {
 public:
  explicit ConnectionServicesSource(ConnectionServices services) : services_(std::move(services)) {}
  ConnectionServices Get() const {
    std::lock_guard lk(mu_);
    return services_;
  }
  template <typename Change>
  void Update(Change&& change) {
    std::lock_guard lk(mu_);
    change(services_);
  }

 private:
  mutable std::mutex mu_;
  ConnectionServices services_;
};

}  // namespace quorin
