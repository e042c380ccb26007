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
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include "common/serial/port_map.h"
#include "server/serial/serial_lock_linux.h"

namespace quorin {
namespace {

using Clock = std::chrono::steady_clock;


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


CommDriver::CommDriver(const CommDriverKnobs& knobs) : knobs_(knobs) {}

int CommDriver::lazyEvent(std::atomic<int>& slot, bool happened) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    fail(errno);
    return -1;  // waits then run to their time
  }
  if (happened) writeEvent(fd);  // before anyone waited for it
  slot.store(fd);
  return fd;
}

int CommDriver::stopEvent() {
  if (int fd = stopFd_.load(); fd >= 0) return fd;
  std::lock_guard lk(fdMu_);
  if (int fd = stopFd_.load(); fd >= 0) return fd;
  return lazyEvent(stopFd_, closed_);
}

int CommDriver::wakeEvent() {
  if (int fd = wakeFd_.load(); fd >= 0) return fd;
  std::lock_guard lk(fdMu_);
  if (int fd = wakeFd_.load(); fd >= 0) return fd;
  return lazyEvent(wakeFd_, txEmpty_.load());
}

CommDriver::~CommDriver() {
  Close();
  {
    std::lock_guard lk(writerMu_);
    if (writer_.joinable()) writer_.join();
  }
  if (stopFd_ >= 0) close(stopFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

int CommDriver::fail(int err) {
  lastError_.store(err);
  return err;
}

int CommDriver::failOutput(int err) {
  int none = 0;
  outputError_.compare_exchange_strong(none, err);
  return fail(err);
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

void CommDriver::SetGatherDelay(GatherSetting setting) {
  std::lock_guard lk(gatherMu_);
  gathering_ = setting;
}

int CommDriver::Open(const std::string& name, PortSettings& settings, uint32_t& modemStatus,
                     int32_t /*option*/) {
  if (!IsComName(name)) return 0;
  std::string device = ResolveComPort(name);
  if (device.empty()) return 0;
  return OpenDevice(device, settings, modemStatus);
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
  {
    std::lock_guard lk(writerMu_);
    if (writer_.joinable()) writer_.join();
  }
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
  // The settings as found tell a tty from anything else; the opening settings are
  // worked out from them without reading them again.
  termios found{};
  if (tcgetattr(fd, &found) != 0) return giveUp(ENOTTY);
  // Each open has its own file description, so this also keeps two connections
  // of this process apart.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return giveUp(errno);
  // Exclusive only once the port is ours: the flag would outlive a refused open
  // and shut out the holder of the lock file.
  int lockErr = 0;
  if (!TakeSerialLock(knobs_.lockFolder, path, fd, this, lockFile_, lockErr)) return giveUp(EBUSY);
  if (lockErr != 0) fail(lockErr);
  {
    std::lock_guard lk(recordMu_);
    device_ = path;
  }
  if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) fail(errno);
  if (tcflush(fd, TCIOFLUSH) != 0) fail(errno);

  Dcb previous{};
  readDevice(fd, previous, true, &found);
  Dcb opening = OpeningDcb(previous);
  applyDcb(fd, opening, &found);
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

  if (stopFd_ >= 0) drainEvent(stopFd_);
  if (wakeFd_ >= 0) drainEvent(wakeFd_);
  txEmpty_.store(false);
  closing_.store(false);
  {
    std::lock_guard lk(mu_);
    fill_ = 0;
    stop_ = false;
    writerBusy_ = false;
    writerDead_ = false;
    writerStarted_ = false;  // started by the first Write that has to stage bytes
  }
  {
    std::lock_guard lk(fdMu_);
    fd_ = fd;
    closed_ = false;
    fdUsers_ = 0;
  }
  return 1;
}

void CommDriver::startWriter() {
  int fd = -1;
  bool ok = acquireFd(fd);  // the writer's use, released when it ends
  if (ok) {
    std::lock_guard lk(writerMu_);
    try {
      writer_ = std::thread([this] { writerMain(); });
    } catch (const std::system_error& e) {
      fail(e.code().value());
      ok = false;
      releaseFd();
    }
  }
  if (!ok) {
    // Output stops as after a failed write: staged bytes are dropped after the limit.
    std::lock_guard lk(mu_);
    writerDead_ = true;
  }
}

int CommDriver::Close() {
  int stop = -1;
  {
    std::lock_guard lk(fdMu_);
    if (closed_) return 1;
    closed_ = true;
    closing_.store(true);
    stop = stopFd_.load();
    if (pumpTimer_ >= 0) {
      // The loop serving the port looks at once and finds it closed.
      itimerspec now{};
      now.it_value.tv_nsec = 1;
      (void)timerfd_settime(pumpTimer_, 0, &now, nullptr);
    }
  }
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (stop >= 0) writeEvent(stop);  // wakes the writer's poll and a WaitEvents in progress
  std::thread writer;
  {
    std::lock_guard lk(writerMu_);
    if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer = std::move(writer_);
  }
  // A writer started after this look sees stop_ at once; the destructor joins it.
  if (writer.joinable()) writer.join();
  // A WaitEvents or setting call still running closes the port when it leaves.
  std::lock_guard lk(fdMu_);
  if (fdUsers_ == 0) closeFdLocked();
  return 1;
}

uint32_t CommDriver::readModemStatus(int fd) {
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) {
    if (noLines(errno)) hasModemLines_ = false;
    return 0;
  }
  return ModemStatusFromLines(lines);
}

DriveResult CommDriver::ApplySettings(const PortSettings& settings) {
  Dcb d = DcbFromPortSettings(settings);
  {
    // The record takes the values even when the device refuses some of them.
    std::lock_guard lk(recordMu_);
    record_ = d;
  }
  FdUse use(*this);
  return DriveResult{use ? applyDcb(use.fd(), d) : 0};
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

DriveResult CommDriver::Escape(EscapeCode code) {
  FdUse use(*this);
  if (!use) return {};
  const int fd = use.fd();
  int rc = 0, dtr = TIOCM_DTR, rts = TIOCM_RTS;
  switch (code) {
    case EscapeCode::kSetXoff:
      rc = tcflow(fd, TCOOFF);
      break;
    case EscapeCode::kSetXon:
      rc = tcflow(fd, TCOON);
      break;
    case EscapeCode::kSetRts:
      rc = ioctl(fd, TIOCMBIS, &rts);
      break;
    case EscapeCode::kClrRts:
      rc = ioctl(fd, TIOCMBIC, &rts);
      break;
    case EscapeCode::kSetDtr:
      rc = ioctl(fd, TIOCMBIS, &dtr);
      break;
    case EscapeCode::kClrDtr:
      rc = ioctl(fd, TIOCMBIC, &dtr);
      break;
    case EscapeCode::kSetBreak:
      rc = ioctl(fd, TIOCSBRK);
      break;
    case EscapeCode::kClrBreak:
      rc = ioctl(fd, TIOCCBRK);
      break;
    default: rc = -1; errno = EINVAL; break;
  }
  return DriveResult{rc != 0 ? fail(errno) : 0};
}

DriveResult CommDriver::Purge(uint32_t flags) {
  if (flags & kPurgeTxClear) {
    std::lock_guard lk(mu_);
    fill_ = 0;
  }
  FdUse use(*this);
  if (!use) return {};
  int rc = 0;
  if ((flags & kPurgeTxClear) && (flags & kPurgeRxClear)) {
    rc = tcflush(use.fd(), TCIOFLUSH);
  } else if (flags & kPurgeTxClear) {
    rc = tcflush(use.fd(), TCOFLUSH);
  } else if (flags & kPurgeRxClear) {
    rc = tcflush(use.fd(), TCIFLUSH);
  }
  return DriveResult{rc != 0 ? fail(errno) : 0};
}

void CommDriver::reportTxEmpty() {
  SerialUpStream* up = up_.load();
  if (up && !up->WantsTransmitEmpty()) return;
  if (txEmpty_.exchange(true)) return;
  // Nobody waits for it before the event is made: it is written then (wakeEvent).
  const int fd = wakeFd_.load();
  if (fd >= 0) writeEvent(fd);
}

CommDriver::LineLook CommDriver::lookLines(int fd) {
  LineLook l;
  l.status = lastModem_;
  if (hasModemLines_) {
    l.status = readModemStatus(fd);
    l.changed |= ModemChangeEvents(lastModem_, l.status);
    lastModem_ = l.status;
  }
  if (hasIcount_) {
    serial_icounter_struct ic{};
    if (ioctl(fd, TIOCGICOUNT, &ic) == 0) {
      Counts now{ic.cts, ic.dsr, ic.rng, ic.dcd, ic.brk, ic.frame, ic.overrun, ic.parity, ic.buf_overrun};
      // Counters also catch a line that went and came back between two looks.
      if (now.cts != lastCounts_.cts) l.changed |= kEvCts;
      if (now.dsr != lastCounts_.dsr) l.changed |= kEvDsr;
      if (now.dcd != lastCounts_.dcd) l.changed |= kEvRlsd;
      if (now.rng != lastCounts_.rng) l.changed |= kEvRing;
      l.brk = now.brk != lastCounts_.brk;
      if (now.frame != lastCounts_.frame) l.lineErrors |= kCeFrame;
      if (now.overrun != lastCounts_.overrun) l.lineErrors |= kCeOverrun;
      if (now.parity != lastCounts_.parity) l.lineErrors |= kCeRxParity;
      if (now.bufOverrun != lastCounts_.bufOverrun) l.lineErrors |= kCeRxOver;
      lastCounts_ = now;
    } else {
      hasIcount_ = false;
    }
  }
  return l;
}

int CommDriver::deliver(const LineLook& l, bool read, bool hangup, bool txEmpty, int err, size_t total) {
  SerialUpStream* up = up_.load();
  int result = 0;
  bool eventChar = false;
  if (read) {
    if (total > 0) {
      emptyReads_ = 0;
      const uint8_t evt = CurrentDcb().evtChar;
      eventChar = std::memchr(receive_.get(), evt, total) != nullptr;
      if (up && up->OnReceive(static_cast<uint32_t>(total), receive_.get()) == 0) result = 1;
    }
    returnLentBlock();
    // Received bytes go up first; then a vanished device ends the wait. A hangup
    // is kept as the error its next read would give.
    if (err == 0 && hangup) fail(EIO);
    if (err != 0 || hangup) return 1;
  }
  if (l.brk && up) up->OnBreak();
  if (l.lineErrors && up) up->OnLineError(l.lineErrors);
  if (txEmpty) {
    {
      std::lock_guard lk(fdMu_);
      if (closed_) return 1;
    }
    if (up) up->OnTransmitEmpty();
  }
  if (eventChar && up) up->OnEventChar();
  if (total > 0 || l.changed || l.brk || l.lineErrors || txEmpty) return result;
  return -1;
}

int CommDriver::WaitEvents() {
  settled_ = true;
  FdUse use(*this);
  if (!use) return 1;
  const int fd = use.fd();
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitTimeoutMs_.load());
  emptyReads_ = 0;
  const int stopFd = stopEvent();
  SerialUpStream* wants = up_.load();
  const int wakeFd = !wants || wants->WantsTransmitEmpty() ? wakeEvent() : -1;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    if (hasModemLines_ || hasIcount_) timeout = std::min<int>(timeout, static_cast<int>(knobs_.modemPollMs));
    pollfd p[3] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int rc = poll(p, 3, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      fail(errno);
      return 1;
    }
    if (p[1].revents) return 1;  // closed

    const LineLook l = lookLines(fd);
    const bool hangup = p[0].revents & (POLLHUP | POLLERR | POLLNVAL);
    const bool readable = p[0].revents & POLLIN;
    bool txEmpty = false;
    if (p[2].revents & POLLIN) {
      drainEvent(wakeFd);
      txEmpty = txEmpty_.exchange(false);
    }
    SerialUpStream* up = up_.load();
    if (l.changed && up) up->OnModemStatus(l.changed, l.status);
    size_t total = 0;
    int err = 0;
    if (readable || hangup) err = gather(fd, total);
    const int result = deliver(l, readable || hangup, hangup, txEmpty, err, total);
    if (result >= 0) return result;
    if (readable || hangup) {
      // Readable yet nothing to read: never spin on it.
      if (++emptyReads_ > 1000) return 1;
      sleepOn(stopFd, 1);
      continue;
    }
    if (Clock::now() >= deadline) return 2;
  }
}

SerialPorts::SerialPorts(std::string lockFolder, SerialDriveFactory factory)
    : lockFolder_(std::move(lockFolder)), factory_(std::move(factory)) {}

SerialDrivePtr SerialPorts::Open(const std::string& name, PortSettings& settings,
                                 uint32_t& modemStatus, int32_t option, int* openError) const {
  if (openError) *openError = 0;
  if (factory_) return factory_(name, settings, modemStatus, option);
  if (!IsComName(name)) return nullptr;
  CommDriverKnobs knobs;
  knobs.lockFolder = lockFolder_;
  auto driver = std::make_shared<CommDriver>(knobs);
  if (driver->Open(name, settings, modemStatus, option) == 0) {
    if (openError) *openError = driver->LastError();
    return nullptr;
  }
  return driver;
}

}  // namespace quorin
