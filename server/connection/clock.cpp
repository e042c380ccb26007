#include "server/connection/clock.h"

#include <atomic>

#include "common/platform/files.h"

namespace quorin {
namespace {
std::atomic<int64_t> g_offset{0};
// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600LL;
}  // namespace

int64_t NowFileTime() { return SystemFileTime() + g_offset.load(std::memory_order_relaxed); }

std::tm LocalNow() {
  time_t t = static_cast<time_t>(NowFileTime() / 10000000LL - kEpochDelta);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

void AdvanceClockForTest(int64_t units) { g_offset.fetch_add(units, std::memory_order_relaxed); }

}  // namespace quorin
