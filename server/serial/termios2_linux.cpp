/*
 * Sets the speed by changing only the speed fields of what TCGETS2 read, so other line settings
 * survive.
 */
#include "server/serial/termios2_linux.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace quorin {

int SetCustomSpeed(int fd, uint32_t baud) {
  struct termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  // Without BOTHER, the kernel would take a coded rate over the numbers below.
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &t) != 0) return errno;
  return 0;
}

int GetSpeed(int fd, uint32_t& baud) {
  struct termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  baud = t.c_ospeed;
  return 0;
}

}  // namespace quorin
