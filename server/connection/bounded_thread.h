#pragma once
// A task on a pooled thread that can be waited for with a time limit. A task still
// running after its limit is let go; whatever it touches must be kept alive by
// shared ownership in the task, never freed under it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "server/connection/thread_pool.h"

namespace quorin {

class BoundedThread {
 public:
  BoundedThread() = default;
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;
  ~BoundedThread() { Release(0); }

  // Starts fn on a thread of the pool. False when no thread could be had.
  bool Start(ThreadPool& pool, std::function<void()> fn) {
    auto done = std::make_shared<Done>();
    // The pool catches what the task throws; done is set either way.
    struct Finish {
      std::shared_ptr<Done> done;
      ~Finish() { done->Set(); }
    };
    if (!pool.Run([done, fn = std::move(fn)] {
          Finish finish{done};
          fn();
        }))
      return false;
    done_ = std::move(done);
    return true;
  }

  // Stands for a task that runs elsewhere (an event loop, then a pool): calling the
  // returned function finishes it.
  std::function<void()> Track() {
    auto done = std::make_shared<Done>();
    done_ = done;
    return [done] { done->Set(); };
  }

  // Started and not let go yet.
  bool Running() const { return done_ != nullptr; }

  // True when the task has finished.
  bool Finished() const {
    if (!done_) return true;
    std::lock_guard<std::mutex> lk(done_->mu);
    return done_->finished;
  }

  // Waits up to ms for the task to finish, keeping hold of it.
  bool WaitFor(int ms) const {
    if (!done_) return true;
    std::unique_lock<std::mutex> lk(done_->mu);
    return done_->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return done_->finished; });
  }

  // Waits up to ms for the task, then lets it go. True when it had finished.
  bool Release(int ms) {
    if (!done_) return true;
    const bool finished = WaitFor(ms);
    done_.reset();
    return finished;
  }

 private:
  struct Done {
    void Set() {
      std::lock_guard<std::mutex> lk(mu);
      finished = true;
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  std::shared_ptr<Done> done_;
};

}  // namespace quorin
