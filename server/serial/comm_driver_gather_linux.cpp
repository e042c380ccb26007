// Receive gathering of CommDriver: how long a read waits for the rest of a burst
// before the bytes go up.
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "server/serial/comm_driver_linux.h"

namespace quorin {
namespace {

using Clock = std::chrono::steady_clock;

enum class Wake { kTimeout, kInput, kHangup, kStop };

// Waits up to `wait` for input on fd (-1: none, a plain pause) or for the stop event.
Wake waitInput(int fd, int stopFd, Clock::duration wait) {
  // The pause is the byte's delay on the wire: the kernel's default 50 us of timer
  // slack would be added to every gathered reply.
  static thread_local const bool tight = prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
  (void)tight;
  const auto until = Clock::now() + wait;
  for (;;) {
    const auto left = std::max(until - Clock::now(), Clock::duration::zero());
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec ts{static_cast<time_t>(s.count()),
                      static_cast<long>(std::chrono::nanoseconds(left - s).count())};
    pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
    const int rc = ppoll(p, fd >= 0 ? 2 : 1, &ts, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return Wake::kTimeout;
    if (p[0].revents) return Wake::kStop;
    return (p[1].revents & POLLIN) ? Wake::kInput : Wake::kHangup;
  }
}

}  // namespace

int CommDriver::readMore(int fd, size_t& total, size_t& got) {
  if (!receive_) {
    receive_ = LendReadBlock();
    receiveSize_ = kFirstReceiveSize;
  }
  ssize_t n;
  do {
    n = read(fd, receive_.get() + total, receiveSize_ - total);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) n = 0;
  if (n < 0) return fail(errno);
  got = static_cast<size_t>(n);
  total += got;
  if (total == receiveSize_ && receiveSize_ < kReceiveSize) {
    // A full read: the device has more than fits; the next read takes twice as much.
    const size_t size = std::min(receiveSize_ * 2, kReceiveSize);
    ReadBuffer bigger = OwnedReadBuffer(size);
    std::copy_n(receive_.get(), total, bigger.get());
    receive_ = std::move(bigger);
    receiveSize_ = size;
  }
  return 0;
}

int CommDriver::gather(int fd, size_t& total) {
  const GatherSetting setting = [this] {
    std::lock_guard lk(gatherMu_);
    return gathering_;
  }();
  total = 0;
  settled_ = true;
  size_t got = 0;
  if (setting.Mode() == GatherMode::kOff) {
    // No gathering: whatever the device holds goes up now, as much as fits.
    return readMore(fd, total, got);
  }
  if (setting.Mode() == GatherMode::kFrame) return gatherFrame(fd, total);
  const uint32_t pause = setting.Mode() == GatherMode::kFixed
                             ? static_cast<uint32_t>(setting.FixedMs())
                             : RulePauseMs(CurrentDcb());
  uint32_t rounds = 0;
  for (bool first = true;; first = false) {
    if (got > 0) {
      waitInput(-1, stopFd_, std::chrono::milliseconds(pause));
      gatherPauses_.fetch_add(1, std::memory_order_relaxed);
      ++rounds;
    }
    if (int err = readMore(fd, total, got)) return err;
    if (got == 0) return 0;
    if ((first && got < 8) || total > kLongestFrame || rounds >= kMaxPoolGatherDelay / pause ||
        total == kReceiveSize) {
      // Cut short of a quiet line: more of the burst may follow at once.
      settled_ = false;
      return 0;
    }
  }
}

// Frame-true: every piece, short or long, waits until the line has been quiet for
// 3.5 characters, so a frame reaches the client whole. A line that never goes quiet
// still goes up: after kLongestFrame bytes, as by default, or after FrameHold.
int CommDriver::gatherFrame(int fd, size_t& total) {
  // Read for each round: a rate the client changed counts from its next byte on.
  const Dcb dcb = CurrentDcb();
  const Clock::duration gap = FrameGap(dcb);
  const auto limit = Clock::now() + FrameHold(dcb);
  for (;;) {
    size_t got = 0;
    if (int err = readMore(fd, total, got)) return err;
    if (total == 0) return 0;
    const auto now = Clock::now();
    if (total > kLongestFrame || total == kReceiveSize || now >= limit) break;
    const bool wholeGap = limit - now >= gap;
    gatherPauses_.fetch_add(1, std::memory_order_relaxed);
    switch (waitInput(fd, stopFd_, std::min(gap, limit - now))) {
      case Wake::kTimeout:
        if (wholeGap) return 0;  // quiet for a whole gap: the frame is complete
        break;                   // the limit: one last read, then cut
      case Wake::kInput:
        break;
      case Wake::kHangup:
      case Wake::kStop:
        // What came so far goes up; the next wait sees the hangup or the close.
        return 0;
    }
  }
  settled_ = false;
  return 0;
}

}  // namespace quorin
