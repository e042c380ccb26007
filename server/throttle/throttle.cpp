/*
 * Counts failed logins per address in a hash map and refuses an address for a time once it reaches
 * the limit. A list holds the same addresses ordered by latest failure, and each map entry keeps
 * its iterator into that list, so the two must change together. RecordFailure adds, evicts and
 * blocks; BlockedSeconds and BlockedCount only compare a block's end with the clock. One mutex
 * guards settings, map and list.
 */
#include "server/throttle/throttle.h"

#include <algorithm>

#include "server/config/settings.h"

namespace quorin {

// A capacity of 0 becomes 1, so the list has an element whenever RecordFailure evicts.
LoginThrottle::LoginThrottle(size_t capacity, Now now)
    : capacity_(capacity == 0 ? 1 : capacity), now_(std::move(now)) {}

void LoginThrottle::Configure(const LoginThrottleSettings& s) {
  std::lock_guard lk(mu_);
  settings_ = s;
  settings_.windowMinutes = std::min(settings_.windowMinutes, kMaxMinutes);
  settings_.blockMinutes = std::min(settings_.blockMinutes, kMaxMinutes);
  if (s.failLimit <= 0) {
    ages_.clear();
    entries_.clear();
  }
}

bool LoginThrottle::Enabled() const {
  std::lock_guard lk(mu_);
  return settings_.failLimit > 0;
}

// Splicing relinks the node without copying it, so e.age stays valid.
void LoginThrottle::touch(Entry& e) { ages_.splice(ages_.begin(), ages_, e.age); }

int64_t LoginThrottle::BlockedSeconds(const std::string& address) {
  std::lock_guard lk(mu_);
  if (settings_.failLimit <= 0) return 0;
  auto it = entries_.find(address);
  if (it == entries_.end()) return 0;
  Clock::time_point now = now_();
  if (it->second.blockedUntil <= now) return 0;
  // Rounded up: 200 ms left gives 1, since 0 would mean not blocked.
  auto left = std::chrono::ceil<std::chrono::seconds>(it->second.blockedUntil - now);
  return left.count();
}

bool LoginThrottle::RecordFailure(const std::string& address) {
  std::lock_guard lk(mu_);
  if (settings_.failLimit <= 0) return false;
  Clock::time_point now = now_();
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) {
      // The map goes first, because the key is read from the node that pop_back destroys.
      entries_.erase(ages_.back());
      ages_.pop_back();
    }
    ages_.push_front(address);
    it = entries_.emplace(address, Entry{}).first;
    it->second.age = ages_.begin();
  } else {
    touch(it->second);
  }
  Entry& e = it->second;
  if (e.failures == 0 || now - e.windowStart >= std::chrono::minutes(settings_.windowMinutes)) {
    e.windowStart = now;
    e.failures = 0;
  }
  if (++e.failures < settings_.failLimit) return false;
  e.blockedUntil = now + std::chrono::minutes(settings_.blockMinutes);
  // The block starts a fresh count: after it ends the address has the whole limit again.
  e.failures = 0;
  return true;
}

size_t LoginThrottle::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

size_t LoginThrottle::BlockedCount() const {
  std::lock_guard lk(mu_);
  if (settings_.failLimit <= 0) return 0;
  const Clock::time_point now = now_();
  size_t n = 0;
  for (const auto& [address, e] : entries_) n += e.blockedUntil > now ? 1 : 0;
  return n;
}

}  // namespace quorin
