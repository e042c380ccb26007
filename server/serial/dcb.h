#pragma once
// The driver's own record of a port's line settings, with the meaning of the
// Windows DCB fields, and its conversions to and from PortSettings.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "server/serial/serial_drive.h"

namespace quorin {

struct Dcb {
  enum DtrControl : uint8_t { kDtrDisable = 0, kDtrEnable = 1, kDtrHandshake = 2 };
  enum RtsControl : uint8_t { kRtsDisable = 0, kRtsEnable = 1, kRtsHandshake = 2, kRtsToggle = 3 };

  uint32_t baudRate = 0;
  bool fBinary = false;
  bool fParity = false;
  bool fOutxCtsFlow = false;
  bool fOutxDsrFlow = false;
  uint8_t fDtrControl = kDtrDisable;
  bool fDsrSensitivity = false;
  bool fTXContinueOnXoff = false;
  bool fOutX = false;
  bool fInX = false;
  bool fErrorChar = false;
  bool fNull = false;
  uint8_t fRtsControl = kRtsDisable;
  bool fAbortOnError = false;
  uint16_t xonLim = 0;
  uint16_t xoffLim = 0;
  uint8_t byteSize = 0;
  uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
  uint8_t xonChar = 0;
  uint8_t xoffChar = 0;
  uint8_t errorChar = 0;
  uint8_t eofChar = 0;
  uint8_t evtChar = 0;

  bool operator==(const Dcb&) const = default;
};

PortSettings PortSettingsFromDcb(const Dcb& dcb);
Dcb DcbFromPortSettings(const PortSettings& settings);

// The settings every port gets when opened: 9600 8N1, CTS output flow, DTR and RTS
// on, XON 17 / XOFF 19, limits 1024; only fParity and fErrorChar of the port's
// previous state survive.
Dcb OpeningDcb(const Dcb& previous);

// Time of one character in ms (0 when the record is outside 4..8 data bits,
// 110..230400 baud or stop bits 0..2).
uint32_t CharacterTimeMs(const Dcb& dcb);
// The pause of the line's own gathering rule: one character time, at least 4 ms.
uint32_t RulePauseMs(const Dcb& dcb);
// Bytes: the longest Modbus RTU frame, and the most a gathered piece holds before it
// goes up without waiting for the rest of its burst.
inline constexpr size_t kLongestFrame = 256;
// How long one character takes on the wire (start, data, parity and stop bits); zero
// for a record without a rate or outside 4..8 data bits and stop bits 0..2.
std::chrono::nanoseconds WireCharacterTime(const Dcb& dcb);
// The quiet time that ends a frame: 3.5 characters on the wire, at least kMinFrameGap
// and at most the rule's pause. Below the floor a gap is not seen reliably: the tty
// layer hands bytes on from a work queue and USB adapters deliver them in packets of
// 1 ms and more; Modbus RTU uses the same fixed 1.75 ms above 19200 baud.
inline constexpr std::chrono::microseconds kMinFrameGap{1750};
std::chrono::microseconds FrameGap(const Dcb& dcb);
// How long a frame-true piece may wait on a line that never goes quiet: what the
// longest frame and its gap take on the wire, and at least the 100 ms the default's
// pauses add up to at most.
std::chrono::milliseconds FrameHold(const Dcb& dcb);

}  // namespace quorin
