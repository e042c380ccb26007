#pragma once
// The line as the local program set it on the device, and the COM-port commands
// that carry it to the remote port.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

#include "tools/tty/telnet_client.h"

namespace quorin::tty {

// RFC 2217 values, so a setting is its own command value.
enum class Parity : uint8_t { kNone = 1, kOdd = 2, kEven = 3, kMark = 4, kSpace = 5 };
enum class StopBits : uint8_t { kOne = 1, kTwo = 2, kOneAndHalf = 3 };
enum class OutFlow : uint8_t { kNone = 1, kXonXoff = 2, kHardware = 3 };
enum class InFlow : uint8_t { kNone = 14, kXonXoff = 15, kHardware = 16 };

struct LineSettings {
  uint32_t baud = 9600;
  uint8_t dataBits = 8;
  Parity parity = Parity::kNone;
  StopBits stopBits = StopBits::kOne;
  OutFlow outFlow = OutFlow::kNone;
  InFlow inFlow = InFlow::kNone;
  bool dtr = true;  // speed 0 ("hang up") drops DTR, as on a real port

  bool operator==(const LineSettings&) const = default;
};

// Data bits and parity fixed by the administrator ("7E1": the stop bits are still
// the program's). A pseudo-terminal cannot carry them: the kernel forces 8 bits and
// drops even parity before anyone can see them.
struct DataFormat {
  uint8_t dataBits = 8;
  Parity parity = Parity::kNone;
};
// "8N1", "7E1", "8O2", ... (data bits 5-8, parity N O E M S, stop bits 1 or 2; the
// stop bits are checked but not kept). Nothing for anything else.
std::optional<DataFormat> ParseDataFormat(std::string_view text);

// The settings a termios stands for. speed is the output speed as a number (termios2).
// Of the parity bits a pty keeps PARODD and CMSPAR, so odd, mark and space still
// show without PARENB; PARENB alone (even) does not survive.
LineSettings FromTermios(const termios& t, uint32_t speed, const std::optional<DataFormat>& format,
                         const LineSettings& previous);

// Commands for what differs from `sent` (everything when sent is empty), in the
// order a port wants them: speed, data format, flow control, then DTR.
std::vector<uint8_t> CommandsFor(const LineSettings& now, const std::optional<LineSettings>& sent);

// What the remote port answered to the settings commands, as far as it did.
struct RemoteLine {
  uint32_t baud = 0;
  uint8_t dataBits = 0;
  uint8_t parity = 0;
  uint8_t stopBits = 0;
  uint8_t outFlow = 0;
  uint8_t inFlow = 0;
  bool operator==(const RemoteLine&) const = default;
};
// Takes an answer (codes 101 to 105) into the record; false for any other message.
bool TakeAnswer(RemoteLine& line, const ComPortMessage& m);
// "2400 baud, 8 data bits, even parity, 1 stop bit, RTS/CTS flow control".
std::string Describe(const RemoteLine& line);

}  // namespace quorin::tty
