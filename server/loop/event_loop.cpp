// The epoll loop: a fixed set of threads, a watch that brings in spares while every
// thread is held up in a handler, and one-shot arming so that a descriptor's handler
// never runs on two threads at once.
#include "server/loop/event_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/platform/thread_stack.h"
#include "common/platform/unique_fd.h"

namespace quorin {

// Arming a handler's descriptor, and waiting for an arming to be over.
struct LoopArming {
  static bool Control(int epfd, int op, int fd, uint32_t events, LoopHandler* h) {
    h->loopArming_.fetch_add(1, std::memory_order_acq_rel);
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = h;
    const bool ok = epoll_ctl(epfd, op, fd, &ev) == 0;
    h->loopArming_.fetch_add(1, std::memory_order_release);
    return ok;
  }
  // Before a handler runs: its last arming is over.
  static void Acquire(LoopHandler* h) {
    while (h->loopArming_.load(std::memory_order_acquire) & 1) std::this_thread::yield();
  }
};

struct EventLoop::Shared {
  explicit Shared(EventLoopOptions o) : options(o) {}
  const EventLoopOptions options;
  UniqueFd epfd;
  UniqueFd stopFd;  // level-triggered: once written, every thread sees it
  std::atomic<bool> stopping{false};
  std::atomic<size_t> busy{0};        // threads inside a handler
  std::atomic<uint64_t> handled{0};   // handler calls finished
  std::atomic<bool> watching{false};  // the watch is looking at busy threads
  std::mutex mu;
  std::condition_variable cv;  // the watch's wake-up, and the end of the last thread
  std::atomic<size_t> threads{0};  // changed under mu
  size_t watchers = 0;         // under mu
};

namespace {

using SharedPtr = std::shared_ptr<EventLoop::Shared>;

struct Start {
  SharedPtr s;
  bool spare;
};

void* LoopThread(void* arg);
void* WatchThread(void* arg);

// mu held. False when no thread could be had.
bool StartThreadLocked(const SharedPtr& s, void* (*fn)(void*), bool spare) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  (void)pthread_attr_setstacksize(&attr, ThreadStackBytes(s->options.stackBytes));
  auto start = new Start{s, spare};
  pthread_t id;
  const bool made = pthread_create(&id, &attr, fn, start) == 0;
  pthread_attr_destroy(&attr);
  if (!made) {
    delete start;
    return false;
  }
  if (fn == LoopThread) ++s->threads;
  else ++s->watchers;
  return true;
}

void NoteBusy(const SharedPtr& s, size_t busy) {
  // Only the step to "every thread busy" wakes the watch, and only when it sleeps.
  if (busy < s->threads.load()) return;
  if (s->watching.exchange(true)) return;
  std::lock_guard lk(s->mu);
  s->cv.notify_all();
}

void* LoopThread(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  const SharedPtr s = start->s;
  if (s->options.nice != 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), s->options.nice);
  const int timeout = start->spare ? s->options.spareIdleMs : -1;
  for (;;) {
    epoll_event ev{};
    // One event a call: a handler that blocks holds no other descriptor's event.
    const int n = epoll_wait(s->epfd.get(), &ev, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || s->stopping.load()) break;
    if (n == 0) break;  // a spare with nothing to do
    auto* handler = static_cast<LoopHandler*>(ev.data.ptr);
    if (!handler) continue;
    NoteBusy(s, s->busy.fetch_add(1) + 1);
    LoopArming::Acquire(handler);
    try {
      handler->OnEvents(ev.events);
    } catch (...) {
      // A handler's failure is its own; the loop serves the others.
    }
    s->busy.fetch_sub(1);
    s->handled.fetch_add(1, std::memory_order_relaxed);
  }
  std::lock_guard lk(s->mu);
  --s->threads;
  s->cv.notify_all();
  return nullptr;
}

void* WatchThread(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  const SharedPtr s = start->s;
  std::unique_lock lk(s->mu);
  for (;;) {
    s->cv.wait(lk, [&] { return s->stopping.load() || s->watching.load(); });
    if (s->stopping.load()) break;
    const uint64_t before = s->handled.load();
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(s->options.busyMs));
    lk.lock();
    if (s->stopping.load()) break;
    const bool allBusy = s->busy.load() >= s->threads;
    if (allBusy && s->handled.load() == before) {
      // Every thread has been held up the whole time: one more joins the wait.
      (void)StartThreadLocked(s, LoopThread, true);
      continue;
    }
    if (allBusy) continue;
    s->watching.store(false);
    // A thread that became the last busy one just now found the watch still looking.
    if (s->busy.load() >= s->threads) s->watching.store(true);
  }
  --s->watchers;
  s->cv.notify_all();
  return nullptr;
}

}  // namespace

EventLoop::EventLoop(EventLoopOptions options) : shared_(std::make_shared<Shared>(options)) {
  Shared& s = *shared_;
  s.epfd = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  if (s.epfd.valid()) s.stopFd = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.stopFd.valid()) throw std::system_error(errno, std::generic_category(), "epoll");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  (void)epoll_ctl(s.epfd.get(), EPOLL_CTL_ADD, s.stopFd.get(), &ev);
  size_t n = options.threads;
  if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
  std::lock_guard lk(s.mu);
  for (size_t i = 0; i < n; ++i) (void)StartThreadLocked(shared_, LoopThread, false);
  (void)StartThreadLocked(shared_, WatchThread, false);
}

EventLoop::~EventLoop() {
  Shared& s = *shared_;
  s.stopping.store(true);
  uint64_t one = 1;
  (void)!write(s.stopFd.get(), &one, sizeof one);
  std::unique_lock lk(s.mu);
  s.cv.notify_all();
  // Handlers point into their owners: none may run once the loop is gone.
  s.cv.wait(lk, [&] { return s.threads == 0 && s.watchers == 0; });
}

bool EventLoop::Add(int fd, uint32_t events, LoopHandler* handler) {
  return LoopArming::Control(shared_->epfd.get(), EPOLL_CTL_ADD, fd, events, handler);
}

bool EventLoop::Arm(int fd, uint32_t events, LoopHandler* handler) {
  return LoopArming::Control(shared_->epfd.get(), EPOLL_CTL_MOD, fd, events, handler);
}

void EventLoop::Remove(int fd) { (void)epoll_ctl(shared_->epfd.get(), EPOLL_CTL_DEL, fd, nullptr); }

size_t EventLoop::Threads() const {
  std::lock_guard lk(shared_->mu);
  return shared_->threads;
}

EventLoop& RelayLoop() {
  // Connections' priority, as their threads had.
  static EventLoop& loop = *new EventLoop({.nice = -10});
  return loop;
}

}  // namespace quorin
