// The line settings of CommDriver: the driver's record to termios and back.
#include <cerrno>
#include <sys/ioctl.h>
#include <termios.h>

#include "server/serial/comm_driver_linux.h"
#include "server/serial/termios2_linux.h"

namespace quorin {
namespace {

// Linux speed_t values are codes, not rates (B9600 is octal 15, decimal 13), so a number must be
// looked up here before termios can take it.
struct SpeedEntry {
  uint32_t baud;
  speed_t constant;
};
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Leaves out untouched on a miss, for example for 250000 baud; applyDcb then sets the rate through
// SetCustomSpeed instead.
bool speedConstant(uint32_t baud, speed_t& out) {
  for (const auto& e : kSpeeds) {
    if (e.baud == baud) {
      out = e.constant;
      return true;
    }
  }
  return false;
}

// 0 means no table entry; that covers B0 too, so readDevice keeps the rate it already has.
uint32_t speedNumber(speed_t constant) {
  for (const auto& e : kSpeeds) {
    if (e.constant == constant) return e.baud;
  }
  return 0;
}

// Devices without modem lines (ptys) answer these; they are not failures.
bool noLines(int err) { return err == ENOTTY || err == EINVAL; }

}  // namespace

// Changes only the bits named below and writes the rest back as found, so current, when given,
// must hold the port's present settings. After a failed step the later ones still run, and the
// first error is the one returned.
int CommDriver::applyDcb(int fd, const Dcb& d, const struct termios* current) {
  termios t{};
  if (current) {
    t = *current;
  } else if (tcgetattr(fd, &t) != 0) {
    return fail(errno);
  }
  // Any of these could change or swallow data bytes: ICRNL, for one, turns a received 13 into 10.
  t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                 IXON | IXOFF | IXANY | IMAXBEL | IUCLC);
  if (d.fParity) t.c_iflag |= INPCK;
  if (d.fOutX) t.c_iflag |= IXON;
  if (d.fInX) t.c_iflag |= IXOFF;
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  // CSIZE must be cleared before a size is set: a leftover CS6 combined with CS7 would read as
  // CS8.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= CREAD | CLOCAL;  // carrier is the modem's business, not the tty's
  switch (d.byteSize) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  switch (d.parity) {
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case 4: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  // One and a half stop bits has no termios form: one stop bit goes out.
  if (d.stopBits == 2) t.c_cflag |= CSTOPB;
  // CRTSCTS switches both directions at once, so asking for either one turns on both.
  const bool hardwareFlow = d.fOutxCtsFlow || d.fRtsControl == Dcb::kRtsHandshake;
  if (hardwareFlow) t.c_cflag |= CRTSCTS;
  // An equal pair, such as 0 and 0 in a record that never set them, cannot tell start from stop;
  // the tty keeps its own characters.
  if (d.xonChar != d.xoffChar) {
    t.c_cc[VSTART] = d.xonChar;
    t.c_cc[VSTOP] = d.xoffChar;
  }
  // With both at 0 a read returns at once with whatever has arrived.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  speed_t constant = B9600;
  const bool standard = speedConstant(d.baudRate, constant);
  if (standard) {
    cfsetispeed(&t, constant);
    cfsetospeed(&t, constant);
  }
  int err = 0;
  // A pty refuses data bits and parity with EINVAL but takes the rest: keep going.
  if (tcsetattr(fd, TCSANOW, &t) != 0) err = errno;
  // Has to follow tcsetattr, which would put the old speed in t back over the custom one. A rate
  // of 0 leaves the speed alone.
  if (!standard && d.baudRate != 0) {
    if (int e = SetCustomSpeed(fd, d.baudRate); e != 0 && err == 0) err = e;
  }
  int dtr = TIOCM_DTR, rts = TIOCM_RTS;
  if (ioctl(fd, d.fDtrControl == Dcb::kDtrDisable ? TIOCMBIC : TIOCMBIS, &dtr) != 0 &&
      !noLines(errno) && err == 0)
    err = errno;
  // Under CRTSCTS the tty moves RTS itself, so the line is set by hand only without it.
  if (!hardwareFlow &&
      ioctl(fd, d.fRtsControl == Dcb::kRtsDisable ? TIOCMBIC : TIOCMBIS, &rts) != 0 &&
      !noLines(errno) && err == 0)
    err = errno;
  if (err != 0) fail(err);
  return err;
}

// Overwrites just what is read here; data bits, parity type and the flow characters keep the
// values into came with.
int CommDriver::readDevice(int fd, Dcb& into, bool withParityCheck, const struct termios* current) {
  termios t{};
  if (current) {
    t = *current;
  } else if (tcgetattr(fd, &t) != 0) {
    return fail(errno);
  }
  uint32_t baud = 0;
  // GetSpeed is asked first because a custom rate has no entry in kSpeeds.
  if (GetSpeed(fd, baud) != 0 || baud == 0) baud = speedNumber(cfgetospeed(&t));
  if (baud != 0) into.baudRate = baud;
  if (t.c_cflag & CSTOPB) {
    into.stopBits = 2;
  } else if (into.stopBits != 1) {
    into.stopBits = 0;  // one and a half reads back as asked, the tty cannot tell
  }
  // One tty flag stands for two fields: if the record already has CTS flow or RTS handshake it
  // stays as is, otherwise CTS flow is chosen.
  if (t.c_cflag & CRTSCTS) {
    if (!into.fOutxCtsFlow && into.fRtsControl != Dcb::kRtsHandshake) into.fOutxCtsFlow = true;
  } else {
    into.fOutxCtsFlow = false;
    if (into.fRtsControl == Dcb::kRtsHandshake) into.fRtsControl = Dcb::kRtsEnable;
  }
  into.fOutX = t.c_iflag & IXON;
  into.fInX = t.c_iflag & IXOFF;
  if (withParityCheck) into.fParity = t.c_iflag & INPCK;
  return 0;
}

}  // namespace quorin
