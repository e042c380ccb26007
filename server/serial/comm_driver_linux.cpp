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


CommDriver::CommDriver(const CommDriverKnobs& knobs) : knobs_(knobs) {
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
  {
    std::lock_guard lk(writerMu_);
    if (writer_.joinable()) writer_.join();
  }
  close(stopFd_);
  close(wakeFd_);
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

  drainEvent(stopFd_);
  drainEvent(wakeFd_);
  txEmpty_.store(false);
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
  if (!txEmpty_.exchange(true)) writeEvent(wakeFd_);
}

int CommDriver::WaitEvents() {
  settled_ = true;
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
        eventChar = std::memchr(receive_.get(), evt, total) != nullptr;
        if (up && up->OnReceive(static_cast<uint32_t>(total), receive_.get()) == 0) result = 1;
      }
      if (receiveSize_ == kFirstReceiveSize) {
        receive_.reset();
        receiveSize_ = 0;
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
