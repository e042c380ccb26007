/*
 * Reads the system's file time, shifts it by the connection's offset and converts it to local
 * time.
 */
#include "server/connection/clock.h"

#include "common/platform/files.h"

namespace quorin {
namespace {
// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600LL;
}  // namespace

int64_t NowFileTime() { return SystemFileTime(); }

int64_t ConnectionClock::Now() const { return NowFileTime() + offset_.load(std::memory_order_relaxed); }

std::tm ConnectionClock::LocalNow() const {
  // A reading of 116444736000000000 gives 11644473600 seconds, less the delta 0: the start of 1970
  // in UTC.
  time_t t = static_cast<time_t>(Now() / 10000000LL - kEpochDelta);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

}  // namespace quorin
