// Telnet parser with the input cut into reads of random size, as the read step does.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

#include "server/telnet/comport.h"
#include "server/telnet/telnet.h"
#include "tests/support/fuzz_fakes.h"

namespace {

class Host : public quorin::TelnetHost, public quorin::testing::FakeConnection {
 public:
  void SendToClient(const uint8_t* bytes, size_t len) override {
    quorin::testing::FakeConnection::SendToClient(bytes, len);
  }
  int OnClientData(const uint8_t*, size_t len) override {
    if (len == 0) std::abort();
    data += len;
    return 1;
  }
  void OnComPortSubnegotiation(const uint8_t* sb, size_t len) override {
    if (fromParser && (len < 5 || sb[0] != 255 || sb[1] != 250 || sb[2] != 44 || sb[len - 2] != 255 ||
        sb[len - 1] != 240))
      std::abort();
    quorin::HandleComPortCommand(comPort, sb, len, *this);
  }
  quorin::ComPortState comPort;
  size_t data = 0;
  bool fromParser = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  Host host;
  host.portOpen = in.ConsumeBool();
  quorin::TelnetState state;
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
    quorin::TelnetParseReport report;
    if (quorin::ParseNetworkInput(state, buffer.data(), count, host, &report) != 1) std::abort();
    if (report.droppedSubnegotiation && count > 1) std::abort();  // at most a waiting IAC
    if (count > quorin::kTelnetInputBufferSize) std::abort();
  }
  if (host.data > fed) std::abort();
  // One raw command straight into the handler (no framing guaranteed).
  host.fromParser = false;
  quorin::HandleTelnetCommand(state, bytes, size, host);
  return 0;
}
