#pragma once
// A few threads that wait on epoll for many descriptors and run what each one's
// readiness calls for. A descriptor is watched once per arming: its handler runs on
// one loop thread at a time and arms it again when it wants more. A thread takes one
// ready event at a time, so a handler that blocks holds up only its own thread; when
// every loop thread has been busy in a handler for a while, a spare thread joins the
// wait, and leaves once idle.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorin {

class LoopHandler {
 public:
  virtual ~LoopHandler() = default;
  // events: the EPOLL* bits found ready.
  virtual void OnEvents(uint32_t events) = 0;

 private:
  friend struct LoopArming;
  // Odd while an arming runs; even once it is over (a release). A thread about to run
  // the handler waits for it to be even (an acquire), so that what the handler did
  // up to its arming, the arming included, is seen by the thread that runs it next.
  // The kernel orders the two already; tools that check threads do not see that.
  std::atomic<uint32_t> loopArming_{0};
};

struct EventLoopOptions {
  size_t threads = 0;  // 0: one per processor, at least 2 and at most 8
  size_t stackBytes = 512 * 1024;
  int nice = 0;  // priority each thread asks for once (a wish)
  // All threads busy in handlers this long brings a spare thread in.
  int busyMs = 5;
  int spareIdleMs = 5000;
};

class EventLoop {
 public:
  explicit EventLoop(EventLoopOptions options = {});
  // Threads are told to leave; a handler still running finishes first.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches fd for events (EPOLLIN, EPOLLOUT ...) once; handler must outlive the
  // watch. False with errno when epoll refuses.
  bool Add(int fd, uint32_t events, LoopHandler* handler);
  // Watches fd once more, after its handler ran.
  bool Arm(int fd, uint32_t events, LoopHandler* handler);
  // No more events for fd. A handler already called for it still runs to its end.
  void Remove(int fd);

  // Loop threads alive, spares included.
  size_t Threads() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The relay's loop, made on first use and kept to the end of the process.
EventLoop& RelayLoop();

}  // namespace quorin
