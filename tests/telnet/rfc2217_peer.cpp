// A one-connection loopback server around the Telnet and COM-port code, for
// talking to an RFC 2217 client nobody here wrote. The "port" is a loop: data
// from the client comes straight back. Prints "PORT <n>" when listening and,
// when the client has gone, "raw" or "telnet" and the driver calls it saw, one a
// line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "server/telnet/comport.h"
#include "server/telnet/telnet.h"
#include "tests/support/comport_carry_out.h"
#include "tests/support/recording_drive.h"

namespace {

using namespace quorin;
using quorin::testing::RecordingDrive;

// The port as a client first finds it: 9600 8N1 with all modem lines on.
RecordingDrive LoopbackDrive() {
  RecordingDrive d;
  d.record = PortSettings{0, 9600, kPfBinary, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
  d.modemStatus = kMsCtsOn | kMsDsrOn | kMsRlsdOn;
  return d;
}

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  void Send(std::span<const uint8_t> message) {
    const uint8_t* bytes = message.data();
    size_t len = message.size();
    while (len > 0 && !failed_) {
      const ssize_t n = send(fd_, bytes, len, MSG_NOSIGNAL);
      if (n <= 0) {
        failed_ = true;
        break;
      }
      bytes += n;
      len -= size_t(n);
    }
  }
  // Replies and subnegotiations as found, the data (looped back) at the end.
  void CarryOut() {
    for (const auto& e : events_.List()) {
      const auto bytes = events_.Bytes(e);
      if (e.kind == TelnetEvents::Kind::kReply) {
        Send(bytes);
        continue;
      }
      ComPortRequests r = HandleComPortCommand(comPort, bytes.data(), bytes.size(), testing::ViewOf(&drive));
      // The loop is always open.
      testing::CarryOut(&drive, r, [](const PoolAsk&) { return kPoolResultPortOpen; });
      Send(r.reply);
    }
  }

  // Offer, detection with 1 ms reads, then reads and parses until the client goes
  // or stays silent for 10 s.
  void Run(int detectReads) {
    Send(TelnetOffer());
    raw = DetectTelnetClient(telnet, [&] { return ReadOnce(1) >= 0 ? 1 : 0; }, detectReads);
    if (raw) Send(WipeBytes());
    while (!failed_ && ReadOnce(10000) > 0) {
    }
  }

  // 1 when bytes were read, 0 when none came in time, -1 when the client is gone.
  int ReadOnce(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, waitMs);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    const ssize_t n = recv(fd_, input_.data() + count_, kTelnetMaxRead, 0);
    if (n <= 0) return -1;
    count_ += uint32_t(n);
    bool more;
    do {
      more = ParseNetworkInput(telnet, input_.data(), count_, events_);
      CarryOut();
    } while (more);
    const auto data = events_.Data();
    if (!data.empty()) Send(EscapeIac(data.data(), data.size()));
    if (!reported_ && telnet.comPortOption) {
      // The relay's first report: the lines as they stand.
      reported_ = true;
      const ModemReport m =
          ReportModemStatus(comPort, true, false, kEvCts | kEvDsr | kEvRlsd, drive.GetModemStatus());
      if (m.notify) Send(ModemStateReply(m.notify));
    }
    return 1;
  }

  TelnetState telnet;
  ComPortState comPort;
  RecordingDrive drive = LoopbackDrive();
  bool raw = false;

 private:
  int fd_;
  bool failed_ = false;
  bool reported_ = false;
  TelnetEvents events_;
  std::vector<uint8_t> input_ = std::vector<uint8_t>(kTelnetInputBufferSize);
  uint32_t count_ = 0;
};

}  // namespace

// argv[1]: detection reads (1 ms each); generous by default so a slow machine
// does not turn the client raw.
int main(int argc, char** argv) {
  const int detectReads = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return perror("socket"), 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
    return perror("listen"), 1;
  std::printf("PORT %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return std::fprintf(stderr, "no client\n"), 1;
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (fd < 0) return perror("accept"), 1;
  Peer peer(fd);
  peer.Run(detectReads);
  close(fd);
  std::printf("%s\n", peer.raw ? "raw" : "telnet");
  for (const auto& call : peer.drive.calls) std::printf("%s\n", call.c_str());
  return 0;
}
