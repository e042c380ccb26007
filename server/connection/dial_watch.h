#pragma once
// The connection's modem command watch: while no call is up, the client's bytes go to
// the modem through here; the watch's verdicts (rewrites, refusals, dial records) are
// carried out with the connection's pool, log fields and port.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "server/modem/modem.h"

namespace quorin {

class ClientLink;
class ConnectionLog;
class PortLease;
struct ConnectionServices;

class DialWatch {
 public:
  DialWatch(ClientLink& link, PortLease& lease, ConnectionLog& log, const ConnectionServices& services,
            const std::atomic<bool>& closing)
      : link_(link), lease_(lease), log_(log), services_(services), closing_(closing) {}

  // Writes the client's bytes to the modem, every line that ends in them checked. Only
  // where the client is read (one read at a time).
  void Write(const uint8_t* bytes, size_t len);

 private:
  ClientLink& link_;
  PortLease& lease_;
  ConnectionLog& log_;
  const ConnectionServices& services_;
  const std::atomic<bool>& closing_;
  ModemCommandWatch watch_;
};

}  // namespace quorin
