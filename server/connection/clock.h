#pragma once
// The connection's idea of "now". Idle limits and schedules read the clock
// through here so a test can move it forward without waiting.
#include <cstdint>
#include <ctime>

namespace quorin {

inline constexpr int64_t kFileTimeMinute = 600000000;  // 100 ns units
inline constexpr int64_t kFileTimeMs = 10000;

// UTC now as a file time (100 ns units since 1601-01-01), plus the test offset.
int64_t NowFileTime();
// Local broken-down time of NowFileTime().
std::tm LocalNow();
// Moves the clock forward (or back) for every later reading; tests only.
void AdvanceClockForTest(int64_t units);

}  // namespace quorin
