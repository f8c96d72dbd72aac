#include "qerno/session/attempt_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace qerno::session {
namespace {

using namespace std::chrono_literals;
using V = LimiterVerdict;

class AttemptLimiterTest : public testing::Test {
 protected:
  // Records `count` failures one second apart, starting at `now`.
  std::vector<V> fail(int count) {
    std::vector<V> verdicts;
    for (int i = 0; i < count; ++i) {
      verdicts.push_back(limiter.record_failure(now));
      now += 1s;
    }
    return verdicts;
  }

  AttemptLimiter limiter;
  AttemptLimiter::TimePoint now = AttemptLimiter::TimePoint{} + 24h;
};

TEST_F(AttemptLimiterTest, RotatesEveryThirdFailureAndLocksOutAtTheTenth) {
  EXPECT_EQ(fail(10),
            (std::vector<V>{V::Allow, V::Allow, V::RotateCode, V::Allow, V::Allow, V::RotateCode,
                            V::Allow, V::Allow, V::RotateCode, V::LockOut}));
  EXPECT_EQ(limiter.streak(), 0u);  // the ninth rotated; the lock-out left it alone
  EXPECT_EQ(fail(1), std::vector<V>{V::LockOut});
  EXPECT_EQ(limiter.streak(), 0u);
  EXPECT_EQ(limiter.failures(), 11u);
}

TEST_F(AttemptLimiterTest, ForgetsFailuresAnHourOld) {
  fail(9);
  now += AttemptLimiter::kWindow;
  EXPECT_EQ(fail(1), std::vector<V>{V::Allow});
  EXPECT_EQ(limiter.failures(), 1u);
}

TEST_F(AttemptLimiterTest, CountsAgeInWholeSeconds) {
  const auto start = now;
  fail(9);
  // 3599.9 s after the first failure it is still in the window: tenth.
  now = start + 3599900ms;
  EXPECT_EQ(fail(1), std::vector<V>{V::LockOut});

  limiter = AttemptLimiter{};
  now = start;
  fail(9);
  // Exactly 3600 s after the first failure it has gone: nine remain.
  now = start + 3600s;
  EXPECT_EQ(fail(1), std::vector<V>{V::Allow});
  EXPECT_EQ(limiter.failures(), 9u);
}

TEST_F(AttemptLimiterTest, StreakHasNoTimeLimit) {
  fail(2);
  now += 24h;
  EXPECT_EQ(fail(1), std::vector<V>{V::RotateCode});
  EXPECT_EQ(limiter.failures(), 1u);
}

TEST_F(AttemptLimiterTest, ResettingTheStreakKeepsTheHourlyCount) {
  fail(4);
  limiter.reset_streak();
  EXPECT_EQ(fail(3), (std::vector<V>{V::Allow, V::Allow, V::RotateCode}));
  EXPECT_EQ(fail(3), (std::vector<V>{V::Allow, V::Allow, V::LockOut}));  // 10 in the hour
}

TEST_F(AttemptLimiterTest, AFreshLimiterForgetsEverything) {
  fail(8);
  limiter = AttemptLimiter{};
  EXPECT_EQ(limiter.failures(), 0u);
  EXPECT_EQ(fail(3), (std::vector<V>{V::Allow, V::Allow, V::RotateCode}));
}

}  // namespace
}  // namespace qerno::session
