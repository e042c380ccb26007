#pragma once
// Failed-login throttling per client address: an address that fails too often within
// a window is refused for a while. The table is bounded (least recently seen addresses
// go first) and lives only in memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/config/settings_schema.h"  // LoginThrottleSettings

namespace quorin {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr size_t kDefaultCapacity = 4096;
  // Window and block are held to a week: now + minutes(n) must stay within the clock.
  static constexpr int kMaxMinutes = 10'080;

  explicit LoginThrottle(size_t capacity = kDefaultCapacity, Now now = &Clock::now);

  // Takes new limits (window and block at most kMaxMinutes); entries already counted
  // keep their counts.
  void Configure(const LoginThrottleSettings& s);
  bool Enabled() const;
  // Seconds left of the address's block; 0 when it is not blocked (or throttling is off).
  int64_t BlockedSeconds(const std::string& address);
  // Counts one failed login of address; true when the address is blocked from now on.
  bool RecordFailure(const std::string& address);
  size_t Size() const;
  // Addresses refused now.
  size_t BlockedCount() const;

 private:
  struct Entry {
    Clock::time_point windowStart{};
    int failures = 0;
    Clock::time_point blockedUntil{};
    std::list<std::string>::iterator age;
  };
  void touch(Entry& e);

  const size_t capacity_;
  const Now now_;
  mutable std::mutex mu_;
  LoginThrottleSettings settings_;
  std::list<std::string> ages_;  // most recently seen first
  std::unordered_map<std::string, Entry> entries_;
};


}  // namespace quorin
