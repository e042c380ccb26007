// COM-port commands with and without a port, framed and unframed.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "server/telnet/comport.h"
#include "tests/support/fuzz_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  quorin::testing::FakeConnection conn;
  quorin::ComPortState state;
  conn.agreed = in.ConsumeBool();
  conn.noDialIn = in.ConsumeBool();
  conn.drive.failGetCommState = in.ConsumeBool();
  const bool openLater = in.ConsumeBool();
  conn.portOpen = in.ConsumeBool();
  for (int round = 0; round < 64 && in.remaining_bytes() > 0; ++round) {
    const size_t len = in.ConsumeIntegralInRange<size_t>(0, 64);
    std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(len);
    if (in.ConsumeBool()) {
      // Telnet framing: IAC SB and option 44 in front, IAC SE behind. A 255 inside the body is
      // doubled so it can't pass for the end: body 1, 255 becomes 255 250 44 1 255 255 255 240.
      std::vector<uint8_t> sb = {255, 250, 44};
      for (uint8_t b : body) {
        sb.push_back(b);
        if (b == 255) sb.push_back(255);
      }
      sb.push_back(255);
      sb.push_back(240);
      conn.Command(state, sb.data(), sb.size());
    } else {
      // Unframed, the handler gets anything from 0 to 64 bytes, with no header or end promised.
      conn.Command(state, body.data(), body.size());
    }
    if (openLater && !conn.portOpen && in.ConsumeBool()) {
      conn.OpenPort(state);
    }
    // Drawn in its own statement because C++ leaves the order of argument evaluation open; two
    // draws inside the call could read one input differently between compilers.
    const uint32_t events = in.ConsumeIntegral<uint32_t>();
    conn.Modem(state, events, in.ConsumeIntegral<uint32_t>());
  }
  return 0;
}
