/*
 * Converts line settings between the driver's record and the flag word of PortSettings, and
 * derives from the record the times used to gather input. A round trip is not exact: toggled RTS
 * comes back as enabled and equal XON/XOFF characters come back as 0. The times build on each
 * other: the character time sets the rule's pause, the pause caps the frame gap, and the gap is
 * part of the frame hold. The functions share no state and depend only on their arguments.
 */
#include "server/serial/dcb.h"

#include <algorithm>

namespace quorin {

PortSettings PortSettingsFromDcb(const Dcb& d) {
  PortSettings s{};
  s.length = sizeof(PortSettings);
  s.baud = d.baudRate;
  // Binary is reported whatever fBinary holds.
  uint32_t f = kPfBinary;
  if (d.fParity) f |= kPfParity;
  if (d.fOutxCtsFlow) f |= kPfOutxCts;
  if (d.fOutxDsrFlow) f |= kPfOutxDsr;
  // An unlisted value sets no DTR flag, which DcbFromPortSettings reads back as enabled.
  switch (d.fDtrControl) {
    case Dcb::kDtrDisable: f |= kPfDtrDisable; break;
    case Dcb::kDtrHandshake: f |= kPfDtrHandshake; break;
    case Dcb::kDtrEnable: f |= kPfDtrEnable; break;
    default: break;
  }
  if (d.fDsrSensitivity) f |= kPfDsrSensitivity;
  if (d.fTXContinueOnXoff) f |= kPfTxContinueOnXoff;
  if (d.fOutX) f |= kPfOutX;
  if (d.fInX) f |= kPfInX;
  if (d.fErrorChar) f |= kPfErrorChar;
  if (d.fNull) f |= kPfNull;
  switch (d.fRtsControl) {
    case Dcb::kRtsDisable: f |= kPfRtsDisable; break;
    case Dcb::kRtsToggle: f |= kPfRtsToggle; break;
    case Dcb::kRtsHandshake: f |= kPfRtsHandshake; break;
    case Dcb::kRtsEnable: f |= kPfRtsEnable; break;
    default: break;
  }
  if (d.fAbortOnError) f |= kPfAbortOnError;
  s.flags = f;
  s.xonLimit = d.xonLim;
  s.xoffLimit = d.xoffLim;
  s.byteSize = d.byteSize;
  s.parity = d.parity;
  s.stopBits = d.stopBits;
  s.xonChar = d.xonChar;
  s.xoffChar = d.xoffChar;
  s.errorChar = d.errorChar;
  s.eofChar = d.eofChar;
  s.evtChar = d.evtChar;
  return s;
}

Dcb DcbFromPortSettings(const PortSettings& s) {
  Dcb d{};
  const uint32_t f = s.flags;
  d.baudRate = s.baud;
  d.fBinary = true;
  d.fParity = f & kPfParity;
  d.fOutxCtsFlow = f & kPfOutxCts;
  d.fOutxDsrFlow = f & kPfOutxDsr;
  d.fDtrControl = (f & kPfDtrDisable)     ? Dcb::kDtrDisable
                  : (f & kPfDtrHandshake) ? Dcb::kDtrHandshake
                                          : Dcb::kDtrEnable;
  d.fDsrSensitivity = f & kPfDsrSensitivity;
  d.fTXContinueOnXoff = f & kPfTxContinueOnXoff;
  d.fOutX = f & kPfOutX;
  d.fInX = f & kPfInX;
  d.fErrorChar = f & kPfErrorChar;
  d.fNull = f & kPfNull;
  // RTS disable wins over handshake; toggle alone stays plain "enabled".
  d.fRtsControl = Dcb::kRtsEnable;
  if (f & kPfRtsHandshake) d.fRtsControl = Dcb::kRtsHandshake;
  if (f & kPfRtsDisable) d.fRtsControl = Dcb::kRtsDisable;
  d.fAbortOnError = f & kPfAbortOnError;
  // Keeps the low 16 bits and does not clamp: 65537 becomes 1.
  d.xonLim = static_cast<uint16_t>(s.xonLimit & 0xFFFF);
  d.xoffLim = static_cast<uint16_t>(s.xoffLimit & 0xFFFF);
  d.byteSize = s.byteSize;
  d.parity = s.parity;
  d.stopBits = s.stopBits;
  d.errorChar = s.errorChar;
  d.eofChar = s.eofChar;
  d.evtChar = s.evtChar;
  // An equal pair is dropped and both stay 0, which applyDcb in turn takes as leave the tty's
  // characters alone.
  if (s.xonChar != s.xoffChar) {
    d.xonChar = s.xonChar;
    d.xoffChar = s.xoffChar;
  }
  return d;
}

Dcb OpeningDcb(const Dcb& previous) {
  Dcb d{};
  d.fParity = previous.fParity;
  d.fErrorChar = previous.fErrorChar;
  d.fBinary = true;
  d.fOutxCtsFlow = true;
  d.fDtrControl = Dcb::kDtrEnable;
  d.fTXContinueOnXoff = true;
  d.fRtsControl = Dcb::kRtsEnable;
  d.baudRate = 9600;
  d.byteSize = 8;
  d.stopBits = 0;
  d.parity = 0;
  d.xonChar = 17;
  d.xoffChar = 19;
  d.xonLim = 1024;
  d.xoffLim = 1024;
  return d;
}

// Whole milliseconds, rounded down: 9600 8N1 gives k = 9, 90 bits and 9 ms, while 115200 gives 0,
// which RulePauseMs lifts to 4.
uint32_t CharacterTimeMs(const Dcb& d) {
  if (d.byteSize < 4 || d.byteSize > 8) return 0;
  if (d.baudRate < 110 || d.baudRate > 230400) return 0;
  if (d.stopBits > 2) return 0;
  // Characters in a 9-byte-equivalent frame: 9 for 8 data bits, 10 for 7, 12 for 6, ...
  const uint32_t k = 72u / d.byteSize;
  // The 2 covers start bit and first stop bit; parity is not counted.
  uint32_t bits = (d.byteSize + 2u) * k;
  if (d.stopBits == 1) bits += static_cast<uint32_t>(k * 0.5);
  if (d.stopBits == 2) bits += k;
  return bits * 1000u / d.baudRate;
}

uint32_t RulePauseMs(const Dcb& d) { return std::max<uint32_t>(4, CharacterTimeMs(d)); }

namespace {
// Half bits of one character: start, data and parity bit, and 1, 1.5 or 2 stop bits.
uint64_t halfBits(const Dcb& d) {
  if (d.baudRate == 0 || d.byteSize < 4 || d.byteSize > 8 || d.stopBits > 2) return 0;
  return 2u * (1u + d.byteSize + (d.parity != 0 ? 1u : 0u)) + 2u + d.stopBits;
}
}  // namespace

// A half bit lasts 500000000 / baud ns, so 9600 8N1 gives 1041666 ns. Without a rate the divisor 1
// avoids a division by zero and the result is 0.
std::chrono::nanoseconds WireCharacterTime(const Dcb& d) {
  return std::chrono::nanoseconds(halfBits(d) * 500000000u / (d.baudRate ? d.baudRate : 1));
}

// For 9600 8N1 the gap is 35000000 / 9600, rounded up to 3646 us, under the 9 ms cap; at 115200 it
// would be 304 us and is raised to 1750.
std::chrono::microseconds FrameGap(const Dcb& d) {
  const std::chrono::microseconds cap{RulePauseMs(d) * 1000ull};
  const uint64_t half = halfBits(d);
  if (half == 0) return cap;
  // 3.5 characters = 1.75 bit times for each half bit; rounded up.
  const std::chrono::microseconds gap{(half * 1750000u + d.baudRate - 1) / d.baudRate};
  // std::clamp needs its lower bound no higher than its upper one, hence the inner max.
  return std::clamp(gap, kMinFrameGap, std::max(cap, kMinFrameGap));
}

// At 9600 8N1, 256 characters and the gap come to about 270.3 ms, rounded up to 271; at 115200
// they take about 24 ms, so the 100 ms floor applies.
std::chrono::milliseconds FrameHold(const Dcb& d) {
  using std::chrono::milliseconds;
  const auto wire = WireCharacterTime(d) * kLongestFrame + FrameGap(d);
  return std::max(milliseconds(100), std::chrono::ceil<milliseconds>(wire));
}

}  // namespace quorin
