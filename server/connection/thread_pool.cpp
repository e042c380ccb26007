// Threads kept for the next task, started as demand grows and ended when idle.
#include "server/connection/thread_pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "common/platform/thread_stack.h"
#include "server/logging/log.h"

namespace quorin {
namespace {

constexpr int kConnectionNice = -10;
// Kept below the stack pointer when the rest is given back: the frames of the call
// that gives it back, and the next few calls, without faulting pages in again.
constexpr uintptr_t kStackMargin = 1024;
constexpr std::chrono::milliseconds kIdleLimit{5000};

}  // namespace

struct ThreadPool::Shared {
  explicit Shared(ThreadPoolOptions o) : options(o) {}
  const ThreadPoolOptions options;
  std::mutex mu;
  std::condition_variable work;
  std::deque<std::function<void()>> queue;  // tasks no thread has taken yet
  size_t threads = 0;
  size_t idle = 0;  // threads waiting for a task
  bool stopping = false;
};

namespace {

using SharedPtr = std::shared_ptr<ThreadPool::Shared>;

void RunTask(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // Escaping the thread would end the server; the connection closes on its own.
    try {
      LogEvent(LogRecord{.event = "ERROR", .comment = "Connection thread failed"});
    } catch (...) {
    }
  }
}

// The pool's shared part lives as long as its last thread.
void* PoolWorker(void* arg) {
  const SharedPtr s = std::move(*std::unique_ptr<SharedPtr>(static_cast<SharedPtr*>(arg)));
  if (s->options.nice != 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), s->options.nice);
  std::unique_lock lk(s->mu);
  for (;;) {
    if (s->queue.empty()) {
      if (s->stopping) break;
      ++s->idle;
      const bool got =
          s->work.wait_for(lk, s->options.idleLimit, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!got || s->queue.empty()) break;
    }
    std::function<void()> task = std::move(s->queue.front());
    s->queue.pop_front();
    lk.unlock();
    RunTask(task);
    // What the task captured goes now, not when the next one comes.
    task = nullptr;
    ReleaseUnusedStack();
    errno = 0;
    lk.lock();
  }
  --s->threads;
  return nullptr;
}

}  // namespace

void ReleaseUnusedStack() {
  // The lowest usable address of this thread's stack, looked up once per thread.
  thread_local uintptr_t low = [] {
    uintptr_t at = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) at = reinterpret_cast<uintptr_t>(addr);
      pthread_attr_destroy(&attr);
    }
    return at;
  }();
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (low == 0 || here < low + kStackMargin + page) return;
  const uintptr_t start = (low + page - 1) & ~(page - 1);
  const uintptr_t end = (here - kStackMargin) & ~(page - 1);
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

ThreadPool::ThreadPool(ThreadPoolOptions options) : shared_(std::make_shared<Shared>(options)) {}

ThreadPool::~ThreadPool() {
  std::lock_guard lk(shared_->mu);
  shared_->stopping = true;
  shared_->work.notify_all();
}

bool ThreadPool::Run(std::function<void()> task) {
  SharedPtr& s = shared_;
  std::lock_guard lk(s->mu);
  if (s->stopping) return false;
  s->queue.push_back(std::move(task));
  // Every idle thread takes one task when woken; more tasks than idle threads need
  // a new thread, or a task would wait for another client's to end.
  if (s->queue.size() <= s->idle) {
    s->work.notify_one();
    return true;
  }
  pthread_attr_t attr;
  bool made = pthread_attr_init(&attr) == 0;
  if (made) {
    (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (s->options.stackBytes > 0) (void)pthread_attr_setstacksize(&attr, ThreadStackBytes(s->options.stackBytes));
    auto arg = std::make_unique<SharedPtr>(s);
    pthread_t id;
    made = pthread_create(&id, &attr, PoolWorker, arg.get()) == 0;
    if (made) (void)arg.release();  // the thread's now
    pthread_attr_destroy(&attr);
  }
  if (!made) {
    s->queue.pop_back();
    return false;
  }
  ++s->threads;
  return true;
}

size_t ThreadPool::Threads() const {
  std::lock_guard lk(shared_->mu);
  return shared_->threads;
}

size_t ThreadPool::IdleThreads() const {
  std::lock_guard lk(shared_->mu);
  return shared_->idle;
}

// Stack sizes: what the deepest task of each kind touches, with a wide margin.
ThreadPool& ConnectionThreads() {
  static ThreadPool& pool = *new ThreadPool({.stackBytes = 512 * 1024, .idleLimit = kIdleLimit, .nice = kConnectionNice});
  return pool;
}

ThreadPool& PortThreads() {
  static ThreadPool& pool = *new ThreadPool({.stackBytes = 256 * 1024, .idleLimit = kIdleLimit, .nice = kConnectionNice});
  return pool;
}

ThreadPool& LookupThreads() {
  static ThreadPool& pool = *new ThreadPool({.stackBytes = 256 * 1024, .idleLimit = kIdleLimit, .nice = kConnectionNice});
  return pool;
}

}  // namespace quorin
