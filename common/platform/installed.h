#pragma once
// The one place a process-wide front door finds the service the host built. The host
// installs it once at start (tests install their own); readers take a shared copy, so
// a service replaced meanwhile stays alive until its last reader lets go.
#include <memory>
#include <mutex>

namespace quorin {

template <class T>
class Installed {
 public:
  void Install(std::shared_ptr<T> service) {
    std::lock_guard lk(mu_);
    service_ = std::move(service);
  }
  std::shared_ptr<T> Get() const {
    std::lock_guard lk(mu_);
    return service_;
  }
  // The installed service; one of defaults is installed when there is none yet.
  std::shared_ptr<T> GetOrDefault() {
    std::lock_guard lk(mu_);
    if (!service_) service_ = std::make_shared<T>();
    return service_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> service_;
};

}  // namespace quorin
