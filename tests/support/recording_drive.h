#pragma once
// A driver that writes down every call that changes the port, for tests that check
// what reached the device.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/fake_drive.h"

namespace quorin::testing {

class RecordingDrive : public FakeDrive {
 public:
  DriveResult ApplySettings(const PortSettings& s) override {
    char flags[16];
    std::snprintf(flags, sizeof flags, "%x", s.flags);
    calls.push_back("apply baud=" + std::to_string(s.baud) + " size=" + std::to_string(s.byteSize) +
                    " parity=" + std::to_string(s.parity) + " stop=" + std::to_string(s.stopBits) +
                    " flags=" + flags);
    return FakeDrive::ApplySettings(s);
  }
  DriveResult Escape(EscapeCode code) override {
    calls.push_back("escape " + std::to_string(static_cast<int>(code)));
    return {};
  }
  DriveResult Purge(uint32_t flags) override {
    calls.push_back("purge " + std::to_string(flags));
    return {};
  }

  std::vector<std::string> calls;  // "apply ... flags=<hex>", "escape <code>", "purge <flags>"
};

}  // namespace quorin::testing
