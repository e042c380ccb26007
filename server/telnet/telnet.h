#pragma once
// Telnet framing and option negotiation of one client connection.
//
// Nothing here touches a socket: the connection feeds the bytes it read into
// ParseNetworkInput and gets back what they hold (replies, subnegotiations, data);
// it decides what to do with them. The connection owns one TelnetState.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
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

// What one parse found, in the order found: replies to send (the refusals of
// options) and COM-port subnegotiations, then the data bytes left after removing
// the framing. The connection keeps one and hands it to every parse, so a warm
// connection parses without allocating.
class TelnetEvents {
 public:
  enum class Kind : uint8_t {
    kReply,    // bytes to send to the client as one message
    kComPort,  // IAC SB 44 ... IAC SE as it arrived (doubled 255 not collapsed)
  };
  struct Event {
    Kind kind;
    uint32_t at;   // into the event bytes
    uint32_t len;
  };

  const std::vector<Event>& List() const { return list_; }
  std::span<const uint8_t> Bytes(const Event& e) const { return {store_.data() + e.at, e.len}; }
  // The data bytes of the whole parse; hand them on once, after the last step.
  std::span<const uint8_t> Data() const { return {data_.data(), data_.size()}; }
  // The parse stopped after a COM-port subnegotiation with bytes still to parse:
  // carry out the events, then call ParseNetworkInput again (no read in between).
  bool More() const { return resumeAt_ != kDone; }
  // A subnegotiation without IAC SE had filled the input buffer up to the full
  // mark and was dropped (see ParseNetworkInput). The caller logs the WARNING
  // "Incoming TCP buffer is almost full" for it.
  bool DroppedSubnegotiation() const { return dropped_; }

 private:
  friend bool ParseNetworkInput(TelnetState&, uint8_t*, uint32_t&, TelnetEvents&);
  friend void HandleTelnetCommand(TelnetState&, const uint8_t*, size_t, TelnetEvents&);
  static constexpr size_t kDone = SIZE_MAX;
  void Add(Kind kind, const uint8_t* bytes, size_t len);
  void AddReply(uint8_t command, uint8_t option);

  std::vector<Event> list_;
  std::vector<uint8_t> store_;
  std::vector<uint8_t> data_;
  size_t resumeAt_ = kDone;
  bool dropped_ = false;
};

// The 18-byte offer: DO and WILL for COM-PORT-OPTION, BINARY, SUPPRESS-GO-AHEAD.
std::span<const uint8_t> TelnetOffer();
// IAC, command, option.
std::array<uint8_t, 3> TelnetCommand(uint8_t command, uint8_t option);
// IAC DO AUTHENTICATION, remembered in the state so that the client's WILL is taken
// as the answer to it. The caller sends the bytes.
std::array<uint8_t, 3> AuthenticationRequest(TelnetState& state);
// 16 backspaces, 16 spaces, 16 backspaces: wipes the offer from a raw terminal.
std::span<const uint8_t> WipeBytes();

// Ends detection for a client that did not answer the offer: clears the COM-port
// option flag and sets negotiation finished. Returns true when it did so (the
// caller then sends the wipe bytes and logs TELNET "non-Telnet client"), false
// when the negotiation had already finished.
bool FinishTelnetDetection(TelnetState& state);

// The detection wait: up to `reads` calls of readStep (one read step with a 1 ms
// wait, which parses what it read) until the negotiation has finished, then
// FinishTelnetDetection. readStep answers 0 to end the wait early (the client is
// gone, or the caller's time for the answers is up); otherwise each call counts as
// one of the reads. Returns true when the client was taken as raw.
bool DetectTelnetClient(TelnetState& state, const std::function<int()>& readStep,
                        int reads = kTelnetDetectReads);

// Parses the input buffer (`count` bytes at `buffer`, count <= kTelnetInputBufferSize)
// into `events`: the data bytes, and the commands in the order found, the Telnet
// state changed as each is found. A COM-port subnegotiation ends a step (it may
// open a port, which the commands after it must find done): the call then
// answers true and leaves buffer and count alone; carry out the events and call
// again. The last step answers false: an incomplete command is kept at the front
// of the buffer (count is reduced by what was consumed) and Data() holds the data
// bytes of all the steps.
//
// Subnegotiations end at the first IAC SE that is not the second half of a
// doubled IAC. A subnegotiation still open when the unparsed rest has reached
// kTelnetInputFullMark bytes would stall the connection (the read step waits for
// room that never comes), so it is dropped: the buffer is emptied (but for a final
// IAC that still waits for its partner), the bytes that still arrive for it are
// skipped up to and including its IAC SE, and DroppedSubnegotiation() is set.
bool ParseNetworkInput(TelnetState& state, uint8_t* buffer, uint32_t& count, TelnetEvents& events);

// Acts on one command: bytes[0] is IAC, bytes[1] the command; for WILL/WONT/DO/DONT
// bytes[2] is the option, for SB the bytes run through IAC SE. Its reply or
// subnegotiation is added to the events.
void HandleTelnetCommand(TelnetState& state, const uint8_t* bytes, size_t len, TelnetEvents& events);

// Data toward the client: every 255 doubled, built in one allocation.
std::vector<uint8_t> EscapeIac(const uint8_t* bytes, size_t len);
// The same, appended to out (the caller reserves room).
void AppendEscapedIac(std::vector<uint8_t>& out, const uint8_t* bytes, size_t len);

}  // namespace quorin
