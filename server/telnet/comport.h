#pragma once
// Server side of the RFC 2217 COM-port control option, with the server's own
// pool request (248) and server notice (247).
//
// Like the Telnet code this knows nothing of sockets: subnegotiation bytes in,
// driver calls and reply bytes out through a ComPortHost.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/serial/serial_drive.h"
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

// What the COM-port handler needs from its connection.
class ComPortHost : public virtual ClientSender {
 public:
  // The open port's driver, or null while the connection has no port.
  virtual SerialDrive* Driver() = 0;
  // The client agreed to COM-PORT-OPTION (TelnetState::comPortOption).
  virtual bool ComPortOptionAgreed() = 0;

  // The client's pool request: the connection takes its pool and port and
  // answers with a kPoolResult code.
  virtual uint8_t AnswerPoolRequest(const PoolAsk& ask) = 0;

  // Modem state reports.
  virtual bool NoDialIn() = 0;  // the connection's pool blocks dial-in
  virtual void SetLastModemStatus(uint8_t status) = 0;
  // Carrier lost: FinishDialRecord with bytes to port and bytes to client.
  virtual void FinishDial() = 0;
};

// IAC SB 44 code value IAC SE, every value byte 255 doubled.
void SendComPortReply(ClientSender& out, uint8_t code, const uint8_t* value, size_t len);
// Server notice: 247 with the code as a 32-bit little-endian value.
void SendServerNotice(ClientSender& out, uint32_t code);

// One subnegotiation from the client, from IAC SB 44 through IAC SE as it arrived.
// Value bytes are read with doubled 255 collapsed; missing value bytes read as 0.
void HandleComPortCommand(ComPortState& state, const uint8_t* sb, size_t len, ComPortHost& host);

// Right after the port opened: applies what the client asked for before, only
// when the "any" mark is set. Marks and actions are cleared afterwards.
void ApplyPendingSettings(ComPortState& state, SerialDrive& driver);

// NOTIFY-MODEMSTATE value for changed events and modem status, before masking.
uint8_t ModemStateValue(uint32_t changedEvents, uint32_t status, bool noDialIn);
// The whole OnModemStatus step: nothing when the option was not agreed; else
// stores the last status, finishes the dial on carrier loss, masks the value and
// sends 107 when it is not 0.
void ReportModemStatus(ComPortState& state, ComPortHost& host, uint32_t changedEvents,
                       uint32_t status);

// FLOWCONTROL-SUSPEND / -RESUME toward the client, guarded by the connection's
// flow lock (owned here). `suspended` is the SerialUpStream member the driver
// reads. Lock order: flow lock, then the host's send lock.
class FlowGate {
 public:
  explicit FlowGate(std::atomic<int32_t>& suspended) : suspended_(suspended) {}
  FlowGate(const FlowGate&) = delete;
  FlowGate& operator=(const FlowGate&) = delete;

  // FlowEvent::kPause: sends 108 and sets suspended when not suspended yet.
  // Returns true when it sent.
  bool Suspend(ClientSender& out);
  // FlowEvent::kResume: sends 109 and clears suspended when suspended.
  bool Resume(ClientSender& out);

 private:
  std::mutex mu_;
  std::atomic<int32_t>& suspended_;
};

}  // namespace quorin
