#include "tools/tty/pty_device_linux.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/serial/termios2_linux.h"
#include "tools/tty/report.h"

namespace quorin::tty {
namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// A fresh device is raw, 9600 8N1: a program that never sets the line (echo ATZ >
// /dev/ttyQ0) must not echo the modem's answers back to the modem.
void initialSettings(termios& t) {
  cfmakeraw(&t);
  cfsetspeed(&t, B9600);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_lflag |= EXTPROC;
}

}  // namespace

std::unique_ptr<PtyDevice> PtyDevice::Create(const std::string& linkPath, std::string& error) {
  std::unique_ptr<PtyDevice> d(new PtyDevice());
  d->link_ = linkPath;
  struct stat st{};
  if (lstat(linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    error = "refusing to replace " + linkPath + ": it exists and is not a symbolic link";
    return nullptr;
  }
  termios t{};
  initialSettings(t);
  if (!d->open(error)) return nullptr;
  if (tcsetattr(d->Master(), TCSANOW, &t) != 0) {
    error = errnoText("setting up the pseudo-terminal");
    return nullptr;
  }
  if (!d->link(error)) return nullptr;
  return d;
}

PtyDevice::~PtyDevice() {
  // Only our own link goes; a link someone pointed elsewhere meanwhile stays.
  char target[4096];
  ssize_t n = readlink(link_.c_str(), target, sizeof(target) - 1);
  if (n > 0) {
    target[n] = '\0';
    if (slave_ == target) unlink(link_.c_str());
  }
}

bool PtyDevice::open(std::string& error) {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
    error = errnoText("creating a pseudo-terminal");
    return false;
  }
  char name[128];
  if (ptsname_r(master.get(), name, sizeof(name)) != 0) {
    error = errnoText("naming the pseudo-terminal");
    return false;
  }
  int one = 1;
  if (ioctl(master.get(), TIOCPKT, &one) != 0) {
    error = errnoText("packet mode");
    return false;
  }
  // Group dialout, mode 0660, as serial ports are. Without that group the device
  // stays private to its owner rather than open to the tty group.
  mode_t mode = 0600;
  if (const group* g = getgrnam("dialout")) {
    if (chown(name, static_cast<uid_t>(-1), g->gr_gid) == 0) {
      mode = 0660;
    } else {
      Report(Level::kWarning, errnoText(std::string("giving ") + name + " to group dialout"));
    }
  } else {
    Report(Level::kWarning, "no group dialout on this machine: the device is for its owner only");
  }
  if (chmod(name, mode) != 0) {
    error = errnoText(std::string("chmod ") + name);
    return false;
  }
  // The watch starts before anyone learns the path, so no open goes unseen.
  UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch.valid() || inotify_add_watch(watch.get(), name, IN_OPEN | IN_CLOSE) < 0) {
    error = errnoText(std::string("watching ") + name);
    return false;
  }
  slave_ = name;
  master_ = std::move(master);
  watch_ = std::move(watch);
  return true;
}

// A new link is made beside the old and renamed over it, so the path never
// vanishes for a program that opens it just then.
bool PtyDevice::link(std::string& error) {
  const std::string temporary = link_ + ".new";
  unlink(temporary.c_str());
  if (symlink(slave_.c_str(), temporary.c_str()) != 0) {
    error = errnoText("linking " + link_);
    return false;
  }
  if (rename(temporary.c_str(), link_.c_str()) != 0) {
    error = errnoText("linking " + link_);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool PtyDevice::TakeOpenEvents() {
  alignas(inotify_event) char buf[4096];
  bool opened = false;
  for (int round = 0; round < 64; ++round) {
    ssize_t n = read(watch_.get(), buf, sizeof(buf));
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->mask & IN_OPEN) opened = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return opened && SlaveHeld();
}

bool PtyDevice::SlaveHeld() const {
  pollfd p{master_.get(), 0, 0};
  return poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

bool PtyDevice::ReadSettings(termios& t, uint32_t& speed) const {
  return tcgetattr(master_.get(), &t) == 0 && GetSpeed(master_.get(), speed) == 0;
}

void PtyDevice::RestoreExtproc() {
  termios t{};
  if (tcgetattr(master_.get(), &t) == 0 && !(t.c_lflag & EXTPROC)) {
    t.c_lflag |= EXTPROC;
    tcsetattr(master_.get(), TCSANOW, &t);
  }
}

bool PtyDevice::HangUp(std::string& error) {
  termios t{};
  uint32_t speed = 0;
  const bool kept = ReadSettings(t, speed);
  // Closing the master hangs up every open of the slave.
  master_.reset();
  watch_.reset();
  if (!open(error)) return false;
  if (!kept) initialSettings(t);
  t.c_lflag |= EXTPROC;
  if (tcsetattr(master_.get(), TCSANOW, &t) != 0) {
    error = errnoText("setting up the pseudo-terminal");
    return false;
  }
  // A speed without a B constant needs termios2 to come back.
  if (kept && (t.c_cflag & CBAUD) == CBAUDEX) SetCustomSpeed(master_.get(), speed);
  return link(error);
}

}  // namespace quorin::tty
