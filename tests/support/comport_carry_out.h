#pragma once
// Carries out what the COM-port code asked for on a test driver, in the order the
// connection does: apply, escapes, purges (receive first), then the answer.
#include <functional>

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
  if (drv) {
    if (r.apply) (void)drv->ApplySettings(*r.apply);
    for (EscapeCode code : r.escapes) (void)drv->Escape(code);
    if (r.purge & kPurgeRxClear) (void)drv->Purge(kPurgeRxClear);
    if (r.purge & kPurgeTxClear) (void)drv->Purge(kPurgeTxClear);
  }
  switch (r.answer) {
    case ComPortRequests::Answer::kOutboundFlow:
    case ComPortRequests::Answer::kInboundFlow: {
      PortSettings now{};
      const bool read = drv && drv->GetCommState(now);
      FinishFlowAnswer(r, read ? &now : nullptr);
      break;
    }
    case ComPortRequests::Answer::kPool:
      FinishPoolAnswer(r, answerPool(r.pool));
      break;
    default:
      break;
  }
}

}  // namespace quorin::testing
