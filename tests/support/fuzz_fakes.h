#pragma once
// Minimal connection and driver for the fuzz targets: accept everything, keep the
// driver's record like the real one, and trap on broken framing.
#include <cstdlib>
#include <string>

#include "server/telnet/comport.h"

namespace quorin::testing {

class NullDrive : public SerialDrive {
 public:
  int SetUpStream(SerialUpStream*) override { return 1; }
  int Open(const std::string&, PortSettings&, uint32_t&, int32_t) override { return 1; }
  int Close() override { return 1; }
  int ApplySettings(const PortSettings& s) override {
    record = s;
    return 1;
  }
  int Write(uint32_t, const uint8_t*) override { return 1; }
  int TransmitImmediate(uint8_t) override { return 1; }
  int Escape(int code) override { return code >= 1 && code <= 9 ? 1 : (std::abort(), 0); }
  int WaitEvents() override { return 0; }
  int Purge(uint32_t flags) override { return flags == 4 || flags == 8 ? 1 : (std::abort(), 0); }
  PortSettings CurrentSettings() override { return record; }
  bool GetCommState(PortSettings& out) override {
    out = record;
    return !failGetCommState;
  }
  uint32_t GetModemStatus() override { return 0; }
  void SetWaitTimeout(uint32_t) override {}

  PortSettings record{};
  bool failGetCommState = false;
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
