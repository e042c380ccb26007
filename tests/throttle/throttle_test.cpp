// The failed-login table with a clock the test moves.
#include <gtest/gtest.h>

#include <climits>

#include "server/throttle/throttle.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;

// The function that fn() hands out captures this, so a FakeClock has to outlive the LoginThrottle
// built on it and stay where it is in memory. Adding to now moves the throttle's time without any
// waiting.
struct FakeClock {
  LoginThrottle::Clock::time_point now{std::chrono::hours(1000)};
  LoginThrottle::Now fn() {
    return [this] { return now; };
  }
};

LoginThrottleSettings limits(int limit, int window = 10, int block = 15) {
  LoginThrottleSettings s;
  s.failLimit = limit;
  s.windowMinutes = window;
  s.blockMinutes = block;
  return s;
}

TEST(LoginThrottleTest, ThirdFailureWithinWindowBlocksForTheBlockTime) {
  FakeClock clock;
  LoginThrottle t(100, clock.fn());
  t.Configure(limits(3));
  EXPECT_FALSE(t.RecordFailure("10.0.0.1"));
  clock.now += 1min;
  EXPECT_FALSE(t.RecordFailure("10.0.0.1"));
  EXPECT_EQ(t.BlockedSeconds("10.0.0.1"), 0);
  EXPECT_TRUE(t.RecordFailure("10.0.0.1"));
  EXPECT_EQ(t.BlockedSeconds("10.0.0.1"), 15 * 60);
  EXPECT_EQ(t.BlockedSeconds("10.0.0.2"), 0);  // another address is not touched
  // The block lasts 900 seconds: after 899 of them one is left, and the next second ends it.
  clock.now += 14min + 59s;
  EXPECT_EQ(t.BlockedSeconds("10.0.0.1"), 1);
  clock.now += 1s;
  EXPECT_EQ(t.BlockedSeconds("10.0.0.1"), 0);
  // After the block the address has the whole limit again.
  EXPECT_FALSE(t.RecordFailure("10.0.0.1"));
  EXPECT_FALSE(t.RecordFailure("10.0.0.1"));
  EXPECT_TRUE(t.RecordFailure("10.0.0.1"));
}

TEST(LoginThrottleTest, FailuresOutsideTheWindowStartAFreshCount) {
  FakeClock clock;
  LoginThrottle t(100, clock.fn());
  t.Configure(limits(2, 5));
  EXPECT_FALSE(t.RecordFailure("a"));
  clock.now += 5min;  // the window has passed
  // A failure exactly 5 minutes old has left the window, so this one counts as the first again;
  // the next, 4 minutes later, is the second and reaches the limit of 2.
  EXPECT_FALSE(t.RecordFailure("a"));
  clock.now += 4min;
  EXPECT_TRUE(t.RecordFailure("a"));
}

TEST(LoginThrottleTest, HugeWindowAndBlockAreHeldToAWeek) {
  constexpr auto kWeek = std::chrono::minutes(LoginThrottle::kMaxMinutes);
  // 10'081 is one minute above the cap. INT_MAX minutes is about 1.3e20 nanoseconds, more than a
  // 64-bit count holds, so a value that is not held down could overflow in the time sums.
  for (int huge : {10'081, 1'000'000, INT_MAX}) {
    FakeClock clock;
    LoginThrottle t(100, clock.fn());
    t.Configure(limits(2, huge, huge));
    EXPECT_FALSE(t.RecordFailure("a"));
    clock.now += kWeek - 1min;
    EXPECT_TRUE(t.RecordFailure("a")) << huge;
    EXPECT_EQ(t.BlockedSeconds("a"), 10'080 * 60) << huge;
    clock.now += kWeek;
    EXPECT_EQ(t.BlockedSeconds("a"), 0) << huge;
    EXPECT_FALSE(t.RecordFailure("a"));
    // A week after that failure its window has passed: the count starts afresh.
    clock.now += kWeek;
    EXPECT_FALSE(t.RecordFailure("a")) << huge;
  }
}

TEST(LoginThrottleTest, OffCountsNothingAndTurningOffForgets) {
  FakeClock clock;
  LoginThrottle t(100, clock.fn());
  t.Configure(limits(0));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(t.RecordFailure("a"));
  EXPECT_EQ(t.Size(), 0u);
  t.Configure(limits(1));
  EXPECT_TRUE(t.RecordFailure("a"));
  EXPECT_GT(t.BlockedSeconds("a"), 0);
  // A limit of 0 must also empty the table, so a block made under the earlier limit ends at once.
  t.Configure(limits(0));
  EXPECT_EQ(t.BlockedSeconds("a"), 0);
  EXPECT_EQ(t.Size(), 0u);
}

TEST(LoginThrottleTest, TableStaysBoundedAndDropsTheOldestAddress) {
  FakeClock clock;
  LoginThrottle t(LoginThrottle::kDefaultCapacity, clock.fn());
  t.Configure(limits(1));
  EXPECT_TRUE(t.RecordFailure("first"));
  for (int i = 0; i < 10000; ++i) {
    // i = 9999 gives 9999 / 256 = 39 and 9999 % 256 = 15, so the last address is 10.0.39.15. The
    // clock stands still throughout, so age here means order of entry.
    t.RecordFailure("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                    std::to_string(i % 256));
  }
  EXPECT_EQ(t.Size(), LoginThrottle::kDefaultCapacity);
  EXPECT_EQ(t.BlockedSeconds("first"), 0);  // dropped long ago
  EXPECT_GT(t.BlockedSeconds("10.0.39.15"), 0);  // the newest stays
}

}  // namespace
}  // namespace quorin
