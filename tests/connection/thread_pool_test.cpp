// The thread pool: grows with tasks running at once, reuses idle threads, shrinks
// when idle, survives a throwing task and lets running tasks finish when it goes.
#include "server/connection/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace quorin {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 10s;

// Tasks that wait until opened; counts how many run at once.
class Gate {
 public:
  std::function<void()> Task() {
    return [this] {
      std::unique_lock lk(mu_);
      ++running_;
      ids_.insert(pthread_self());
      cv_.notify_all();
      cv_.wait_for(lk, kPatience, [&] { return open_; });
      --running_;
      ++done_;
      cv_.notify_all();
    };
  }
  bool AwaitRunning(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return running_ == n; });
  }
  bool AwaitDone(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return done_ == n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  size_t DistinctThreads() {
    std::lock_guard lk(mu_);
    return ids_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int done_ = 0;
  bool open_ = false;
  std::set<pthread_t> ids_;
};

bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ThreadPoolTest, GrowsToTheTasksRunningAtOnceThenReusesThem) {
  ThreadPool pool({.idleLimit = 10s});
  Gate first;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Run(first.Task()));
  // No task waits for another to end: each got a thread.
  ASSERT_TRUE(first.AwaitRunning(4));
  EXPECT_EQ(pool.Threads(), 4u);
  first.Open();
  ASSERT_TRUE(first.AwaitDone(4));
  ASSERT_TRUE(Eventually([&] { return pool.IdleThreads() == 4; }));

  Gate second;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Run(second.Task()));
  ASSERT_TRUE(second.AwaitRunning(3));
  EXPECT_EQ(pool.Threads(), 4u);  // taken from the idle ones
  // More tasks than idle threads: the pool grows again.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Run(second.Task()));
  ASSERT_TRUE(second.AwaitRunning(5));
  EXPECT_EQ(pool.Threads(), 5u);
  second.Open();
  ASSERT_TRUE(second.AwaitDone(5));
}

TEST(ThreadPoolTest, IdleThreadsEndAfterTheirLimit) {
  ThreadPool pool({.idleLimit = 50ms});
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Run(gate.Task()));
  ASSERT_TRUE(gate.AwaitRunning(3));
  gate.Open();
  ASSERT_TRUE(gate.AwaitDone(3));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  // And a new task still finds a thread.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Run([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(ThreadPoolTest, AThrowingTaskLeavesItsThreadToTheNext) {
  ThreadPool pool({.idleLimit = 10s});
  ASSERT_TRUE(pool.Run([] { throw std::runtime_error("task failed"); }));
  ASSERT_TRUE(Eventually([&] { return pool.IdleThreads() == 1; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Run([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(ThreadPoolTest, ARunningTaskOutlivesItsPool) {
  Gate gate;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    ThreadPool pool({.idleLimit = 10s});
    ASSERT_TRUE(pool.Run([task = gate.Task(), finished] {
      task();
      *finished = true;
    }));
    ASSERT_TRUE(gate.AwaitRunning(1));
  }
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return finished->load(); }));
}

TEST(ThreadPoolTest, ThreadsGetTheStackAskedFor) {
  constexpr size_t kAsked = 256 * 1024;
  ThreadPool pool({.stackBytes = kAsked, .idleLimit = 10s});
  std::atomic<size_t> size{0};
  ASSERT_TRUE(pool.Run([&] {
    pthread_attr_t attr;
    size_t s = 1;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      (void)pthread_attr_getstacksize(&attr, &s);
      pthread_attr_destroy(&attr);
    }
    size = s;
  }));
  ASSERT_TRUE(Eventually([&] { return size.load() != 0; }));
  // Sanitized builds give more; never less than asked, never the 8 MiB default.
  EXPECT_GE(size.load(), kAsked);
  EXPECT_LT(size.load(), size_t{8} << 20);
}

}  // namespace
}  // namespace quorin
