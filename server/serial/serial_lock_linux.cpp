#include "server/serial/serial_lock_linux.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/serial/comm_driver_linux.h"

namespace quorin {
namespace {

// Name of the UUCP lock for a device: its path below /dev with '/' as '_'.
std::string lockName(const std::string& device) {
  char buf[PATH_MAX];
  std::string path = realpath(device.c_str(), buf) ? std::string(buf) : device;
  if (path.rfind("/dev/", 0) == 0) {
    path = path.substr(5);
  } else if (auto slash = path.rfind('/'); slash != std::string::npos) {
    path = path.substr(slash + 1);
  }
  std::replace(path.begin(), path.end(), '/', '_');
  return "LCK.." + path;
}

// Pid in a lock file: ten ASCII digits, or a binary int of old programs.
// -1 when the content cannot be read.
long lockHolder(const std::string& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  char buf[32] = {};
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  // A binary pid always has a zero byte; four bytes of text ("123\n") do not.
  if (n == 4 && std::memchr(buf, 0, 4) != nullptr) {
    int32_t pid;
    std::memcpy(&pid, buf, 4);
    return pid;
  }
  if (n <= 0) return -1;
  char* end = nullptr;
  long pid = std::strtol(buf, &end, 10);
  return end == buf ? -1 : pid;
}

}  // namespace

bool TakeSerialLock(const std::string& folder, const std::string& device, const void* owner,
                    std::string& lockFile, int& err) {
  err = 0;
  if (access(folder.c_str(), W_OK) != 0) return true;  // no lock files on this machine
  std::string lock = folder + "/" + lockName(device);
  char text[16];
  std::snprintf(text, sizeof(text), "%10ld\n", static_cast<long>(getpid()));
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string tmp = folder + "/LCK.tmp." + std::to_string(getpid()) + "." +
                      std::to_string(reinterpret_cast<uintptr_t>(owner));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      err = errno;
      return true;  // the folder does not take our files; flock still guards the port
    }
    bool written = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    close(fd);
    // link() is atomic: exactly one of two contenders creates the lock.
    int rc = written ? link(tmp.c_str(), lock.c_str()) : -1;
    int linkErr = errno;
    unlink(tmp.c_str());
    if (rc == 0) {
      lockFile = lock;
      return true;
    }
    if (!written || linkErr != EEXIST) {
      err = written ? linkErr : EIO;
      return true;
    }
    long pid = lockHolder(lock);
    if (pid < 0) {
      // Unreadable: a holder may still be writing it; only an old one is stale.
      struct stat st{};
      if (stat(lock.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 5) return false;
    } else if (pid > 0 && pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
      return false;  // a live holder
    }
    // Stale: its holder is gone (our own pid cannot hold it, the flock is ours).
    unlink(lock.c_str());
  }
  return false;
}

}  // namespace quorin
