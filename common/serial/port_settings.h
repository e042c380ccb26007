#pragma once
// The words the serial driver and the COM-port option share: line settings, their
// flag bits, line actions, purge flags and the modem event and status bits. They
// keep their Windows numbers because they cross the wire in RFC 2217 answers.
#include <cstdint>

namespace quorin {

// PortSettings flag bits.
enum PortFlag : uint32_t {
  kPfBinary = 0x1,
  kPfRtsDisable = 0x2,
  kPfParity = 0x4,
  kPfOutxCts = 0x8,
  kPfOutxDsr = 0x10,
  kPfDtrDisable = 0x80,
  kPfOutX = 0x100,
  kPfInX = 0x200,
  kPfErrorChar = 0x400,
  kPfNull = 0x800,
  kPfDtrHandshake = 0x2000,
  kPfRtsHandshake = 0x4000,
  kPfDsrSensitivity = 0x10000,
  kPfTxContinueOnXoff = 0x20000,
  kPfDtrEnable = 0x40000,
  kPfAbortOnError = 0x80000,
  kPfRtsEnable = 0x100000,
  kPfRtsToggle = 0x200000,
};

// Event bits (changed-event argument of OnModemStatus).
inline constexpr uint32_t kEvCts = 0x8, kEvDsr = 0x10, kEvRlsd = 0x20, kEvRing = 0x100;
// Modem status bits.
inline constexpr uint32_t kMsCtsOn = 0x10, kMsDsrOn = 0x20, kMsRingOn = 0x40, kMsRlsdOn = 0x80;
// Line actions of Escape.
enum class EscapeCode : int {
  kSetXoff = 1,
  kSetXon = 2,
  kSetRts = 3,
  kClrRts = 4,
  kSetDtr = 5,
  kClrDtr = 6,
  kSetBreak = 8,
  kClrBreak = 9,
};
// Purge flags (combined with |).
enum PurgeFlag : uint32_t { kPurgeTxClear = 4, kPurgeRxClear = 8 };

struct PortSettings {
  uint32_t length = 0;
  uint32_t baud = 0;
  uint32_t flags = 0;
  uint32_t xonLimit = 0;
  uint32_t xoffLimit = 0;
  uint8_t byteSize = 0;
  uint8_t parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stopBits = 0;   // 0 one, 1 one and a half, 2 two
  uint8_t xonChar = 0;
  uint8_t xoffChar = 0;
  uint8_t errorChar = 0;
  uint8_t eofChar = 0;
  uint8_t evtChar = 0;
};

}  // namespace quorin
