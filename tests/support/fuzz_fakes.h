#pragma once
// Minimal connection and driver for the fuzz targets: accept everything, keep the
// driver's record like the real one, and trap on broken framing.
#include <cstdlib>
#include <string>

#include "server/telnet/comport.h"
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

class FakeConnection : public ComPortHost {
 public:
  void SendToClient(const uint8_t* bytes, size_t len) override {
    CheckMessage(bytes, len);
    sent += len;
  }
  SerialDrive* Driver() override { return portOpen ? &drive : nullptr; }
  bool ComPortOptionAgreed() override { return agreed; }
  uint8_t AnswerPoolRequest(const PoolAsk& ask) override {
    if (ask.name.size() > comport::kPoolNameSize) std::abort();
    if (!portOpen) portOpen = ask.number == 0 || ask.portName == "COM3";
    return portOpen ? kPoolResultPortOpen : kPoolResultNoPort;
  }
  bool NoDialIn() override { return noDialIn; }
  void SetLastModemStatus(uint8_t) override {}
  void FinishDial() override {}

  NullDrive drive;
  bool portOpen = false;
  bool agreed = true;
  bool noDialIn = false;
  size_t sent = 0;
};

}  // namespace quorin::testing
