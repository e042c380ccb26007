/*
 * Turns a termios into serial line settings, encodes those as COM-port commands, and records what
 * the remote port answers. FromTermios builds the settings, with a fixed DataFormat overriding the
 * data bits and parity; CommandsFor compares them with those sent last and emits only the
 * differences. TakeAnswer stores one answer at a time in a RemoteLine, which Describe puts into
 * words. No state is kept here between calls: the caller holds the previous settings, the sent
 * ones and the record.
 */
#include "tools/tty/line_settings.h"

#include "server/telnet/comport.h"

namespace quorin::tty {
namespace {

constexpr uint8_t kAnswerOffset = comport::kServerOffset;
// SET-CONTROL values for DTR.
constexpr uint8_t kDtrOn = 8, kDtrOff = 9;

// On a pty a program's 7E1 arrives without PARENB and PARODD, so it reads as none here; only a
// fixed format can bring even parity back.
Parity parityOf(const termios& t) {
  const bool odd = t.c_cflag & PARODD, stick = t.c_cflag & CMSPAR;
  if (t.c_cflag & PARENB) {
    if (stick) return odd ? Parity::kMark : Parity::kSpace;
    return odd ? Parity::kOdd : Parity::kEven;
  }
  // Mark needs both bits, so it is tested before odd and space, which each look at one.
  if (odd && stick) return Parity::kMark;
  if (odd) return Parity::kOdd;
  if (stick) return Parity::kSpace;
  return Parity::kNone;
}

uint8_t dataBitsOf(const termios& t) {
  switch (t.c_cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
  }
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& command) {
  out.insert(out.end(), command.begin(), command.end());
}

}  // namespace

std::optional<DataFormat> ParseDataFormat(std::string_view text) {
  if (text.size() != 3 || text[0] < '5' || text[0] > '8' || (text[2] != '1' && text[2] != '2')) {
    return std::nullopt;
  }
  DataFormat f;
  f.dataBits = static_cast<uint8_t>(text[0] - '0');
  switch (text[1]) {
    case 'N': case 'n': f.parity = Parity::kNone; break;
    case 'O': case 'o': f.parity = Parity::kOdd; break;
    case 'E': case 'e': f.parity = Parity::kEven; break;
    case 'M': case 'm': f.parity = Parity::kMark; break;
    case 'S': case 's': f.parity = Parity::kSpace; break;
    default: return std::nullopt;
  }
  // The stop digit is dropped: "7E2" gives 7 bits and even parity, and CSTOPB still decides the
  // stop bits.
  return f;
}

LineSettings FromTermios(const termios& t, uint32_t speed, const std::optional<DataFormat>& format,
                         const LineSettings& previous) {
  LineSettings s;
  // Speed 0 hangs up; the line keeps its last real speed for when DTR comes back.
  s.dtr = speed != 0;
  // With previous at 19200, speed 0 gives baud 19200 and dtr false, so CommandsFor sees no speed
  // change, only DTR.
  s.baud = speed != 0 ? speed : previous.baud;
  s.dataBits = format ? format->dataBits : dataBitsOf(t);
  s.parity = format ? format->parity : parityOf(t);
  s.stopBits = (t.c_cflag & CSTOPB) ? StopBits::kTwo : StopBits::kOne;
  // CRTSCTS wins over IXON and IXOFF and covers both directions; without it each direction follows
  // its own flag.
  if (t.c_cflag & CRTSCTS) {
    s.outFlow = OutFlow::kHardware;
    s.inFlow = InFlow::kHardware;
  } else {
    s.outFlow = (t.c_iflag & IXON) ? OutFlow::kXonXoff : OutFlow::kNone;
    s.inFlow = (t.c_iflag & IXOFF) ? InFlow::kXonXoff : InFlow::kNone;
  }
  return s;
}

std::vector<uint8_t> CommandsFor(const LineSettings& now, const std::optional<LineSettings>& sent) {
  std::vector<uint8_t> out;
  // Tested first in each condition below, so an empty sent is not dereferenced.
  const bool all = !sent.has_value();
  if (all || now.baud != sent->baud) append(out, ComPortCommand32(comport::kSetBaudRate, now.baud));
  if (all || now.dataBits != sent->dataBits) append(out, ComPortCommand(comport::kSetDataSize, now.dataBits));
  if (all || now.parity != sent->parity) {
    append(out, ComPortCommand(comport::kSetParity, static_cast<uint8_t>(now.parity)));
  }
  if (all || now.stopBits != sent->stopBits) {
    append(out, ComPortCommand(comport::kSetStopSize, static_cast<uint8_t>(now.stopBits)));
  }
  // The outbound choice sets both directions on the remote port; the inbound one
  // then corrects its own half, so both always go together.
  if (all || now.outFlow != sent->outFlow || now.inFlow != sent->inFlow) {
    append(out, ComPortCommand(comport::kSetControl, static_cast<uint8_t>(now.outFlow)));
    append(out, ComPortCommand(comport::kSetControl, static_cast<uint8_t>(now.inFlow)));
  }
  // A first call with DTR on sends six commands and none for DTR; with DTR off it adds a seventh.
  if ((all && !now.dtr) || (!all && now.dtr != sent->dtr)) {
    append(out, ComPortCommand(comport::kSetControl, now.dtr ? kDtrOn : kDtrOff));
  }
  return out;
}

bool TakeAnswer(RemoteLine& line, const ComPortMessage& m) {
  if (m.code < kAnswerOffset + comport::kSetBaudRate || m.code > kAnswerOffset + comport::kSetControl) {
    return false;
  }
  // An answer without a value counts as 0, which Describe shows as "?" for parity and stop bits.
  const uint8_t v = m.value.empty() ? 0 : m.value[0];
  switch (m.code - kAnswerOffset) {
    case comport::kSetBaudRate: line.baud = BigEndian32(m.value); break;
    case comport::kSetDataSize: line.dataBits = v; break;
    case comport::kSetParity: line.parity = v; break;
    case comport::kSetStopSize: line.stopBits = v; break;
    case comport::kSetControl:
      // One code answers for both directions, so the value picks the field: 2 is outbound
      // XON/XOFF, 16 inbound hardware.
      if (v >= 1 && v <= 3) line.outFlow = v;
      else if (v >= 14 && v <= 16) line.inFlow = v;
      else return false;  // signal answers are not part of the line format
      break;
  }
  return true;
}

std::string Describe(const RemoteLine& line) {
  static const char* const kParity[] = {"?", "no", "odd", "even", "mark", "space"};
  static const char* const kStop[] = {"?", "1 stop bit", "2 stop bits", "1.5 stop bits"};
  static const char* const kFlow[] = {"none", "XON/XOFF", "RTS/CTS"};
  // Wire values become kFlow indexes: outFlow 2 gives 1 and inFlow 16 gives 2, hence "output flow
  // control XON/XOFF, input RTS/CTS". An unanswered 0 reads as none.
  const int out = line.outFlow >= 1 && line.outFlow <= 3 ? line.outFlow - 1 : 0;
  const int in = line.inFlow >= 14 && line.inFlow <= 16 ? line.inFlow - 14 : 0;
  std::string flow = out == in ? (out == 0 ? std::string("no flow control") : std::string(kFlow[out]) + " flow control")
                               : std::string("output flow control ") + kFlow[out] + ", input " + kFlow[in];
  // TakeAnswer stores parity and stop bits unchecked, so the bounds here keep the array lookups in
  // range.
  return std::to_string(line.baud) + " baud, " + std::to_string(line.dataBits) + " data bits, " +
         kParity[line.parity <= 5 ? line.parity : 0] + " parity, " +
         kStop[line.stopBits <= 3 ? line.stopBits : 0] + ", " + flow;
}

}  // namespace quorin::tty
