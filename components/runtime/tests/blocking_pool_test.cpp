#include "qerno/runtime/blocking_pool.h"

#include "qerno/runtime_testing/run.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace qerno::runtime {
namespace {

namespace asio = boost::asio;
using namespace runtime_testing;

class BlockingPoolTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  BlockingPool pool{2};

  // Runs the task to its end; the parked waiter keeps the context running
  // until the pool thread completes it.
  template <typename T>
  T await(asio::awaitable<T> task) {
    return runtime_testing::run(ctx, std::move(task));
  }
};

TEST_F(BlockingPoolTest, ResultComesBackToTheCaller) {
  auto caller = std::this_thread::get_id();
  auto r = await(pool.run([caller] { return std::this_thread::get_id() != caller; }));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r) << "the job ran on a pool thread";
}

TEST_F(BlockingPoolTest, VoidJob) {
  int touched = 0;
  auto r = await(pool.run([&] { touched = 1; }));
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(touched, 1);
}

TEST_F(BlockingPoolTest, ExceptionBecomesAnErrorValue) {
  auto r = await(pool.run([]() -> int { throw std::runtime_error("capture broke"); }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), BlockingError::Kind::Failed);
  EXPECT_EQ(r.error().detail(), "capture broke");
  EXPECT_EQ(r.error().message(), "a blocking job failed");
}

// A job dropped without running completes its waiter as cancelled rather
// than leaving the task waiting forever. (Jobs still queued when stop() is
// called take the same path when the pool drops them.)
TEST_F(BlockingPoolTest, JobsAfterStopAreCancelled) {
  pool.stop();
  bool ran = false;
  auto late = await(pool.run([&] {
    ran = true;
    return 3;
  }));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), BlockingError::Kind::Cancelled);
  EXPECT_FALSE(ran);
}

TEST_F(BlockingPoolTest, StopWaitsForTheRunningJob) {
  std::promise<void> started;
  std::atomic<bool> finished = false;
  auto job = start(ctx.get_executor(), pool.run([&] {
    started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // blocking work, not a timer
    finished = true;
  }));
  std::thread runner([&] { ctx.run(); });
  started.get_future().wait();
  pool.stop();
  EXPECT_TRUE(finished);
  runner.join();
  ASSERT_TRUE(job.done());
  EXPECT_TRUE(job.value().has_value());
}

}  // namespace
}  // namespace qerno::runtime
