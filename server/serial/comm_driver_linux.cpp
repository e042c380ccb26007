#include "server/serial/comm_driver_linux.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "common/serial/port_map.h"
#include "server/serial/termios2_linux.h"

namespace quorin {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_lockFolderMu;
std::string g_lockFolder;

std::string lockFolder() {
  std::lock_guard lk(g_lockFolderMu);
  return g_lockFolder.empty() ? std::string("/run/lock") : g_lockFolder;
}

std::mutex g_factoryMu;
SerialDriveFactory g_factory;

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

bool speedConstant(uint32_t baud, speed_t& out) {
  for (const auto& e : kSpeeds) {
    if (e.baud == baud) {
      out = e.constant;
      return true;
    }
  }
  return false;
}

uint32_t speedNumber(speed_t constant) {
  for (const auto& e : kSpeeds) {
    if (e.constant == constant) return e.baud;
  }
  return 0;
}

// Devices without modem lines (ptys) answer these; they are not failures.
bool noLines(int err) { return err == ENOTTY || err == EINVAL; }


// Line error bits as the up-stream knows them.
constexpr uint32_t kCeRxOver = 0x1, kCeOverrun = 0x2, kCeRxParity = 0x4, kCeFrame = 0x8;

void sleepOn(int stopFd, uint32_t ms) {
  pollfd p{stopFd, POLLIN, 0};
  poll(&p, 1, static_cast<int>(ms));
}

void writeEvent(int fd) {
  uint64_t one = 1;
  while (write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void drainEvent(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof(v)) < 0 && errno == EINTR) {
  }
}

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

uint32_t ModemStatusFromLines(int lines) {
  uint32_t s = 0;
  if (lines & TIOCM_CTS) s |= kMsCtsOn;
  if (lines & TIOCM_DSR) s |= kMsDsrOn;
  if (lines & TIOCM_RNG) s |= kMsRingOn;
  if (lines & TIOCM_CD) s |= kMsRlsdOn;
  return s;
}

uint32_t ModemChangeEvents(uint32_t before, uint32_t after) {
  const uint32_t diff = before ^ after;
  uint32_t ev = 0;
  if (diff & kMsCtsOn) ev |= kEvCts;
  if (diff & kMsDsrOn) ev |= kEvDsr;
  if (diff & kMsRlsdOn) ev |= kEvRlsd;
  if (diff & kMsRingOn) ev |= kEvRing;
  return ev;
}

void SetSerialLockFolderForTest(const std::string& folder) {
  std::lock_guard lk(g_lockFolderMu);
  g_lockFolder = folder;
}

// Keeps the port descriptor alive for the length of one operation.
class CommDriver::FdUse {
 public:
  explicit FdUse(CommDriver& d) : d_(d) { ok_ = d_.acquireFd(fd_); }
  ~FdUse() {
    if (ok_) d_.releaseFd();
  }
  FdUse(const FdUse&) = delete;
  FdUse& operator=(const FdUse&) = delete;
  explicit operator bool() const { return ok_; }
  int fd() const { return fd_; }

 private:
  CommDriver& d_;
  int fd_ = -1;
  bool ok_ = false;
};

CommDriver::CommDriver(const CommDriverKnobs& knobs) : knobs_(knobs), receive_(kReceiveSize) {
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0 || wakeFd_ < 0) {
    int err = errno;
    if (stopFd_ >= 0) close(stopFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
}

CommDriver::~CommDriver() {
  Close();
  if (writer_.joinable()) writer_.join();
  close(stopFd_);
  close(wakeFd_);
}

int CommDriver::fail(int err) {
  lastError_.store(err);
  return err;
}

bool CommDriver::acquireFd(int& fd) {
  std::lock_guard lk(fdMu_);
  if (closed_ || fd_ < 0) return false;
  ++fdUsers_;
  fd = fd_;
  return true;
}

void CommDriver::releaseFd() {
  std::lock_guard lk(fdMu_);
  if (--fdUsers_ == 0 && closed_) closeFdLocked();
}

void CommDriver::closeFdLocked() {
  if (fd_ < 0) return;
  // The lock file goes first: once the descriptor (and its flock) is gone,
  // another connection may take the port and write its own.
  if (!lockFile_.empty()) {
    unlink(lockFile_.c_str());
    lockFile_.clear();
  }
  // The exclusive flag outlives our descriptor while someone else keeps the tty
  // open (a pty master, a modem emulator): give it back for the next owner.
  ioctl(fd_, TIOCNXCL);
  close(fd_);
  fd_ = -1;
}

int CommDriver::SetUpStream(SerialUpStream* up) {
  up_.store(up);
  return 1;
}

void CommDriver::SetWaitTimeout(uint32_t ms) { waitTimeoutMs_.store(ms); }

int CommDriver::Open(const std::string& name, PortSettings& settings, uint32_t& modemStatus,
                     int32_t /*option*/) {
  if (!IsComName(name)) return 0;
  std::string device = ResolveComPort(name);
  if (device.empty()) return 0;
  return OpenDevice(device, settings, modemStatus);
}

bool CommDriver::takeLock(const std::string& device) {
  std::string folder = lockFolder();
  if (access(folder.c_str(), W_OK) != 0) return true;  // no lock files on this machine
  std::string lock = folder + "/" + lockName(device);
  char text[16];
  std::snprintf(text, sizeof(text), "%10ld\n", static_cast<long>(getpid()));
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string tmp = folder + "/LCK.tmp." + std::to_string(getpid()) + "." +
                      std::to_string(reinterpret_cast<uintptr_t>(this));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      fail(errno);
      return true;  // the folder does not take our files; flock still guards the port
    }
    bool written = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    close(fd);
    // link() is atomic: exactly one of two contenders creates the lock.
    int rc = written ? link(tmp.c_str(), lock.c_str()) : -1;
    int err = errno;
    unlink(tmp.c_str());
    if (rc == 0) {
      lockFile_ = lock;
      return true;
    }
    if (!written || err != EEXIST) {
      fail(written ? err : EIO);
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

std::string CommDriver::DeviceName() {
  std::lock_guard lk(recordMu_);
  return device_;
}

int CommDriver::OpenDevice(const std::string& path, PortSettings& settings,
                           uint32_t& modemStatus) {
  {
    std::lock_guard lk(fdMu_);
    if (fd_ >= 0 || fdUsers_ > 0) return 0;
  }
  if (writer_.joinable()) writer_.join();
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fail(errno);
    return 0;
  }
  auto giveUp = [&](int err) {
    fail(err);
    if (!lockFile_.empty()) {
      unlink(lockFile_.c_str());
      lockFile_.clear();
    }
    close(fd);
    return 0;
  };
  if (!isatty(fd)) return giveUp(ENOTTY);
  // Each open has its own file description, so this also keeps two connections
  // of this process apart.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return giveUp(errno);
  // Exclusive only once the port is ours: the flag would outlive a refused open
  // and shut out the holder of the lock file.
  if (!takeLock(path)) return giveUp(EBUSY);
  {
    std::lock_guard lk(recordMu_);
    device_ = path;
  }
  if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) fail(errno);
  if (tcflush(fd, TCIOFLUSH) != 0) fail(errno);

  Dcb previous{};
  readDevice(fd, previous, true);
  Dcb opening = OpeningDcb(previous);
  applyDcb(fd, opening);
  Dcb readBack = opening;
  readDevice(fd, readBack, false);
  {
    std::lock_guard lk(recordMu_);
    record_ = readBack;
  }
  settings = PortSettingsFromDcb(readBack);

  hasModemLines_ = true;
  lastModem_ = readModemStatus(fd);
  modemStatus = lastModem_;
  serial_icounter_struct ic{};
  hasIcount_ = ioctl(fd, TIOCGICOUNT, &ic) == 0;
  if (hasIcount_) {
    lastCounts_ = {ic.cts, ic.dsr, ic.rng, ic.dcd, ic.brk, ic.frame, ic.overrun, ic.parity,
                   ic.buf_overrun};
  }

  drainEvent(stopFd_);
  drainEvent(wakeFd_);
  txEmpty_.store(false);
  {
    std::lock_guard lk(mu_);
    fill_ = 0;
    stop_ = false;
  }
  {
    std::lock_guard lk(fdMu_);
    fd_ = fd;
    closed_ = false;
    fdUsers_ = 1;  // the writer thread's use
  }
  try {
    writer_ = std::thread([this] { writerMain(); });
  } catch (const std::system_error& e) {
    fail(e.code().value());
    std::lock_guard lk(fdMu_);
    closed_ = true;
    fdUsers_ = 0;
    closeFdLocked();
    return 0;
  }
  return 1;
}

int CommDriver::Close() {
  {
    std::lock_guard lk(fdMu_);
    if (closed_) return 1;
    closed_ = true;
  }
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  writeEvent(stopFd_);  // wakes the writer's poll and a WaitEvents in progress
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
  // A WaitEvents or setting call still running closes the port when it leaves.
  std::lock_guard lk(fdMu_);
  if (fdUsers_ == 0) closeFdLocked();
  return 1;
}

int CommDriver::applyDcb(int fd, const Dcb& d) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return fail(errno);
  t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                 IXON | IXOFF | IXANY | IMAXBEL | IUCLC);
  if (d.fParity) t.c_iflag |= INPCK;
  if (d.fOutX) t.c_iflag |= IXON;
  if (d.fInX) t.c_iflag |= IXOFF;
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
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
  const bool hardwareFlow = d.fOutxCtsFlow || d.fRtsControl == Dcb::kRtsHandshake;
  if (hardwareFlow) t.c_cflag |= CRTSCTS;
  if (d.xonChar != d.xoffChar) {
    t.c_cc[VSTART] = d.xonChar;
    t.c_cc[VSTOP] = d.xoffChar;
  }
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
  if (!standard && d.baudRate != 0) {
    if (int e = SetCustomSpeed(fd, d.baudRate); e != 0 && err == 0) err = e;
  }
  int dtr = TIOCM_DTR, rts = TIOCM_RTS;
  if (ioctl(fd, d.fDtrControl == Dcb::kDtrDisable ? TIOCMBIC : TIOCMBIS, &dtr) != 0 &&
      !noLines(errno) && err == 0)
    err = errno;
  if (!hardwareFlow &&
      ioctl(fd, d.fRtsControl == Dcb::kRtsDisable ? TIOCMBIC : TIOCMBIS, &rts) != 0 &&
      !noLines(errno) && err == 0)
    err = errno;
  if (err != 0) fail(err);
  return err;
}

int CommDriver::readDevice(int fd, Dcb& into, bool withParityCheck) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return fail(errno);
  uint32_t baud = 0;
  if (GetSpeed(fd, baud) != 0 || baud == 0) baud = speedNumber(cfgetospeed(&t));
  if (baud != 0) into.baudRate = baud;
  if (t.c_cflag & CSTOPB) {
    into.stopBits = 2;
  } else if (into.stopBits != 1) {
    into.stopBits = 0;  // one and a half reads back as asked, the tty cannot tell
  }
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

uint32_t CommDriver::readModemStatus(int fd) {
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) {
    if (noLines(errno)) hasModemLines_ = false;
    return 0;
  }
  return ModemStatusFromLines(lines);
}

int CommDriver::ApplySettings(const PortSettings& settings) {
  Dcb d = DcbFromPortSettings(settings);
  {
    // The record takes the values even when the device refuses some of them.
    std::lock_guard lk(recordMu_);
    record_ = d;
  }
  FdUse use(*this);
  if (use) applyDcb(use.fd(), d);
  return 1;
}

PortSettings CommDriver::CurrentSettings() {
  std::lock_guard lk(recordMu_);
  return PortSettingsFromDcb(record_);
}

Dcb CommDriver::CurrentDcb() {
  std::lock_guard lk(recordMu_);
  return record_;
}

bool CommDriver::GetCommState(PortSettings& out) {
  FdUse use(*this);
  if (!use) return false;
  std::lock_guard lk(recordMu_);  // read and merge as one step against ApplySettings
  Dcb d = record_;
  if (readDevice(use.fd(), d, false) != 0) return false;
  record_ = d;
  out = PortSettingsFromDcb(d);
  return true;
}

uint32_t CommDriver::GetModemStatus() {
  FdUse use(*this);
  if (!use) return 0;
  int lines = 0;
  if (ioctl(use.fd(), TIOCMGET, &lines) != 0) return 0;
  return ModemStatusFromLines(lines);
}

int CommDriver::Escape(int code) {
  FdUse use(*this);
  if (!use) return 1;
  const int fd = use.fd();
  int rc = 0, dtr = TIOCM_DTR, rts = TIOCM_RTS;
  switch (code) {
    case kSetXoff: rc = tcflow(fd, TCOOFF); break;
    case kSetXon: rc = tcflow(fd, TCOON); break;
    case kSetRts: rc = ioctl(fd, TIOCMBIS, &rts); break;
    case kClrRts: rc = ioctl(fd, TIOCMBIC, &rts); break;
    case kSetDtr: rc = ioctl(fd, TIOCMBIS, &dtr); break;
    case kClrDtr: rc = ioctl(fd, TIOCMBIC, &dtr); break;
    case kSetBreak: rc = ioctl(fd, TIOCSBRK); break;
    case kClrBreak: rc = ioctl(fd, TIOCCBRK); break;
    default: rc = -1; errno = EINVAL; break;
  }
  if (rc != 0) fail(errno);
  return 1;
}

int CommDriver::Purge(uint32_t flags) {
  if (flags & kPurgeTxClear) {
    std::lock_guard lk(mu_);
    fill_ = 0;
  }
  FdUse use(*this);
  if (!use) return 1;
  int rc = 0;
  if ((flags & kPurgeTxClear) && (flags & kPurgeRxClear)) {
    rc = tcflush(use.fd(), TCIOFLUSH);
  } else if (flags & kPurgeTxClear) {
    rc = tcflush(use.fd(), TCOFLUSH);
  } else if (flags & kPurgeRxClear) {
    rc = tcflush(use.fd(), TCIFLUSH);
  }
  if (rc != 0) fail(errno);
  return 1;
}

int CommDriver::TransmitImmediate(uint8_t byte) {
  FdUse use(*this);
  if (!use) return 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = write(use.fd(), &byte, 1);
    if (n == 1) return 1;
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd p[2] = {{use.fd(), POLLOUT, 0}, {stopFd_, POLLIN, 0}};
    if (poll(p, 2, 100) <= 0 || p[1].revents) break;
  }
  fail(errno);
  return 1;
}

int CommDriver::Write(uint32_t count, const uint8_t* bytes) {
  SerialUpStream* up = up_.load();
  size_t done = 0;
  uint32_t stalled = 0;
  for (;;) {
    size_t queued;
    {
      std::lock_guard lk(mu_);
      queued = std::min(kStagingSize - fill_, static_cast<size_t>(count) - done);
      if (queued > 0) std::memcpy(staging_ + fill_, bytes + done, queued);
      fill_ += queued;
    }
    if (queued > 0) cv_.notify_all();
    done += queued;
    if (done == count) {
      if (up) up->OnWriteQueued();
      return 1;
    }
    if (up && up->suspended.load() == 0) up->FlowControl(1);
    {
      // A round lasts its full length while the port takes nothing; once the writer
      // has taken the staged bytes there is no reason to wait on.
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::milliseconds(knobs_.writeRoundMs),
                   [&] { return stop_ || fill_ < kStagingSize; });
      if (stop_) return 1;
    }
    if (up && up->FlowControl(3) == 0) return 1;
    stalled = queued > 0 ? 0 : stalled + 1;
    if (stalled >= knobs_.writeStallRounds) {
      // The port has not taken anything for seconds: give up on this output.
      std::lock_guard lk(mu_);
      fill_ = 0;
      return 1;
    }
  }
}

void CommDriver::signalWake() { writeEvent(wakeFd_); }

void CommDriver::writerMain() {
  int fd = -1;
  {
    std::lock_guard lk(fdMu_);
    fd = fd_;
  }
  uint8_t own[kStagingSize];
  for (;;) {
    size_t n;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || fill_ > 0; });
      if (stop_) break;
      n = fill_;
      std::memcpy(own, staging_, n);
      fill_ = 0;
    }
    cv_.notify_all();
    size_t off = 0;
    bool failed = false, stopping = false;
    while (off < n) {
      ssize_t w = write(fd, own + off, n - off);
      if (w > 0) {
        off += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) {
        fail(errno);
        failed = true;
        break;
      }
      pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) {
        fail(errno);
        failed = true;
        break;
      }
      if (p[1].revents) {
        stopping = true;
        break;
      }
    }
    // A failed port stops output; Write then stages and drops after its limit.
    if (failed || stopping) break;
    bool empty;
    {
      std::lock_guard lk(mu_);
      empty = fill_ == 0;
    }
    if (empty && !txEmpty_.exchange(true)) signalWake();
  }
  releaseFd();
}

int CommDriver::gather(int fd, size_t& total) {
  const uint32_t pause = std::max<uint32_t>(4, CharacterTimeMs(CurrentDcb()));
  total = 0;
  uint32_t rounds = 0;
  size_t last = 0;
  for (bool first = true;; first = false) {
    if (last > 0) {
      sleepOn(stopFd_, pause);
      ++rounds;
    }
    ssize_t n;
    do {
      n = read(fd, receive_.data() + total, receive_.size() - total);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) n = 0;
    if (n < 0) return fail(errno);
    total += static_cast<size_t>(n);
    last = static_cast<size_t>(n);
    if (n == 0 || (first && n < 8) || total > 256 || rounds >= 100 / pause ||
        total == receive_.size())
      return 0;
  }
}

int CommDriver::WaitEvents() {
  FdUse use(*this);
  if (!use) return 1;
  const int fd = use.fd();
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitTimeoutMs_.load());
  uint32_t emptyReads = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    if (hasModemLines_ || hasIcount_) timeout = std::min<int>(timeout, static_cast<int>(knobs_.modemPollMs));
    pollfd p[3] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int rc = poll(p, 3, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      fail(errno);
      return 1;
    }
    if (p[1].revents) return 1;  // closed

    uint32_t changed = 0, status = lastModem_, lineErrors = 0;
    bool brk = false;
    if (hasModemLines_) {
      status = readModemStatus(fd);
      changed |= ModemChangeEvents(lastModem_, status);
      lastModem_ = status;
    }
    if (hasIcount_) {
      serial_icounter_struct ic{};
      if (ioctl(fd, TIOCGICOUNT, &ic) == 0) {
        Counts now{ic.cts, ic.dsr, ic.rng, ic.dcd, ic.brk, ic.frame, ic.overrun, ic.parity,
                   ic.buf_overrun};
        // Counters also catch a line that went and came back between two looks.
        if (now.cts != lastCounts_.cts) changed |= kEvCts;
        if (now.dsr != lastCounts_.dsr) changed |= kEvDsr;
        if (now.dcd != lastCounts_.dcd) changed |= kEvRlsd;
        if (now.rng != lastCounts_.rng) changed |= kEvRing;
        brk = now.brk != lastCounts_.brk;
        if (now.frame != lastCounts_.frame) lineErrors |= kCeFrame;
        if (now.overrun != lastCounts_.overrun) lineErrors |= kCeOverrun;
        if (now.parity != lastCounts_.parity) lineErrors |= kCeRxParity;
        if (now.bufOverrun != lastCounts_.bufOverrun) lineErrors |= kCeRxOver;
        lastCounts_ = now;
      } else {
        hasIcount_ = false;
      }
    }
    const bool hangup = p[0].revents & (POLLHUP | POLLERR | POLLNVAL);
    const bool readable = p[0].revents & POLLIN;
    bool txEmpty = false;
    if (p[2].revents & POLLIN) {
      drainEvent(wakeFd_);
      txEmpty = txEmpty_.exchange(false);
    }

    SerialUpStream* up = up_.load();
    int result = 0;
    if (changed && up) up->OnModemStatus(changed, status);
    size_t total = 0;
    if (readable || hangup) {
      int err = gather(fd, total);
      bool eventChar = false;
      if (total > 0) {
        emptyReads = 0;
        const uint8_t evt = CurrentDcb().evtChar;
        eventChar = std::memchr(receive_.data(), evt, total) != nullptr;
        if (up && up->OnReceive(static_cast<uint32_t>(total), receive_.data()) == 0) result = 1;
      }
      // Received bytes go up first; then a vanished device ends the wait. A hangup
      // is kept as the error its next read would give.
      if (err == 0 && hangup) fail(EIO);
      if (err != 0 || hangup) return 1;
      if (brk && up) up->OnBreak();
      if (lineErrors && up) up->OnLineError(lineErrors);
      if (txEmpty) {
        std::lock_guard lk(fdMu_);
        if (closed_) return 1;
      }
      if (txEmpty && up) up->OnTransmitEmpty();
      if (eventChar && up) up->OnEventChar();
      if (total > 0 || changed || brk || lineErrors || txEmpty) return result;
      // Readable yet nothing to read: never spin on it.
      if (++emptyReads > 1000) return 1;
      sleepOn(stopFd_, 1);
      continue;
    }
    if (brk && up) up->OnBreak();
    if (lineErrors && up) up->OnLineError(lineErrors);
    if (txEmpty) {
      {
        std::lock_guard lk(fdMu_);
        if (closed_) return 1;
      }
      if (up) up->OnTransmitEmpty();
    }
    if (changed || brk || lineErrors || txEmpty) return result;
    if (Clock::now() >= deadline) return 2;
  }
}

SerialDrivePtr CreateSerialDrive(const std::string& name, PortSettings& settings,
                                 uint32_t& modemStatus, int32_t option) {
  SerialDriveFactory factory;
  {
    std::lock_guard lk(g_factoryMu);
    factory = g_factory;
  }
  if (factory) return factory(name, settings, modemStatus, option);
  if (!IsComName(name)) return nullptr;
  auto driver = std::make_shared<CommDriver>();
  if (driver->Open(name, settings, modemStatus, option) == 0) return nullptr;
  return driver;
}

void SetSerialDriveFactoryForTest(SerialDriveFactory factory) {
  std::lock_guard lk(g_factoryMu);
  g_factory = std::move(factory);
}

}  // namespace quorin
