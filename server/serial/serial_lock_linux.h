#pragma once
// UUCP lock files (/run/lock/LCK..ttyS0): how other programs on the machine
// (minicom, pppd, another server) learn that a port is taken.
#include <string>

namespace quorin {

// Takes the lock of a device. True when the port may be used: the lock is ours
// (its path in lockFile) or the machine keeps no lock files (lockFile empty).
// False when a live holder has it. err gets the errno of a refused step (0: none).
// The lock files are kept in folder (kLockFolder on this machine). deviceFd, when
// open, names the device the lock is for (a link to it counts as the device itself).
inline constexpr const char* kLockFolder = "/run/lock";
bool TakeSerialLock(const std::string& folder, const std::string& device, int deviceFd,
                    const void* owner, std::string& lockFile, int& err);

}  // namespace quorin
