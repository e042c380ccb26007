#pragma once
// A driver that keeps its settings record like the real one and writes down every
// call that changes the port, for tests that check what reached the device.
#include <cstdio>
#include <string>
#include <vector>

#include "server/serial/serial_drive.h"

namespace quorin::testing {

class RecordingDrive : public SerialDrive {
 public:
  int SetUpStream(SerialUpStream*) override { return 1; }
  int Open(const std::string&, PortSettings&, uint32_t&, int32_t) override { return 1; }
  int Close() override { return 1; }
  int ApplySettings(const PortSettings& s) override {
    record = s;
    char flags[16];
    std::snprintf(flags, sizeof flags, "%x", s.flags);
    calls.push_back("apply baud=" + std::to_string(s.baud) + " size=" + std::to_string(s.byteSize) +
                    " parity=" + std::to_string(s.parity) + " stop=" + std::to_string(s.stopBits) +
                    " flags=" + flags);
    return 1;
  }
  int Write(uint32_t, const uint8_t*) override { return 1; }
  int TransmitImmediate(uint8_t) override { return 1; }
  int Escape(int code) override {
    calls.push_back("escape " + std::to_string(code));
    return 1;
  }
  int WaitEvents() override { return 0; }
  int Purge(uint32_t flags) override {
    calls.push_back("purge " + std::to_string(flags));
    return 1;
  }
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
  std::vector<std::string> calls;  // "apply ... flags=<hex>", "escape <code>", "purge <flags>"
};

}  // namespace quorin::testing
