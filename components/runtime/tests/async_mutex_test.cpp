/*
 * Checks that a coroutine mutex admits one holder at a time, serves its waiters in order and
 * passes over those that were cancelled. The fixture's tests run on one thread: settle() runs
 * whatever is ready, clock.advance() makes sleeps due, and the next settle() lets the woken tasks
 * go on. There try_lock() is the probe for whether the mutex is free. The last test sets tasks on
 * several pool threads against each other.
 */
#include "qerno/runtime/async_mutex.h"

#include "qerno/runtime/clock.h"
#include "qerno/runtime/select.h"
#include "qerno/runtime/timeout.h"
#include "qerno/runtime_testing/run.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace qerno::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace runtime_testing;

class AsyncMutexTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  ManualClock clock;
  AsyncMutex mutex;
};

TEST_F(AsyncMutexTest, HeldAcrossAwaitAndHandedOnInOrder) {
  std::vector<std::string> log;
  auto worker = [&](std::string name) -> asio::awaitable<void> {
    // The lock lives in the coroutine's frame, so it is held through the sleep and released when
    // the worker ends, after its "out" is logged.
    AsyncLock held = co_await mutex.lock();
    log.push_back(name + " in");
    co_await clock.sleep_for(1s);  // held across a suspension
    log.push_back(name + " out");
  };
  start(ctx.get_executor(), worker("a"));
  start(ctx.get_executor(), worker("b"));
  start(ctx.get_executor(), worker("c"));
  settle(ctx);
  EXPECT_EQ(log, (std::vector<std::string>{"a in"}));
  // Each step ends one holder's sleep and lets the next worker in, whose own second starts only
  // then. The first step logs "a out" and "b in", so three workers need three steps.
  for (int i = 0; i < 3; ++i) {
    clock.advance(1s);
    settle(ctx);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(AsyncMutexTest, TryLockFailsWhileHeld) {
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  // Frees the mutex although `held` itself lives on.
  held->unlock();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(AsyncMutexTest, CancelledWaiterNeverGetsTheLock) {
  auto held = mutex.try_lock();
  auto waiting = start(ctx.get_executor(), with_timeout(clock, 1s, mutex.lock()));
  settle(ctx);
  clock.advance(1s);
  settle(ctx);
  ASSERT_TRUE(waiting.done());
  EXPECT_FALSE(waiting.value().has_value());

  // If the timed-out waiter were still queued, this release would hand it the lock and the
  // try_lock() below would fail.
  held.reset();
  EXPECT_TRUE(mutex.try_lock().has_value()) << "the withdrawn waiter must not own it";
}

// The lock is handed to a waiter whose wait has just lost to a timer: the
// cancelled lock() must not return it, and the lock goes on to be free.
TEST_F(AsyncMutexTest, LockHandedOverAsTheWaitIsCancelledIsPassedOn) {
  auto held = mutex.try_lock();
  // The sleep is operation 0 and the lock operation 1, which is how the winner and the results are
  // read below.
  auto r =
      start(ctx.get_executor(), wait_any(WaitOrder::Arrival, clock.sleep_for(1s), mutex.lock()));
  settle(ctx);
  clock.advance(1s);  // the timer's completion is queued first
  held.reset();       // then the hand-over to the waiter
  // Nothing has run since the clock moved, so both completions are waiting when this starts.
  settle(ctx);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.value().winner, 0u);
  EXPECT_FALSE(std::get<1>(r.value().results).has_value());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutexThreadsTest, ExcludesAcrossThreads) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 300;
  asio::thread_pool pool(4);
  AsyncMutex mutex;
  int counter = 0;  // guarded by `mutex` only
  std::atomic<int> finished = 0;
  for (int t = 0; t < kTasks; ++t) {
    // A strand for each task keeps that task's own steps from overlapping, while different tasks
    // still run on different threads.
    asio::co_spawn(
        asio::make_strand(pool),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            AsyncLock held = co_await mutex.lock();
            // The read and the write are split by a suspension on purpose. Without exclusion two
            // tasks could both read 5 and both write 6, and the total would fall short of 8 * 300
            // = 2400.
            int seen = counter;
            auto ex = co_await asio::this_coro::executor;
            co_await asio::post(ex, asio::use_awaitable);  // let others try meanwhile
            counter = seen + 1;
          }
          ++finished;
        },
        asio::detached);
  }
  // Waits for the tasks to finish; they use the mutex and the counters by reference, so this must
  // come before those are read or destroyed.
  pool.join();
  EXPECT_EQ(finished, kTasks);
  EXPECT_EQ(counter, kTasks * kRounds);
}

}  // namespace
}  // namespace qerno::runtime
