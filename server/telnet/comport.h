#pragma once
// Server side of the RFC 2217 COM-port control option, with the server's own
// pool request (248) and server notice (247).
//
// Like the Telnet code this knows nothing of sockets or ports: subnegotiation
// bytes and the port's record in, requests for the port and reply bytes out. The
// connection carries the requests out.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/serial/port_settings.h"
#include "server/telnet/telnet.h"

namespace quorin {

namespace comport {
// Client to server; the server answers with the code plus 100.
inline constexpr uint8_t kSignature = 0, kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3,
                         kSetStopSize = 4, kSetControl = 5, kNotifyLineState = 6,
                         kNotifyModemState = 7, kFlowControlSuspend = 8, kFlowControlResume = 9,
                         kSetLineStateMask = 10, kSetModemStateMask = 11, kPurgeData = 12;
inline constexpr uint8_t kServerOffset = 100;
inline constexpr uint8_t kServerNotice = 247;
inline constexpr uint8_t kPoolRequest = 248;
// Value bytes of a pool request: COM number and a 30-byte pool name.
inline constexpr size_t kPoolRequestSize = 31;
inline constexpr size_t kPoolNameSize = 30;
}  // namespace comport

// Server notice codes.
enum ServerNotice : uint32_t {
  kNoticeNoPort = 0,
  kNoticeAnswerRefused = 1,
  kNoticeNumberNotAllowed = 2,
  kNoticeInvalidCredentials = 3,
  kNoticeIdleTimeout = 4,
  kNoticePortReset = 5,
  kNoticeLoginAccepted = 6,
  kNoticeDisallowedHour = 11,
};

// Pool request results.
inline constexpr uint8_t kPoolResultNoPort = 0, kPoolResultPortOpen = 1, kPoolResultNoSuchPool = 2;

inline constexpr const char* kServerVersionText = "4.46";
inline constexpr int kServerBuild = 419;
// The SIGNATURE answer: "Quorin Server v4.46 build 419".
std::string ServerSignature();

// Per-connection COM-port state. Everything but the modem state mask is used on
// the network thread only; the mask is also read on the serial thread.
struct ComPortState {
  int32_t breakState = 0;  // last value the client set: 1 on, 0 off
  int32_t dtrState = 0;
  int32_t rtsState = 0;
  std::atomic<uint8_t> modemStateMask{255};

  // Settings asked for while no port is open (baud, flags, byteSize, parity,
  // stopBits are used) and which of them were asked for.
  PortSettings pending{};
  int32_t pendingAny = 0;  // set with the baud, data size, parity and stop size marks only
  int32_t pendingBaud = 0;
  int32_t pendingDataSize = 0;
  int32_t pendingParity = 0;
  int32_t pendingStopSize = 0;
  int32_t pendingFlow = 0;  // 1 outbound, 2 inbound (both may be set)
  // Escape codes to perform when the port opens, -1 for none.
  std::optional<EscapeCode> pendingDtrAction;
  std::optional<EscapeCode> pendingRtsAction;
  std::optional<EscapeCode> pendingBreakAction;

  void Reset();
};

// What a pool request asks for: a port by number (0: any), a pool by name (empty:
// the port's pool, or pool 1).
struct PoolAsk {
  uint8_t number = 0;
  std::string portName;  // "COM<number>", empty without a number
  std::string name;
};

// The port as the COM-port code sees it: whether one is open, and the driver's
// record of its settings (what it last set or read).
struct PortView {
  bool open = false;
  PortSettings settings{};
};

// What one subnegotiation asks of the connection, carried out in this order: apply
// the settings, perform the escapes, purge (receive side first, then transmit),
// then answer.
struct ComPortRequests {
  enum class Answer : uint8_t {
    kNone,
    kReady,         // send `reply`
    kOutboundFlow,  // read the port's settings back, then FinishFlowAnswer
    kInboundFlow,   // the same, for the inbound flow value
    kPool,          // answer `pool` with a kPoolResult code, then FinishPoolAnswer
  };
  std::optional<PortSettings> apply;
  std::vector<EscapeCode> escapes;
  uint32_t purge = 0;  // PurgeFlag bits
  Answer answer = Answer::kNone;
  std::vector<uint8_t> reply;
  PoolAsk pool;
};

// IAC SB 44 code value IAC SE, every value byte 255 doubled.
std::vector<uint8_t> ComPortReply(uint8_t code, const uint8_t* value, size_t len);
// Server notice: 247 with the code as a 32-bit little-endian value.
std::vector<uint8_t> ServerNoticeReply(uint32_t code);

// One subnegotiation from the client, from IAC SB 44 through IAC SE as it arrived.
// Value bytes are read with doubled 255 collapsed; missing value bytes read as 0.
ComPortRequests HandleComPortCommand(ComPortState& state, const uint8_t* sb, size_t len,
                                     const PortView& port);
// The answer of a flow query, from the settings read back from the port after the
// requests were carried out (null when the read failed: answered as 0). Sets reply
// and answer kReady.
void FinishFlowAnswer(ComPortRequests& requests, const PortSettings* readBack);
// The answer of a pool request, from the connection's kPoolResult code.
void FinishPoolAnswer(ComPortRequests& requests, uint8_t result);

// Right after the port opened, with the driver's record: what the client asked for
// before, only when the "any" mark is set (the settings to apply and the escapes).
// Marks and actions are cleared afterwards.
ComPortRequests TakePendingSettings(ComPortState& state, const PortSettings& current);

// NOTIFY-MODEMSTATE value for changed events and modem status, before masking.
uint8_t ModemStateValue(uint32_t changedEvents, uint32_t status, bool noDialIn);
// What a modem status change asks of the connection, in this order: store the
// last status, finish the dial record (carrier lost), send NOTIFY-MODEMSTATE.
struct ModemReport {
  bool act = false;  // false when the client did not agree to the option: do nothing
  uint8_t lastStatus = 0;
  bool finishDial = false;
  uint8_t notify = 0;  // the masked value; 0: nothing to send
};
// noDialIn: the connection's pool blocks dial-in (the ring is then not reported).
ModemReport ReportModemStatus(const ComPortState& state, bool optionAgreed, bool noDialIn,
                              uint32_t changedEvents, uint32_t status);
// The NOTIFY-MODEMSTATE message for a ModemReport's value.
std::vector<uint8_t> ModemStateReply(uint8_t value);

// FLOWCONTROL-SUSPEND / -RESUME toward the client, guarded by the connection's
// flow lock (owned here). `suspended` is the SerialUpStream member the driver
// reads. `send` sends one message under the connection's send lock. Lock order:
// flow lock, then the send lock.
class FlowGate {
 public:
  explicit FlowGate(std::atomic<int32_t>& suspended) : suspended_(suspended) {}
  FlowGate(const FlowGate&) = delete;
  FlowGate& operator=(const FlowGate&) = delete;

  // FlowEvent::kPause: sends 108 and sets suspended when not suspended yet.
  // Returns true when it sent.
  template <typename Send>
  bool Suspend(Send&& send) {
    std::lock_guard<std::mutex> lock(mu_);
    if (suspended_.load() != 0) return false;
    send(SuspendMessage());
    suspended_.store(1);
    return true;
  }
  // FlowEvent::kResume: sends 109 and clears suspended when suspended.
  template <typename Send>
  bool Resume(Send&& send) {
    std::lock_guard<std::mutex> lock(mu_);
    if (suspended_.load() == 0) return false;
    send(ResumeMessage());
    suspended_.store(0);
    return true;
  }

 private:
  static std::span<const uint8_t> SuspendMessage();
  static std::span<const uint8_t> ResumeMessage();
  std::mutex mu_;
  std::atomic<int32_t>& suspended_;
};

}  // namespace quorin
