#include "qerno/runtime/select.h"

#include "qerno/runtime/clock.h"
#include "qerno/runtime/queue.h"
#include "qerno/runtime/timeout.h"
#include "qerno/runtime_testing/run.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace qerno::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace runtime_testing;

class SelectTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  ManualClock clock;
};

// The fault that wait_any exists for: a timer and a receive complete
// together; the received item must come back even though the timer is
// listed first and wins.
TEST_F(SelectTest, ItemReadyTogetherWithTimerIsNotLost) {
  for (auto order : {WaitOrder::Priority, WaitOrder::Arrival}) {
    auto [tx, rx] = BoundedQueue<int>::create(1);
    ASSERT_TRUE(tx.try_send(42));
    auto r =
        runtime_testing::run(ctx, wait_any(order, clock.sleep_until(clock.now()), rx.receive()));
    ASSERT_TRUE(std::get<0>(r.results).has_value());
    ASSERT_TRUE(std::get<1>(r.results).has_value());
    EXPECT_EQ(std::get<1>(r.results)->value_or(-1), 42);
    if (order == WaitOrder::Priority) {
      EXPECT_EQ(r.winner, 0u);
    }
  }
}

TEST_F(SelectTest, PriorityPicksLowestCompletedBranch) {
  auto [tx, rx] = BoundedQueue<int>::create(1);
  ASSERT_TRUE(tx.try_send(1));
  // Branch 0 never completes; branch 1 (receive) and branch 2 (due timer)
  // both do.
  auto r = runtime_testing::run(ctx, wait_any(WaitOrder::Priority, clock.sleep_for(1h),
                                              rx.receive(), clock.sleep_until(clock.now())));
  EXPECT_FALSE(std::get<0>(r.results).has_value());
  EXPECT_EQ(r.winner, 1u);
  EXPECT_TRUE(std::get<2>(r.results).has_value());
  EXPECT_EQ(clock.sleepers(), 0u) << "the losing sleep was withdrawn";
}

TEST_F(SelectTest, FirstToCompleteWinsAndTheRestAreCancelled) {
  auto [tx, rx] = BoundedQueue<int>::create(1);
  auto r =
      start(ctx.get_executor(), wait_any(WaitOrder::Arrival, rx.receive(), clock.sleep_for(5s)));
  settle(ctx);
  clock.advance(5s);
  settle(ctx);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.value().winner, 1u);
  EXPECT_FALSE(std::get<0>(r.value().results).has_value());

  ASSERT_TRUE(tx.try_send(9));
  EXPECT_EQ(*rx.try_receive(), 9) << "the cancelled receive took nothing";
}

TEST_F(SelectTest, CancelledFromOutsideReportsNoWinner) {
  asio::cancellation_signal cancel;
  auto [tx, rx] = BoundedQueue<int>::create(1);
  std::optional<std::size_t> winner;
  asio::co_spawn(
      ctx, wait_any(WaitOrder::Arrival, rx.receive(), clock.sleep_for(1h)),
      asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr e, WaitResult<std::optional<int>, void> r) {
            ASSERT_FALSE(e);
            winner = r.winner;
          }));
  settle(ctx);
  cancel.emit(asio::cancellation_type::terminal);
  settle(ctx);
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(*winner, (WaitResult<std::optional<int>, void>::none));
}

TEST_F(SelectTest, BranchFailureIsRethrownAfterAllBranchesEnd) {
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  EXPECT_THROW(
      runtime_testing::run(ctx, wait_any(WaitOrder::Arrival, failing(), clock.sleep_for(1h))),
      std::runtime_error);
  EXPECT_EQ(clock.sleepers(), 0u);
}

class TimeoutTest : public SelectTest {};

TEST_F(TimeoutTest, ResultBeforeTheLimit) {
  auto [tx, rx] = BoundedQueue<int>::create(1);
  auto r = start(ctx.get_executor(), with_timeout(clock, 10s, rx.receive()));
  settle(ctx);
  clock.advance(9s);
  ASSERT_TRUE(tx.try_send(3));
  settle(ctx);
  ASSERT_TRUE(r.done());
  ASSERT_TRUE(r.value().has_value());
  EXPECT_EQ(*r.value(), 3);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(TimeoutTest, LimitPassesFirst) {
  auto [tx, rx] = BoundedQueue<int>::create(1);
  auto r = start(ctx.get_executor(), with_timeout(clock, 10s, rx.receive()));
  settle(ctx);
  clock.advance(10s);
  settle(ctx);
  ASSERT_TRUE(r.done());
  ASSERT_FALSE(r.value().has_value());
  EXPECT_EQ(r.value().error(), TimedOut{});
}

TEST_F(TimeoutTest, ResultAtTheSameMomentAsTheLimitIsKept) {
  auto [tx, rx] = BoundedQueue<int>::create(1);
  ASSERT_TRUE(tx.try_send(8));
  auto r = runtime_testing::run(ctx, with_timeout(clock, 0s, rx.receive()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 8);
}

// An operation that turns its cancellation into a value (a socket read taken
// with as_tuple ends "Operation canceled") reads as the limit, not as that
// error.
TEST_F(TimeoutTest, CancellationTurnedIntoAValueReadsAsTheLimit) {
  auto op = [&]() -> asio::awaitable<boost::system::error_code> {
    asio::steady_timer never(ctx, std::chrono::hours(1));
    auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  auto r = start(ctx.get_executor(), with_timeout(clock, 1s, op()));
  settle(ctx);
  clock.advance(1s);
  ctx.restart();
  ctx.run_for(std::chrono::seconds(5));  // the real timer is cancelled at once
  ASSERT_TRUE(r.done());
  EXPECT_FALSE(r.value().has_value());
}

// A time limit cancelled from outside, before its operation or its limit
// ends, ends as a cancelled operation does: an enclosing wait_any must not
// take it for a completed branch (here it would win by priority).
TEST_F(TimeoutTest, CancelledFromOutsideIsNotTheLimitPassing) {
  auto [tx, rx] = BoundedQueue<int>::create(1);
  auto r = start(
      ctx.get_executor(),
      wait_any(WaitOrder::Priority, with_timeout(clock, 10s, rx.receive()), clock.sleep_for(1s)));
  settle(ctx);
  clock.advance(1s);
  settle(ctx);
  ASSERT_TRUE(r.done());
  EXPECT_FALSE(std::get<0>(r.value().results).has_value());
  EXPECT_EQ(r.value().winner, 1u);
}

TEST_F(TimeoutTest, WorksForVoidOperations) {
  auto r = start(ctx.get_executor(), with_timeout(clock, 2s, clock.sleep_for(1s)));
  settle(ctx);
  clock.advance(1s);
  settle(ctx);
  ASSERT_TRUE(r.done());
  EXPECT_TRUE(r.value().has_value());
}

}  // namespace
}  // namespace qerno::runtime
