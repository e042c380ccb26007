// The output side of CommDriver: Write, the writer thread and the direct path.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "server/serial/comm_driver_linux.h"

namespace quorin {

DriveResult CommDriver::TransmitImmediate(uint8_t byte) {
  FdUse use(*this);
  if (!use) return {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = write(use.fd(), &byte, 1);
    if (n == 1) return {};
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd p[2] = {{use.fd(), POLLOUT, 0}, {stopEvent(), POLLIN, 0}};
    if (poll(p, 2, 100) <= 0 || p[1].revents) break;
  }
  return DriveResult{fail(errno)};
}

size_t CommDriver::writeDirectLocked(int fd, const uint8_t* bytes, size_t count, bool& full) {
  full = false;
  if (fill_ != 0 || writerBusy_ || stop_ || writerDead_) return 0;
  size_t off = 0;
  while (off < count) {
    ssize_t w = write(fd, bytes + off, count - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // EAGAIN: the device is full for now. Any other error the writer meets too,
    // and output stops as it would without this path.
    const int err = w < 0 ? errno : 0;
    if (w < 0 && err != EAGAIN) failOutput(err);
    full = err == EAGAIN;
    break;
  }
  return off;
}

bool CommDriver::awaitRoom(int fd, uint32_t ms) {
  pollfd p[2] = {{fd, POLLOUT, 0}, {stopEvent(), POLLIN, 0}};
  int rc = poll(p, 2, static_cast<int>(ms));
  return rc > 0 && !p[1].revents && (p[0].revents & POLLOUT);
}

DriveResult CommDriver::Write(uint32_t count, const uint8_t* bytes) {
  // The descriptor stays open for the whole Write, direct writes and waits included.
  FdUse use(*this);
  if (!use) return {};
  auto result = [this] { return DriveResult{outputError_.load()}; };
  SerialUpStream* up = up_.load();
  size_t done = 0;
  uint32_t stalled = 0;
  bool sentDirect = false;
  auto lastLook = std::chrono::steady_clock::now();
  for (;;) {
    size_t direct = 0, queued = 0;
    bool full = false, start = false;
    {
      std::lock_guard lk(mu_);
      // Nothing staged and the writer idle: the device takes what it can right now.
      // A device that is only full for now is waited for here, so the bytes keep
      // going straight out in large pieces; otherwise the rest is staged behind.
      direct = writeDirectLocked(use.fd(), bytes + done, count - done, full);
      done += direct;
      sentDirect = sentDirect || direct > 0;
      if (!full) {
        queued = std::min(kStagingSize - fill_, static_cast<size_t>(count) - done);
        if (queued > 0) std::memcpy(staging_ + fill_, bytes + done, queued);
        fill_ += queued;
        // The writer thread only exists once something has to wait for it.
        start = queued > 0 && !writerStarted_ && !writerDead_ && !stop_;
        if (start) writerStarted_ = true;
      }
    }
    if (start) startWriter();
    if (queued > 0) cv_.notify_all();
    done += queued;
    if (done == count) {
      // All of it went straight out: the writer will not report the empty transmitter.
      if (sentDirect && queued == 0) reportTxEmpty();
      if (up) up->OnWriteQueued();
      return result();
    }
    if (up && up->suspended.load() == 0) up->FlowControl(FlowEvent::kPause);
    if (full) {
      bool room = awaitRoom(use.fd(), knobs_.writeRoundMs);
      {
        std::lock_guard lk(mu_);
        if (stop_) return result();
      }
      // A port that keeps taking bytes would keep this loop going for as long as
      // the client sent; a client that has gone still ends it within a round.
      auto now = std::chrono::steady_clock::now();
      bool look = !room || now - lastLook >= std::chrono::milliseconds(knobs_.writeRoundMs);
      if (look) {
        lastLook = now;
        if (up && up->FlowControl(FlowEvent::kLiveness) == 0) return result();
      }
      if (direct > 0) {
        stalled = 0;
        continue;
      }
      // The port has not taken anything for seconds: nothing is staged, the rest goes.
      if (++stalled >= knobs_.writeStallRounds) return result();
      continue;
    }
    {
      // A round lasts its full length while the port takes nothing; once the writer
      // has taken the staged bytes there is no reason to wait on.
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::milliseconds(knobs_.writeRoundMs),
                   [&] { return stop_ || fill_ < kStagingSize; });
      if (stop_) return result();
    }
    if (up && up->FlowControl(FlowEvent::kLiveness) == 0) return result();
    stalled = queued > 0 || direct > 0 ? 0 : stalled + 1;
    if (stalled >= knobs_.writeStallRounds) {
      // The port has not taken anything for seconds: give up on this output.
      std::lock_guard lk(mu_);
      fill_ = 0;
      return result();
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
      pollfd p[2] = {{fd, POLLOUT, 0}, {stopEvent(), POLLIN, 0}};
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
    if (empty) reportTxEmpty();
  }
  {
    std::lock_guard lk(mu_);
    writerDead_ = true;
    writerBusy_ = false;
  }
  releaseFd();
}

}  // namespace quorin
