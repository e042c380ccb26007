#pragma once
// A thread that can be waited for with a time limit. A thread still running
// after its limit is detached; whatever it touches must be kept alive by
// shared ownership in the thread's function, never freed under it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "server/logging/log.h"

namespace quorin {

class BoundedThread {
 public:
  BoundedThread() = default;
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;
  ~BoundedThread() { Release(0); }

  // Starts fn on a new thread. False when the thread could not be created.
  bool Start(std::function<void()> fn) {
    auto done = std::make_shared<Done>();
    try {
      thread_ = std::thread([done, fn = std::move(fn)] {
        try {
          fn();
        } catch (...) {
          // Escaping the thread would end the server; the connection closes on its own.
          LogEvent(LogRecord{.event = "ERROR", .comment = "Connection thread failed"});
        }
        std::lock_guard<std::mutex> lk(done->mu);
        done->finished = true;
        done->cv.notify_all();
      });
    } catch (...) {
      return false;
    }
    done_ = std::move(done);
    return true;
  }

  bool Running() const { return thread_.joinable(); }

  // True when the thread has finished.
  bool Finished() const {
    if (!done_) return true;
    std::lock_guard<std::mutex> lk(done_->mu);
    return done_->finished;
  }

  // Waits up to ms for the thread to finish, without joining or detaching it.
  bool WaitFor(int ms) const {
    if (!done_) return true;
    std::unique_lock<std::mutex> lk(done_->mu);
    return done_->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return done_->finished; });
  }

  // Waits up to ms for the thread, then joins it, or detaches it when it still runs.
  // True when it had finished.
  bool Release(int ms) {
    if (!thread_.joinable()) return true;
    bool finished;
    {
      std::unique_lock<std::mutex> lk(done_->mu);
      finished = done_->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return done_->finished; });
    }
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
    done_.reset();
    return finished;
  }

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  std::thread thread_;
  std::shared_ptr<Done> done_;
};

}  // namespace quorin
