// Carrying out what the Telnet and COM-port code decoded from the client.
#include "server/connection/psproto1.h"

namespace quorin {

int PSProto1::ParseInput() {
  // A COM-port subnegotiation may open a port: it is carried out before the
  // commands after it are parsed. The data goes on once, at the end.
  bool more;
  do {
    more = ParseNetworkInput(telnet_, input_.get(), inputCount_, telnetEvents_);
    for (const TelnetEvents::Event& e : telnetEvents_.List()) {
      const std::span<const uint8_t> bytes = telnetEvents_.Bytes(e);
      if (e.kind == TelnetEvents::Kind::kReply) {
        SendBytes(bytes);
        continue;
      }
      PortView port{.open = driver_ != nullptr};
      if (driver_) port.settings = driver_->CurrentSettings();
      ComPortRequests requests = HandleComPortCommand(comPort_, bytes.data(), bytes.size(), port);
      CarryOut(requests);
    }
  } while (more);
  const std::span<const uint8_t> data = telnetEvents_.Data();
  return data.empty() ? 1 : OnClientData(data.data(), data.size());
}

void PSProto1::CarryOut(ComPortRequests& r) {
  if (SerialDrive* drv = driver_.get()) {
    // A refused setting or line action is not reported to the client: the answers
    // come from the driver's record of what was asked for.
    if (r.apply) (void)drv->ApplySettings(*r.apply);
    for (EscapeCode code : r.escapes) (void)drv->Escape(code);
    if (r.purge & kPurgeRxClear) (void)drv->Purge(kPurgeRxClear);
    if (r.purge & kPurgeTxClear) (void)drv->Purge(kPurgeTxClear);
  }
  switch (r.answer) {
    case ComPortRequests::Answer::kOutboundFlow:
    case ComPortRequests::Answer::kInboundFlow: {
      PortSettings now{};
      const bool read = driver_ && driver_->GetCommState(now);
      FinishFlowAnswer(r, read ? &now : nullptr);
      break;
    }
    case ComPortRequests::Answer::kPool:
      FinishPoolAnswer(r, AnswerPoolRequest(r.pool));
      break;
    default:
      break;
  }
  if (!r.reply.empty()) SendBytes(r.reply);
}

}  // namespace quorin
