#pragma once
// Threads that live long: a task runs on a thread an earlier task left idle, or on
// a new one when none is idle, so a client costs no thread start once the server
// has seen as many at once. A thread idle for longer than its limit ends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quorin {

struct ThreadPoolOptions {
  size_t stackBytes = 0;  // 0: the system's default
  std::chrono::milliseconds idleLimit{5000};
  // Priority each thread asks for once (a wish: refused without the right to raise it).
  int nice = 0;
};

class ThreadPool {
 public:
  explicit ThreadPool(ThreadPoolOptions options);
  // Idle threads leave; a task still running finishes on its thread, which then ends.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs task on an idle thread, or on a new one. False when no thread could be had.
  // A task that throws ends itself only; the thread goes back to the pool.
  bool Run(std::function<void()> task);

  // Threads alive, and those of them waiting for a task.
  size_t Threads() const;
  size_t IdleThreads() const;

  struct Shared;  // with the pool's threads

 private:
  std::shared_ptr<Shared> shared_;
};

// Gives back the pages of the calling thread's stack below its current depth: a
// thread that went deep once (a TLS handshake, a login) and now waits shallow keeps
// only what it uses. What lies below the stack pointer is dead, so nothing is lost.
void ReleaseUnusedStack();

// The server's pools, made on first use and kept to the end of the process (a task
// may still run while the process exits).
ThreadPool& ConnectionThreads();  // a client from accept to close
ThreadPool& PortThreads();        // the port-to-client half of a relay
ThreadPool& LookupThreads();      // reverse lookups of client addresses

}  // namespace quorin
