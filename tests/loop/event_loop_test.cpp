// The relay's event loop: one-shot arming, a handler that blocks, removal and the end.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/loop/event_loop.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;

// An eventfd and a handler that counts its calls and can be held inside one.
struct Source : LoopHandler {
  explicit Source(EventLoop& l) : loop(l), fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Source() override { close(fd); }
  void Signal() {
    uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  void OnEvents(uint32_t) override {
    const int now = ++inside;
    maxInside = std::max(maxInside.load(), now);
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !hold; });
    }
    uint64_t v;
    (void)read(fd, &v, sizeof v);
    --inside;
    if (rearm) loop.Arm(fd, EPOLLIN, this);
    std::lock_guard lk(mu);
    ++calls;
    cv.notify_all();
  }
  bool WaitCalls(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return calls.load() >= n; });
  }
  void Release() {
    {
      std::lock_guard lk(mu);
      hold = false;
    }
    cv.notify_all();
  }

  EventLoop& loop;
  int fd;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;  // under mu
  std::atomic<bool> rearm{true};
  std::atomic<int> calls{0}, inside{0}, maxInside{0};
};

TEST(EventLoop, AHandlerRunsOnceAtATimeAndOnlyWhileArmed) {
  auto owner = std::make_unique<EventLoop>(EventLoopOptions{.threads = 4});
  EventLoop& loop = *owner;
  Source s(loop);
  s.rearm = false;
  ASSERT_TRUE(loop.Add(s.fd, EPOLLIN, &s));
  s.Signal();
  ASSERT_TRUE(s.WaitCalls(1));
  s.Signal();  // not armed again: nothing runs
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.calls.load(), 1);
  s.rearm = true;
  ASSERT_TRUE(loop.Arm(s.fd, EPOLLIN, &s));
  ASSERT_TRUE(s.WaitCalls(2));
  // Many signals while four threads wait: never two calls at once.
  for (int i = 0; i < 200; ++i) s.Signal();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.maxInside.load(), 1);
  owner.reset();  // the handler has run its last before its source goes
}

// A handler that blocks (a stalled device, a client that reads nothing) holds its
// thread only: the others are served, by a spare thread once every thread is held.
TEST(EventLoop, HandlersThatBlockDoNotStopTheOthers) {
  auto owner = std::make_unique<EventLoop>(EventLoopOptions{.threads = 2, .busyMs = 5, .spareIdleMs = 200});
  EventLoop& loop = *owner;
  Source a(loop), b(loop), c(loop);
  a.hold = b.hold = true;
  for (Source* s : {&a, &b, &c}) ASSERT_TRUE(loop.Add(s->fd, EPOLLIN, s));
  a.Signal();
  b.Signal();
  for (int i = 0; i < 100 && (a.inside.load() + b.inside.load()) < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(a.inside.load() + b.inside.load(), 2) << "both loop threads held";
  c.Signal();
  EXPECT_TRUE(c.WaitCalls(1)) << "no spare thread served the third descriptor";
  EXPECT_GE(loop.Threads(), 3u);
  a.Release();
  b.Release();
  ASSERT_TRUE(a.WaitCalls(1));
  ASSERT_TRUE(b.WaitCalls(1));
  // The spare leaves once idle.
  for (int i = 0; i < 200 && loop.Threads() > 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(loop.Threads(), 2u);
  owner.reset();
}

TEST(EventLoop, RemovedDescriptorsAreNotServedAndTheEndWaitsForHandlers) {
  auto loop = std::make_unique<EventLoop>(EventLoopOptions{.threads = 2});
  Source gone(*loop), busy(*loop);
  ASSERT_TRUE(loop->Add(gone.fd, EPOLLIN, &gone));
  loop->Remove(gone.fd);
  gone.Signal();
  busy.hold = true;
  busy.rearm = false;
  ASSERT_TRUE(loop->Add(busy.fd, EPOLLIN, &busy));
  busy.Signal();
  for (int i = 0; i < 100 && busy.inside.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(busy.inside.load(), 1);
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    busy.Release();
  });
  loop.reset();  // returns only once the held handler has finished
  EXPECT_EQ(busy.calls.load(), 1);
  EXPECT_EQ(gone.calls.load(), 0);
  release.join();
}

}  // namespace
}  // namespace quorin
