#include "qerno/runtime/poison_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace qerno::runtime {
namespace {

TEST(PoisonLockTest, NormalReleaseKeepsItHealthy) {
  PoisonLock<std::vector<int>> lock;
  {
    auto held = lock.lock();
    ASSERT_TRUE(held.has_value());
    (*held)->push_back(1);
  }
  {
    auto again = lock.lock();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->size(), 1u);
  }
  EXPECT_FALSE(lock.is_poisoned());
}

TEST(PoisonLockTest, ThrowWhileHoldingPoisonsForGood) {
  PoisonLock<int> lock(7);
  try {
    auto held = lock.lock();
    **held = 8;
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  for (int i = 0; i < 2; ++i) {
    auto again = lock.lock();
    ASSERT_FALSE(again.has_value()) << "the poison is never cleared";
    EXPECT_EQ(again.error(), Poisoned{});
  }
  // The failed lock() released the mutex again: a plain thread can still
  // take and report it instead of blocking forever.
  std::thread other([&] { EXPECT_FALSE(lock.lock().has_value()); });
  other.join();
}

TEST(PoisonLockTest, TryLockTakesOnlyAFreeLock) {
  PoisonLock<int> lock(3);
  {
    auto held = lock.lock();
    std::thread other([&] {
      auto busy = lock.try_lock();
      ASSERT_TRUE(busy.has_value());
      EXPECT_FALSE(busy->has_value()) << "another holder has it";
    });
    other.join();
  }
  {
    auto free = lock.try_lock();
    ASSERT_TRUE(free.has_value());
    ASSERT_TRUE(free->has_value());
    EXPECT_EQ(***free, 3);
  }
  try {
    auto held = lock.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock.try_lock().error(), Poisoned{});
  EXPECT_EQ(lock.lock().error(), Poisoned{}) << "the failed try_lock released the mutex";
}

TEST(PoisonLockTest, GuardTakenWhileAnotherExceptionIsHandledIsNotPoisoned) {
  PoisonLock<int> lock(0);
  try {
    throw std::runtime_error("earlier failure");
  } catch (const std::runtime_error&) {
    auto held = lock.lock();  // taken and released inside a handler
    ASSERT_TRUE(held.has_value());
  }
  EXPECT_FALSE(lock.is_poisoned());
}

TEST(PoisonLockTest, GuardDestroyedDuringUnwindingOfAnUnrelatedDestructor) {
  // A guard made by a destructor that runs during unwinding saw that
  // exception already in flight; releasing it normally must not poison.
  PoisonLock<int> lock(0);
  struct UsesLockOnExit {
    PoisonLock<int>& l;
    ~UsesLockOnExit() {
      auto held = l.lock();
      if (held) {
        **held += 1;
      }
    }
  };
  try {
    UsesLockOnExit user{lock};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(**lock.lock(), 1);
}

}  // namespace
}  // namespace qerno::runtime
