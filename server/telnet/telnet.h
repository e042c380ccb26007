#pragma once
// Telnet framing and option negotiation of one client connection.
//
// Nothing here touches a socket: the connection feeds the bytes it read into
// ParseNetworkInput and receives replies, data and subnegotiations through its
// TelnetHost. The connection owns one TelnetState and implements the host.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorin {

namespace telnet {
inline constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251,
                         kSb = 250, kNop = 241, kSe = 240;
inline constexpr uint8_t kOptBinary = 0, kOptEcho = 1, kOptSuppressGoAhead = 3,
                         kOptAuthentication = 37, kOptComPort = 44;
}  // namespace telnet

// Input buffer of a connection: bytes read from the client and not yet parsed.
inline constexpr uint32_t kTelnetInputBufferSize = 65536;
// The read step pauses while the input buffer holds this many bytes or more.
inline constexpr uint32_t kTelnetInputFullMark = 65024;
// At most this many bytes are read from the client at a time.
inline constexpr uint32_t kTelnetMaxRead = 512;
// Parsed data kept during the login phase.
inline constexpr uint32_t kLoginLineBufferSize = 32768;
// Reads (1 ms each) spent waiting for the answer to the offer.
inline constexpr int kTelnetDetectReads = 100;

// Per-connection Telnet state. Written on the connection's network thread; the
// flags are atomic because other threads read them (the COM-port option flag is
// read on the serial thread for modem state reports).
struct TelnetState {
  std::atomic<uint8_t> telnetClient{0};           // any WILL/WONT/DO/DONT seen; never cleared
  std::atomic<uint32_t> negotiationFinished{0};   // detection is over
  std::atomic<uint8_t> comPortOption{0};          // client agreed to COM-PORT-OPTION
  std::atomic<uint8_t> binary{0};                 // recorded only
  std::atomic<uint8_t> suppressGoAhead{0};        // recorded only
  std::atomic<int32_t> echoState{2};              // 0 once ECHO was refused
  // The server asked the client to authenticate (DO AUTHENTICATION); the client's
  // WILL is then its answer and is not refused.
  std::atomic<uint8_t> authRequested{0};
  // Parser only: an oversized subnegotiation was dropped and its tail is being
  // skipped up to its IAC SE.
  bool skippingSubnegotiation = false;

  void Reset();
};

// Everything the connection sends to its client leaves through SendToClient.
class ClientSender {
 public:
  virtual ~ClientSender() = default;
  // Sends one whole message under the connection's send lock; a failed send is
  // abandoned silently (the read and write paths find the broken transport).
  virtual void SendToClient(const uint8_t* bytes, size_t len) = 0;
};

class TelnetHost : public virtual ClientSender {
 public:
  // Data bytes left after removing the framing. The host passes them to the port
  // write path or to the login line buffer; its result is what ParseNetworkInput
  // returns (1, or the port write path's result).
  virtual int OnClientData(const uint8_t* bytes, size_t len) = 0;
  // A complete IAC SB 44 ... IAC SE, from the IAC through the SE, as it arrived
  // (doubled 255 bytes not collapsed). Usually forwards to HandleComPortCommand.
  virtual void OnComPortSubnegotiation(const uint8_t* sb, size_t len) = 0;
};

// What one ParseNetworkInput call noticed besides the data.
struct TelnetParseReport {
  // A subnegotiation without IAC SE had filled the input buffer up to the full
  // mark and was dropped (see ParseNetworkInput). The caller logs the WARNING
  // "Incoming TCP buffer is almost full" for it.
  bool droppedSubnegotiation = false;
};

// The 18-byte offer: DO and WILL for COM-PORT-OPTION, BINARY, SUPPRESS-GO-AHEAD.
void SendTelnetOffer(ClientSender& out);
// IAC, command, option.
void SendTelnetCommand(ClientSender& out, uint8_t command, uint8_t option);
// IAC DO AUTHENTICATION, remembered in the state so that the client's WILL is taken
// as the answer to it.
void SendAuthenticationRequest(TelnetState& state, ClientSender& out);
// 16 backspaces, 16 spaces, 16 backspaces: wipes the offer from a raw terminal.
void SendWipeBytes(ClientSender& out);

// Ends detection for a client that did not answer the offer: clears the COM-port
// option flag, sets negotiation finished and sends the wipe bytes. Returns true
// when it did so (the caller then logs TELNET "non-Telnet client"), false when the
// negotiation had already finished.
bool FinishTelnetDetection(TelnetState& state, ClientSender& out);

// The detection wait: up to `reads` calls of readStep (one read step with a 1 ms
// wait, which parses what it read) until the negotiation has finished, then
// FinishTelnetDetection. readStep answers 0 to end the wait early (the client is
// gone, or the caller's time for the answers is up); otherwise each call counts as
// one of the reads. Returns true when the client was taken as raw.
bool DetectTelnetClient(TelnetState& state, ClientSender& out, const std::function<int()>& readStep,
                        int reads = kTelnetDetectReads);

// Parses the input buffer (`count` bytes at `buffer`, count <= kTelnetInputBufferSize):
// handles every complete command, keeps an incomplete one at the front of the
// buffer (count is reduced by what was consumed), and hands the data bytes to
// host.OnClientData in one call (from a 64 KiB output area on the caller's
// stack). Returns 1, or OnClientData's result when there was data.
//
// Subnegotiations end at the first IAC SE that is not the second half of a
// doubled IAC. A subnegotiation still open when the unparsed rest has reached
// kTelnetInputFullMark bytes would stall the connection (the read step waits for
// room that never comes), so it is dropped: the buffer is emptied (but for a final
// IAC that still waits for its partner), the bytes that still arrive for it are
// skipped up to and including its IAC SE, and report->droppedSubnegotiation is set.
int ParseNetworkInput(TelnetState& state, uint8_t* buffer, uint32_t& count, TelnetHost& host,
                      TelnetParseReport* report = nullptr);

// Acts on one command found by the parser: bytes[0] is IAC, bytes[1] the command;
// for WILL/WONT/DO/DONT bytes[2] is the option, for SB the bytes run through IAC SE.
void HandleTelnetCommand(TelnetState& state, const uint8_t* bytes, size_t len, TelnetHost& host);

// Data toward the client: every 255 doubled, built in one allocation.
std::vector<uint8_t> EscapeIac(const uint8_t* bytes, size_t len);
// The same, appended to out (the caller reserves room).
void AppendEscapedIac(std::vector<uint8_t>& out, const uint8_t* bytes, size_t len);

}  // namespace quorin
