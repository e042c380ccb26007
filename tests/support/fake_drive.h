#pragma once
// The base of the test drivers: every call works, the settings record is kept as the
// real driver keeps it, and the port has the modem lines the test sets. Tests
// override only what they watch or steer.
#include <cstdint>
#include <string>

#include "server/serial/serial_drive.h"

namespace quorin::testing {

class FakeDrive : public SerialDrive {
 public:
  int SetUpStream(SerialUpStream*) override { return 1; }
  int Open(const std::string&, PortSettings&, uint32_t&, int32_t) override { return 1; }
  int Close() override { return 1; }
  DriveResult ApplySettings(const PortSettings& s) override {
    record = s;
    return {};
  }
  DriveResult Write(uint32_t, const uint8_t*) override { return {}; }
  DriveResult TransmitImmediate(uint8_t) override { return {}; }
  DriveResult Escape(EscapeCode) override { return {}; }
  int WaitEvents() override { return 0; }
  DriveResult Purge(uint32_t) override { return {}; }
  PortSettings CurrentSettings() override { return record; }
  bool GetCommState(PortSettings& out) override {
    if (failGetCommState) return false;
    out = record;
    return true;
  }
  uint32_t GetModemStatus() override { return modemStatus; }
  void SetWaitTimeout(uint32_t) override {}

  PortSettings record{};
  bool failGetCommState = false;
  uint32_t modemStatus = 0;
};

}  // namespace quorin::testing
