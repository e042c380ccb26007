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

// Name of the UUCP lock for a device: its path below /dev with '/' as '_'. The path is
// the one the open descriptor stands for (one readlink), else the device path resolved.
std::string lockName(const std::string& device, int deviceFd) {
  char buf[PATH_MAX];
  std::string path;
  if (deviceFd >= 0) {
    char link[40];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", deviceFd);
    ssize_t n = readlink(link, buf, sizeof(buf) - 1);
    if (n > 0 && buf[0] == '/') path.assign(buf, static_cast<size_t>(n));
  }
  if (path.empty()) path = realpath(device.c_str(), buf) ? std::string(buf) : device;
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

namespace {

// The folder takes no files of ours: the machine keeps no lock files for us.
bool noLockFiles(int err) { return err == EACCES || err == EPERM || err == EROFS || err == ENOENT || err == ENOTDIR; }

// Writes the lock's text into a file no one can see yet. Its path in /proc names it for
// link(); an unnamed file (O_TMPFILE) needs no removal afterwards. -1 with errno set.
int stageLockText(const std::string& folder, const void* owner, const char* text, std::string& tmp) {
  tmp.clear();
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a temporary name, removed after the link.
    if (access(folder.c_str(), W_OK) != 0) return -1;
    tmp = folder + "/LCK.tmp." + std::to_string(getpid()) + "." +
          std::to_string(reinterpret_cast<uintptr_t>(owner));
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  if (fd < 0) return -1;
  const size_t len = std::strlen(text);
  if (write(fd, text, len) != static_cast<ssize_t>(len)) {
    close(fd);
    if (!tmp.empty()) unlink(tmp.c_str());
    errno = EIO;
    return -1;
  }
  return fd;
}

// link() is atomic: exactly one of two contenders creates the lock.
int linkLock(int fd, const std::string& tmp, const std::string& lock) {
  if (!tmp.empty()) return link(tmp.c_str(), lock.c_str());
  char self[40];
  std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, self, AT_FDCWD, lock.c_str(), AT_SYMLINK_FOLLOW);
}

}  // namespace

bool TakeSerialLock(const std::string& folder, const std::string& device, int deviceFd,
                    const void* owner, std::string& lockFile, int& err) {
  err = 0;
  char text[16];
  std::snprintf(text, sizeof(text), "%10ld\n", static_cast<long>(getpid()));
  std::string tmp;
  int fd = stageLockText(folder, owner, text, tmp);
  if (fd < 0) {
    // A folder that does not take our files leaves the port to flock alone.
    if (!noLockFiles(errno)) err = errno;
    return true;
  }
  const std::string lock = folder + "/" + lockName(device, deviceFd);
  bool taken = false, refused = false;
  for (int attempt = 0; attempt < 3 && !taken && !refused; ++attempt) {
    if (linkLock(fd, tmp, lock) == 0) {
      taken = true;
      break;
    }
    if (errno != EEXIST) {
      err = errno;
      break;
    }
    long pid = lockHolder(lock);
    if (pid < 0) {
      // Unreadable: a holder may still be writing it; only an old one is stale.
      struct stat st{};
      if (stat(lock.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 5) refused = true;
    } else if (pid > 0 && pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
      refused = true;  // a live holder
    }
    // Stale: its holder is gone (our own pid cannot hold it, the flock is ours).
    if (!refused) unlink(lock.c_str());
  }
  close(fd);
  if (!tmp.empty()) unlink(tmp.c_str());
  if (taken) lockFile = lock;
  // A failed link other than a holder's lock leaves the port to flock alone.
  return taken || (!refused && err != 0);
}

}  // namespace quorin
