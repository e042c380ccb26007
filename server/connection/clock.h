#pragma once
// The connection's idea of "now". Idle limits and schedules read the clock through
// here so that a test can move it forward without waiting.
#include <atomic>
#include <cstdint>
#include <ctime>

namespace quorin {

inline constexpr int64_t kFileTimeMinute = 600000000;  // 100 ns units
inline constexpr int64_t kFileTimeMs = 10000;

// UTC now as a file time (100 ns units since 1601-01-01).
int64_t NowFileTime();

class ConnectionClock {
 public:
  // NowFileTime() plus the offset.
  int64_t Now() const;
  // Local broken-down time of Now().
  std::tm LocalNow() const;
  // Moves this clock forward (or back) for every later reading.
  void Advance(int64_t units) { offset_.fetch_add(units, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> offset_{0};
};

}  // namespace quorin
