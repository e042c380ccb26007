#pragma once
// Line speed as a plain number, through termios2. Kept apart because the
// kernel's termbits header and glibc's <termios.h> cannot share a file.
#include <cstdint>

namespace quorin {

// Sets any speed the device takes (BOTHER). 0 or an errno value.
int SetCustomSpeed(int fd, uint32_t baud);
// Reads the output speed as a number. 0 or an errno value.
int GetSpeed(int fd, uint32_t& baud);

}  // namespace quorin
