#pragma once
// Carries out what the COM-port code asked for on a test driver, as the connection does.
#include <functional>

#include "server/connection/comport_carry_out.h"
#include "server/serial/serial_drive.h"
#include "server/telnet/comport.h"

namespace quorin::testing {

// The port as the COM-port code sees it: null driver for no port.
inline PortView ViewOf(SerialDrive* drv) {
  PortView port{.open = drv != nullptr};
  if (drv) port.settings = drv->CurrentSettings();
  return port;
}

// answerPool answers a pool request with a kPoolResult code. The reply is left in
// requests.reply.
inline void CarryOut(SerialDrive* drv, ComPortRequests& r,
                     const std::function<uint8_t(const PoolAsk&)>& answerPool) {
  CarryOutComPortRequests(drv, r, answerPool);
}

}  // namespace quorin::testing
