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
  GatherRun g;
  Clock::duration wait{};
  GatherWait next = gatherBegin(fd, g, wait);
  const int stopFd = next != GatherWait::kDone ? stopEvent() : -1;
  while (next != GatherWait::kDone) {
    const Wake woke = waitInput(next == GatherWait::kInput ? fd : -1, stopFd, wait);
    next = gatherNext(fd, g, static_cast<GatherWake>(woke), wait);
  }
  total = g.total;
  return g.err;
}

CommDriver::GatherWait CommDriver::gatherBegin(int fd, GatherRun& g, Clock::duration& wait) {
  {
    std::lock_guard lk(gatherMu_);
    g.setting = gathering_;
  }
  g.total = 0;
  settled_ = true;
  switch (g.setting.Mode()) {
    case GatherMode::kOff:
      // No gathering: whatever the device holds goes up now, as much as fits.
      g.err = readMore(fd, g.total, g.got);
      return GatherWait::kDone;
    case GatherMode::kFrame: {
      // Read for each round: a rate the client changed counts from its next byte on.
      const Dcb dcb = CurrentDcb();
      g.gap = FrameGap(dcb);
      g.limit = Clock::now() + FrameHold(dcb);
      return frameRead(fd, g, wait);
    }
    default:
      g.pause = g.setting.Mode() == GatherMode::kFixed ? static_cast<uint32_t>(g.setting.FixedMs())
                                                       : RulePauseMs(CurrentDcb());
      return ruleRead(fd, g, wait);
  }
}

CommDriver::GatherWait CommDriver::gatherNext(int fd, GatherRun& g, GatherWake woke, Clock::duration& wait) {
  if (g.setting.Mode() != GatherMode::kFrame) {
    // A plain pause: whatever ended it, the next read follows.
    gatherPauses_.fetch_add(1, std::memory_order_relaxed);
    ++g.rounds;
    return ruleRead(fd, g, wait);
  }
  switch (woke) {
    case GatherWake::kTimeout:
      if (g.wholeGap) return GatherWait::kDone;  // quiet for a whole gap: the frame is complete
      return frameRead(fd, g, wait);             // the limit: one last read, then cut
    case GatherWake::kInput:
      return frameRead(fd, g, wait);
    default:
      // What came so far goes up; the next wait sees the hangup or the close.
      return GatherWait::kDone;
  }
}

// By the line's rule or a fixed pause: after each read that brought bytes, a pause,
// then the next read, until the line had nothing more or the piece is long enough.
CommDriver::GatherWait CommDriver::ruleRead(int fd, GatherRun& g, Clock::duration& wait) {
  if ((g.err = readMore(fd, g.total, g.got)) != 0 || g.got == 0) return GatherWait::kDone;
  if ((g.first && g.got < 8) || g.total > kLongestFrame || g.rounds >= kMaxPoolGatherDelay / g.pause ||
      g.total == kReceiveSize) {
    // Cut short of a quiet line: more of the burst may follow at once.
    settled_ = false;
    return GatherWait::kDone;
  }
  g.first = false;
  wait = std::chrono::milliseconds(g.pause);
  return GatherWait::kPause;
}

// Frame-true: every piece, short or long, waits until the line has been quiet for
// 3.5 characters, so a frame reaches the client whole. A line that never goes quiet
// still goes up: after kLongestFrame bytes, as by default, or after FrameHold.
CommDriver::GatherWait CommDriver::frameRead(int fd, GatherRun& g, Clock::duration& wait) {
  if ((g.err = readMore(fd, g.total, g.got)) != 0 || g.total == 0) return GatherWait::kDone;
  const auto now = Clock::now();
  if (g.total > kLongestFrame || g.total == kReceiveSize || now >= g.limit) {
    settled_ = false;
    return GatherWait::kDone;
  }
  g.wholeGap = g.limit - now >= g.gap;
  gatherPauses_.fetch_add(1, std::memory_order_relaxed);
  wait = std::min(g.gap, g.limit - now);
  return GatherWait::kInput;
}

}  // namespace quorin
