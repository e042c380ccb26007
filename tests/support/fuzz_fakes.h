#pragma once
// Minimal connection and driver for the fuzz targets: accept everything, keep the
// driver's record like the real one, and trap on broken framing.
#include <cstdlib>
#include <string>

#include <span>

#include "server/telnet/comport.h"
#include "tests/support/comport_carry_out.h"
#include "tests/support/fake_drive.h"

namespace quorin::testing {

class NullDrive : public FakeDrive {
 public:
  DriveResult Escape(EscapeCode code) override {
    const int n = static_cast<int>(code);
    if (n < 1 || n > 9) std::abort();
    return {};
  }
  DriveResult Purge(uint32_t flags) override {
    if (flags != kPurgeTxClear && flags != kPurgeRxClear) std::abort();
    return {};
  }
};

// Every message to the client must be whole: a subnegotiation ends with IAC SE
// and holds no undoubled IAC.
inline void CheckMessage(const uint8_t* bytes, size_t len) {
  if (len >= 2 && bytes[0] == 255 && bytes[1] == 250) {
    if (len < 6 || bytes[len - 2] != 255 || bytes[len - 1] != 240) std::abort();
    for (size_t k = 2; k < len - 2; ++k) {
      if (bytes[k] == 255) {
        if (bytes[k + 1] != 255) std::abort();
        ++k;
      }
    }
  }
}

// The connection's side: carries the requests out on the driver while a port is
// open and checks every message it would send.
class FakeConnection {
 public:
  void Command(ComPortState& state, const uint8_t* sb, size_t len) {
    SerialDrive* drv = portOpen ? &drive : nullptr;
    ComPortRequests r = HandleComPortCommand(state, sb, len, ViewOf(drv));
    // Nothing may be asked of a port that is not open.
    if (!drv && (r.apply || !r.escapes.empty() || r.purge != 0)) std::abort();
    CarryOut(drv, r, [&](const PoolAsk& ask) { return AnswerPoolRequest(ask); });
    Send(r.reply);
  }
  void OpenPort(ComPortState& state) {
    portOpen = true;
    ComPortRequests r = TakePendingSettings(state, drive.CurrentSettings());
    CarryOut(&drive, r, [](const PoolAsk&) -> uint8_t { std::abort(); });
    if (!r.reply.empty()) std::abort();
  }
  void Modem(const ComPortState& state, uint32_t events, uint32_t status) {
    const ModemReport m = ReportModemStatus(state, agreed, agreed && noDialIn, events, status);
    if (!m.act && (m.finishDial || m.notify)) std::abort();
    if (m.notify) Send(ModemStateReply(m.notify));
  }
  void Send(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    CheckMessage(bytes.data(), bytes.size());
    sent += bytes.size();
  }
  uint8_t AnswerPoolRequest(const PoolAsk& ask) {
    if (ask.name.size() > comport::kPoolNameSize) std::abort();
    if (!portOpen) portOpen = ask.number == 0 || ask.portName == "COM3";
    return portOpen ? kPoolResultPortOpen : kPoolResultNoPort;
  }

  NullDrive drive;
  bool portOpen = false;
  bool agreed = true;
  bool noDialIn = false;
  size_t sent = 0;
};

}  // namespace quorin::testing
