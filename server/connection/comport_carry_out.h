#pragma once
// Carries out what the COM-port code decoded on the port's driver, in the order the
// client asked: settings, line actions, purges (receive first), then the answer that
// waited for the port's read-back or the pool request's result. Header-only, so the
// COM-port tests and fuzzers carry requests out exactly as a connection does.
#include "server/serial/serial_drive.h"
#include "server/telnet/comport.h"

namespace quorin {

// driver: null when no port is open. answerPool(const PoolAsk&) -> uint8_t answers a
// pool request with a kPoolResult code. The reply is left in requests.reply.
template <typename AnswerPool>
void CarryOutComPortRequests(SerialDrive* driver, ComPortRequests& r, AnswerPool&& answerPool) {
  if (driver) {
    // A refused setting or line action is not reported to the client: the answers
    // come from the driver's record of what was asked for.
    if (r.apply) (void)driver->ApplySettings(*r.apply);
    for (EscapeCode code : r.escapes) (void)driver->Escape(code);
    if (r.purge & kPurgeRxClear) (void)driver->Purge(kPurgeRxClear);
    if (r.purge & kPurgeTxClear) (void)driver->Purge(kPurgeTxClear);
  }
  switch (r.answer) {
    case ComPortRequests::Answer::kOutboundFlow:
    case ComPortRequests::Answer::kInboundFlow: {
      PortSettings now{};
      const bool read = driver && driver->GetCommState(now);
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

}  // namespace quorin
