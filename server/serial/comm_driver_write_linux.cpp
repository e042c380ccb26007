// The output side of CommDriver: Write, the writer thread and the direct path.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "server/serial/comm_driver_linux.h"

namespace quorin {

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

size_t CommDriver::writeDirectLocked(const uint8_t* bytes, size_t count) {
  // The writer holds its use of the descriptor until it has seen stop_ or set
  // writerDead_ under mu_, so writeFd_ is open while we hold mu_.
  if (fill_ != 0 || writerBusy_ || stop_ || writerDead_ || writeFd_ < 0) return 0;
  size_t off = 0;
  while (off < count) {
    ssize_t w = write(writeFd_, bytes + off, count - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // EAGAIN: the device is full, the writer waits for it. Any other error the
    // writer meets too, and output stops as it would without this path.
    if (w < 0 && errno != EAGAIN) failOutput(errno);
    break;
  }
  return off;
}

int CommDriver::Write(uint32_t count, const uint8_t* bytes) {
  SerialUpStream* up = up_.load();
  size_t done = 0;
  uint32_t stalled = 0;
  for (;;) {
    size_t direct = 0, queued = 0;
    {
      std::lock_guard lk(mu_);
      // Nothing staged and the writer idle: the device takes what it can right now,
      // and only the rest goes through the staging buffer, behind it.
      direct = writeDirectLocked(bytes + done, count - done);
      done += direct;
      queued = std::min(kStagingSize - fill_, static_cast<size_t>(count) - done);
      if (queued > 0) std::memcpy(staging_ + fill_, bytes + done, queued);
      fill_ += queued;
    }
    if (queued > 0) cv_.notify_all();
    done += queued;
    if (done == count) {
      // All of it went straight out: the writer will not report the empty transmitter.
      if (direct > 0 && queued == 0 && !txEmpty_.exchange(true)) signalWake();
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
    stalled = queued > 0 || direct > 0 ? 0 : stalled + 1;
    if (stalled >= knobs_.writeStallRounds) {
      // The port has not taken anything for seconds: give up on this output.
      std::lock_guard lk(mu_);
      fill_ = 0;
      return 1;
    }
  }
}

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
      writerBusy_ = true;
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
        failOutput(errno);
        failed = true;
        break;
      }
      pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) {
        failOutput(errno);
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
      writerBusy_ = false;
      empty = fill_ == 0;
    }
    if (empty && !txEmpty_.exchange(true)) signalWake();
  }
  {
    std::lock_guard lk(mu_);
    writerDead_ = true;
    writerBusy_ = false;
  }
  releaseFd();
}

}  // namespace quorin
