// Telnet parser with the input cut into reads of random size, as the read step does.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

#include "server/telnet/comport.h"
#include "server/telnet/telnet.h"
#include "tests/support/fuzz_fakes.h"

namespace {

// Carries out the events as the connection does: replies and subnegotiations as
// found, the data once at the end.
struct Host : quorin::testing::FakeConnection {
  void Carry(const quorin::TelnetEvents& events, bool fromParser) {
    for (const auto& e : events.List()) {
      const auto bytes = events.Bytes(e);
      if (e.kind == quorin::TelnetEvents::Kind::kReply) {
        if (bytes.size() != 3 || bytes[0] != 255) std::abort();
        Send(bytes);
        continue;
      }
      const uint8_t* sb = bytes.data();
      const size_t len = bytes.size();
      if (fromParser && (len < 5 || sb[0] != 255 || sb[1] != 250 || sb[2] != 44 || sb[len - 2] != 255 ||
          sb[len - 1] != 240))
        std::abort();
      Command(comPort, sb, len);
    }
  }
  quorin::ComPortState comPort;
  size_t data = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  Host host;
  host.portOpen = in.ConsumeBool();
  quorin::TelnetState state;
  quorin::TelnetEvents events;
  std::vector<uint8_t> buffer(quorin::kTelnetInputBufferSize);
  uint32_t count = 0;
  size_t fed = 0;
  // Each round: one read of at most 512 bytes, then the parser.
  for (int round = 0; round < 4096 && in.remaining_bytes() > 0; ++round) {
    if (count >= quorin::kTelnetInputFullMark) std::abort();  // the read step would stall
    const size_t want = in.ConsumeIntegralInRange<size_t>(0, quorin::kTelnetMaxRead);
    // A full read of one repeated byte lets short inputs reach the full mark.
    const std::vector<uint8_t> read =
        in.ConsumeBool() ? std::vector<uint8_t>(quorin::kTelnetMaxRead, in.ConsumeIntegral<uint8_t>())
                         : in.ConsumeBytes<uint8_t>(want);
    std::copy(read.begin(), read.end(), buffer.begin() + count);
    count += uint32_t(read.size());
    fed += read.size();
    bool more;
    int steps = 0;
    do {
      more = quorin::ParseNetworkInput(state, buffer.data(), count, events);
      host.Carry(events, true);
      if (++steps > 65536) std::abort();  // a step consumes at least one subnegotiation
    } while (more);
    host.data += events.Data().size();
    if (events.DroppedSubnegotiation() && count > 1) std::abort();  // at most a waiting IAC
    if (count > quorin::kTelnetInputBufferSize) std::abort();
  }
  if (host.data > fed) std::abort();
  // One raw command straight into the handler (no framing guaranteed).
  quorin::TelnetEvents one;
  quorin::HandleTelnetCommand(state, bytes, size, one);
  host.Carry(one, false);
  return 0;
}
