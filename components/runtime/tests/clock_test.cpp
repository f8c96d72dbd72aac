/*
 * Checks that a hand-moved clock wakes sleeping tasks at their deadlines, in deadline order, and
 * never runs backward, and that the system clock completes a sleep of zero. With the manual clock,
 * advance() moves the time and settle() then runs the tasks it woke, so the checks on a task
 * follow both calls. sleepers() tells how many sleeps are still parked.
 */
#include "qerno/runtime/clock.h"

#include "qerno/runtime_testing/run.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>
#include <vector>

namespace qerno::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace runtime_testing;

class ManualClockTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  ManualClock clock;
};

TEST_F(ManualClockTest, SleepWakesExactlyAtItsDeadline) {
  auto t = start(ctx.get_executor(), clock.sleep_for(1s));
  // Runs the task as far as its sleep, so that it is parked before time moves.
  settle(ctx);
  EXPECT_FALSE(t.done());
  EXPECT_EQ(clock.sleepers(), 1u);

  // One millisecond short of the deadline; the next step makes it 999 + 1 = 1000 ms exactly.
  clock.advance(999ms);
  settle(ctx);
  EXPECT_FALSE(t.done());

  clock.advance(1ms);
  settle(ctx);
  EXPECT_TRUE(t.done());
  EXPECT_FALSE(t.error());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(ManualClockTest, DeadlineAlreadyReachedCompletesWithoutMovingTime) {
  // A deadline equal to the present counts as reached, so no advance() is needed.
  auto t = start(ctx.get_executor(), clock.sleep_until(clock.now()));
  settle(ctx);
  EXPECT_TRUE(t.done());
}

TEST_F(ManualClockTest, OneAdvanceWakesSleepersInDeadlineOrder) {
  std::vector<std::string> woke;
  auto sleeper = [&](Clock::duration d, std::string name) -> asio::awaitable<void> {
    co_await clock.sleep_for(d);
    woke.push_back(std::move(name));
  };
  // Started out of deadline order, so that waking in the order of starting would give "c", "a",
  // "b" and fail.
  start(ctx.get_executor(), sleeper(3s, "c"));
  start(ctx.get_executor(), sleeper(1s, "a"));
  start(ctx.get_executor(), sleeper(10s, "late"));
  start(ctx.get_executor(), sleeper(2s, "b"));
  settle(ctx);

  // A single jump passes the deadlines at 1, 2 and 3 s but not the one at 10 s, which stays as the
  // one sleeper left.
  clock.advance(5s);
  settle(ctx);
  EXPECT_EQ(woke, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(clock.sleepers(), 1u);
}

TEST_F(ManualClockTest, TimeNeverMovesBackward) {
  auto before = clock.now();
  // Setting an earlier time is ignored and is not an error.
  clock.set(before - 1s);
  EXPECT_EQ(clock.now(), before);
}

TEST_F(ManualClockTest, ContextShutdownFreesParkedSleepers) {
  // A task still asleep when its io_context goes away is destroyed with it
  // (LeakSanitizer would report its frame otherwise).
  {
    // The context is local to this block, while the clock outlives it and must cope with a sleeper
    // whose context is gone.
    asio::io_context local;
    auto t = start(local.get_executor(), clock.sleep_for(1h));
    local.poll();
    EXPECT_EQ(clock.sleepers(), 1u);
  }
  clock.advance(2h);  // the abandoned sleeper is not completed into a dead context
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Test drivers may move one clock from several threads: no step is lost.
TEST(ManualClockThreadsTest, AdvancesFromSeveralThreadsAddUp) {
  constexpr int kThreads = 4;
  constexpr int kSteps = 5000;
  ManualClock clock;
  auto start_time = clock.now();
  std::vector<std::thread> movers;
  for (int t = 0; t < kThreads; ++t) {
    movers.emplace_back([&] {
      for (int i = 0; i < kSteps; ++i) {
        clock.advance(1ms);
      }
    });
  }
  for (auto& m : movers) {
    m.join();
  }
  // 4 threads of 5000 steps make 20000 ms. If two threads could read the same time and each add 1
  // ms to it, a step would be lost and the sum would be smaller.
  EXPECT_EQ(clock.now() - start_time, std::chrono::milliseconds(kThreads * kSteps));
}

TEST(SystemClockTest, SleepOfZeroCompletes) {
  asio::io_context ctx;
  SystemClock clock;
  auto before = clock.now();
  runtime_testing::run(ctx, clock.sleep_for(0ms));
  // Equality is allowed, since both readings may fall on the same tick.
  EXPECT_GE(clock.now(), before);
}

}  // namespace
}  // namespace qerno::runtime
