// CommDriver served by an event loop: the rounds of WaitEvents as steps taken when
// the device or the round's timer is ready, so that no thread waits for the port.
// The device, the timer (and the drained-writer event, for an up-stream that wants
// it) share one epoll set of their own; the loop watches that set, so every step of
// a port runs on one loop thread at a time. Close sets the timer off.
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include "common/platform/unique_fd.h"
#include "server/loop/event_loop.h"
#include "server/serial/comm_driver_linux.h"

namespace quorin {
namespace {

using Clock = std::chrono::steady_clock;

enum Source : uint32_t { kDevice = 0, kWake = 1, kTimer = 2, kSources = 3 };

void drain(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

}  // namespace

class CommDriver::LoopPump final : public LoopHandler {
 public:
  LoopPump(CommDriver& d, EventLoop& loop, LoopRounds rounds, int fd)
      : d_(d), loop_(loop), rounds_(std::move(rounds)), fd_{fd, -1, -1} {}

  bool Start() {
    set_ = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    timer_ = UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!set_.valid() || !timer_.valid()) return false;
    fd_[kTimer] = timer_.get();
    SerialUpStream* up = d_.up_.load();
    wantWake_ = !up || up->WantsTransmitEmpty();
    if (wantWake_ && (fd_[kWake] = d_.wakeEvent()) < 0) return false;
    for (uint32_t s = 0; s < kSources; ++s) {
      if (s == kWake && !wantWake_) continue;
      epoll_event ev{};
      ev.data.u32 = s;
      if (epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd_[s], &ev) != 0) return false;
    }
    deviceIn_ = true;  // switched on below
    if (wantWake_) Watch(kWake);
    StartRound();
    {
      std::lock_guard lk(d_.fdMu_);
      d_.pumpTimer_ = fd_[kTimer];
      if (d_.closed_) SetTimer(Clock::duration::zero(), false);  // closed before the loop got it
    }
    return loop_.Add(set_.get(), EPOLLIN, this);
  }

  void OnEvents(uint32_t) override {
    // Most wake-ups of a relaying port are its bytes: a device without lines to look
    // at is read before the set is asked which of its sources is ready.
    // (Not once closed: a device that never stops sending would hide the close.)
    if (state_ == State::kWaiting && deviceOn_ && heldHangup_ == 0 && !d_.hasModemLines_ && !d_.hasIcount_ &&
        !d_.closing_.load()) {
      const std::optional<bool> go = Guarded<std::optional<bool>>([&] { return TryRead(); });
      if (go) {
        Rearm(*go);
        return;
      }
    }
    bool ready[kSources] = {};
    uint32_t deviceEvents = 0;
    epoll_event evs[kSources];
    const int n = epoll_wait(set_.get(), evs, kSources, 0);
    for (int i = 0; i < n; ++i) {
      const uint32_t s = evs[i].data.u32;
      if (s == kDevice) {
        deviceEvents = evs[i].events;
        if (!deviceOn_) {
          // A hangup is told even while the device is not watched: it is kept for the
          // next wait instead of waking the loop again and again.
          (void)epoll_ctl(set_.get(), EPOLL_CTL_DEL, fd_[kDevice], nullptr);
          deviceIn_ = false;
          heldHangup_ = deviceEvents;
          continue;
        }
      } else {
        watched_[s] = false;
      }
      ready[s] = true;
      if (s == kTimer) drain(fd_[kTimer]);
    }
    if (heldHangup_ != 0 && deviceOn_) {
      ready[kDevice] = true;
      deviceEvents |= heldHangup_;
      heldHangup_ = 0;
    }
    Rearm(Guarded<bool>([&] { return Step(ready, deviceEvents); }));
  }

 private:
  // A step's result, or false (the end, as failed) when an up-stream call threw.
  template <typename T, typename F>
  T Guarded(F&& step) {
    try {
      return step();
    } catch (...) {
      failed_ = true;
      return T{false};
    }
  }

  enum class State { kWaiting, kGathering, kPause };

  void Watch(uint32_t s) {
    if (watched_[s]) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u32 = s;
    if (epoll_ctl(set_.get(), EPOLL_CTL_MOD, fd_[s], &ev) == 0) watched_[s] = true;
  }

  // The device is watched level-triggered: a port that relays without pauses costs no
  // system call to watch it again.
  void Device(bool on) {
    if (on == deviceOn_) return;
    deviceOn_ = on;
    if (!deviceIn_) {
      // Taken out after a hangup: the next look finds it at once.
      if (on && heldHangup_ != 0) SetTimer(Clock::duration::zero(), false);
      return;
    }
    epoll_event ev{};
    ev.events = on ? EPOLLIN : 0;
    ev.data.u32 = kDevice;
    (void)epoll_ctl(set_.get(), EPOLL_CTL_MOD, fd_[kDevice], &ev);
  }

  void SetTimer(Clock::duration wait, bool forRound) {
    timerForRound_ = forRound;
    timerAt_ = Clock::now() + wait;
    wait = std::max(wait, Clock::duration(std::chrono::nanoseconds(1)));
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(wait);
    itimerspec t{};
    t.it_value.tv_sec = static_cast<time_t>(s.count());
    t.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds(wait - s).count());
    (void)timerfd_settime(fd_[kTimer], 0, &t, nullptr);
    Watch(kTimer);
  }

  // A new round: the device is watched, and the timer runs to the round's end or the
  // next look at the modem lines.
  void StartRound() {
    d_.settled_ = true;
    d_.emptyReads_ = 0;
    deadline_ = Clock::now() + std::chrono::milliseconds(d_.waitTimeoutMs_.load());
    KeepWaiting();
  }

  void KeepWaiting() {
    state_ = State::kWaiting;
    const auto now = Clock::now();
    Clock::duration wait = deadline_ - now;
    if (d_.hasModemLines_ || d_.hasIcount_) wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(d_.knobs_.modemPollMs));
    // A round's timer that runs out earlier is left running: it finds the round not
    // yet over and is set again then, so a busy port does not set it every round.
    if (!watched_[kTimer] || !timerForRound_ || timerAt_ > now + wait) SetTimer(wait, true);
    Device(true);
  }

  void Pause(Clock::duration wait, bool newRound) {
    state_ = State::kPause;
    pauseStartsRound_ = newRound;
    SetTimer(wait, false);
    Device(false);
  }

  // False ends the service.
  bool Step(const bool* ready, uint32_t deviceEvents) {
    if (d_.closing_.load()) return Stop();
    switch (state_) {
      case State::kPause:
        if (!ready[kTimer]) return true;
        if (pauseStartsRound_) StartRound();
        else KeepWaiting();
        return true;
      case State::kGathering: {
        // A plain pause ends with its timer only; bytes that come meanwhile wait.
        if (!ready[kTimer] && (!ready[kDevice] || gatherWait_ == GatherWait::kPause)) return true;
        GatherWake woke = GatherWake::kTimeout;
        if (ready[kDevice]) woke = (deviceEvents & EPOLLIN) ? GatherWake::kInput : GatherWake::kHangup;
        Clock::duration wait{};
        const GatherWait next = d_.gatherNext(fd_[kDevice], run_, woke, wait);
        if (next != GatherWait::kDone) return Gather(next, wait);
        return Finish();
      }
      case State::kWaiting:
        break;
    }
    const bool readable = ready[kDevice] && (deviceEvents & EPOLLIN);
    const bool hangup = ready[kDevice] && (deviceEvents & (EPOLLHUP | EPOLLERR));
    bool txEmpty = false;
    if (ready[kWake]) {
      drain(fd_[kWake]);
      txEmpty = d_.txEmpty_.exchange(false);
      Watch(kWake);
    }
    if (!ready[kDevice] && !ready[kTimer] && !txEmpty) return true;
    look_ = d_.lookLines(fd_[kDevice]);
    SerialUpStream* up = d_.up_.load();
    if (look_.changed && up) up->OnModemStatus(look_.changed, look_.status);
    hangup_ = hangup;
    txEmpty_ = txEmpty;
    if (readable || hangup) {
      Clock::duration wait{};
      run_ = GatherRun{};
      const GatherWait next = d_.gatherBegin(fd_[kDevice], run_, wait);
      if (next != GatherWait::kDone) return Gather(next, wait);
      return Finish();
    }
    const int result = d_.deliver(look_, false, false, txEmpty, 0, 0);
    if (result >= 0) return Round(result);
    if (Clock::now() >= deadline_) return Round(2);
    KeepWaiting();
    return true;
  }

  // After a step: watched again, or ended. A close that came during the step (its
  // timer may have been set again by the step) ends it here.
  void Rearm(bool go) {
    if (go && d_.closing_.load()) go = Guarded<bool>([&] { return Stop(); });
    if (go && loop_.Arm(set_.get(), EPOLLIN, this)) return;
    End();
  }

  // Bytes already gathered go up before the close ends the wait.
  bool Stop() {
    if (state_ == State::kGathering) (void)d_.deliver(look_, true, hangup_, txEmpty_, run_.err, run_.total);
    state_ = State::kWaiting;
    return Round(1);
  }

  // The readable branch of a round, without knowing the device is readable: Step's
  // result, or nothing when the device had nothing (the round goes on as if never woken).
  std::optional<bool> TryRead() {
    look_ = LineLook{};
    hangup_ = false;
    txEmpty_ = false;
    run_ = GatherRun{};
    Clock::duration wait{};
    const GatherWait next = d_.gatherBegin(fd_[kDevice], run_, wait);
    if (next == GatherWait::kDone && run_.total == 0 && run_.err == 0) {
      d_.returnLentBlock();
      return std::nullopt;
    }
    return next != GatherWait::kDone ? Gather(next, wait) : Finish();
  }

  bool Gather(GatherWait next, Clock::duration wait) {
    state_ = State::kGathering;
    gatherWait_ = next;
    SetTimer(wait, false);
    Device(next == GatherWait::kInput);
    return true;
  }

  // The round's bytes are read: up they go.
  bool Finish() {
    const int result = d_.deliver(look_, true, hangup_, txEmpty_, run_.err, run_.total);
    if (result >= 0) return Round(result);
    // Readable yet nothing to read: never spin on it.
    if (++d_.emptyReads_ > 1000) return Round(1);
    Pause(std::chrono::milliseconds(1), false);
    return true;
  }

  bool Round(int result) {
    if (!rounds_.round(result)) return false;
    // A round whose gathering already waited out a quiet line needs no more
    // build-up: the next bytes are a new burst and go through the rule again.
    if (rounds_.settlePause && !d_.settled_) {
      Pause(std::chrono::milliseconds(1), true);
      return true;
    }
    StartRound();
    return true;
  }

  void End() {
    loop_.Remove(set_.get());
    {
      std::lock_guard lk(d_.fdMu_);
      d_.pumpTimer_ = -1;
    }
    // What the rounds held up goes back before the owner hears of the end.
    d_.returnLentBlock();
    d_.releaseFd();
    LoopRounds rounds = std::move(rounds_);
    const bool failed = failed_;
    delete this;
    rounds.ended(failed);
  }

  CommDriver& d_;
  EventLoop& loop_;
  LoopRounds rounds_;
  int fd_[kSources];
  UniqueFd set_;    // the port's own epoll set
  UniqueFd timer_;  // fd_[kTimer]
  bool watched_[kSources] = {};  // one-shot sources (not the device) armed
  bool deviceOn_ = false;         // the device is watched for input
  bool deviceIn_ = false;         // the device is in the set
  uint32_t heldHangup_ = 0;       // a hangup seen while the device was not watched
  bool timerForRound_ = false;
  Clock::time_point timerAt_{};
  bool wantWake_ = false;
  bool failed_ = false;
  State state_ = State::kWaiting;
  bool pauseStartsRound_ = false;
  Clock::time_point deadline_{};
  // The round being gathered.
  GatherRun run_;
  GatherWait gatherWait_ = GatherWait::kDone;
  LineLook look_;
  bool hangup_ = false;
  bool txEmpty_ = false;
};

bool CommDriver::ServeOnLoop(EventLoop& loop, LoopRounds rounds) {
  int fd = -1;
  if (!acquireFd(fd)) return false;
  auto pump = std::make_unique<LoopPump>(*this, loop, std::move(rounds), fd);
  if (!pump->Start()) {
    pump.reset();
    releaseFd();
    return false;
  }
  (void)pump.release();  // ends itself
  return true;
}

}  // namespace quorin
