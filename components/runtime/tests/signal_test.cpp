/*
 * Checks which waits a notify completes, by starting coroutines on one io_context and running
 * their ready handlers with settle() between steps. A plain wait() is completed only by a notify
 * that comes while it is suspended, whereas an object from listen() remembers one that comes
 * between its waits. The order of start, settle, notify and settle is therefore what each case is
 * about.
 */
#include "qerno/runtime/signal.h"

#include "qerno/runtime/clock.h"
#include "qerno/runtime/select.h"
#include "qerno/runtime_testing/run.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace qerno::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace runtime_testing;

class WakeSignalTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  WakeSignal signal;
};

TEST_F(WakeSignalTest, WakeUpWithNoWaiterIsLost) {
  signal.notify();
  auto waiting = start(ctx.get_executor(), signal.wait());
  settle(ctx);
  EXPECT_FALSE(waiting.done()) << "an earlier notify must not carry over";

  signal.notify();
  settle(ctx);
  EXPECT_TRUE(waiting.done());
}

TEST_F(WakeSignalTest, WakesEveryCurrentWaiter) {
  // The copy shares its waiters with the original, so the notify on it below must also complete
  // the wait started on the original.
  auto copy = signal;
  auto a = start(ctx.get_executor(), signal.wait());
  auto b = start(ctx.get_executor(), copy.wait());
  // Both waits must be suspended before the notify, since one without a waiter is lost.
  settle(ctx);
  copy.notify();
  settle(ctx);
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());
}

TEST_F(WakeSignalTest, ListenerKeepsAWakeUpBetweenItsWaits) {
  auto listener = signal.listen();
  signal.notify();  // the listening task is busy elsewhere
  EXPECT_TRUE(listener.fired());
  auto first = start(ctx.get_executor(), listener.wait());
  settle(ctx);
  EXPECT_TRUE(first.done());

  auto second = start(ctx.get_executor(), listener.wait());
  settle(ctx);
  EXPECT_FALSE(second.done()) << "one notify completes one wait";
  signal.notify();
  settle(ctx);
  EXPECT_TRUE(second.done());
}

// The listener's wait is cancelled by a timer in the same instant as the
// wake-up arrives: the wake-up is not used up by the cancelled wait.
TEST_F(WakeSignalTest, ListenerKeepsAWakeUpThatRacedACancellation) {
  ManualClock clock;
  auto listener = signal.listen();
  auto r =
      start(ctx.get_executor(), wait_any(WaitOrder::Arrival, clock.sleep_for(1s), listener.wait()));
  settle(ctx);
  clock.advance(1s);  // the timer completes first
  // No settle between the advance and the notify: both are pending when the handlers next run,
  // which makes the race repeatable.
  signal.notify();
  settle(ctx);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.value().winner, 0u);
  EXPECT_FALSE(std::get<1>(r.value().results).has_value());
  EXPECT_TRUE(listener.fired()) << "the next wait must still see it";
}

TEST_F(WakeSignalTest, ListenerMadeAfterTheNotifyMissesIt) {
  signal.notify();
  auto listener = signal.listen();
  EXPECT_FALSE(listener.fired());
}

TEST_F(WakeSignalTest, CancelledWaitLeavesNoWaiterBehind) {
  ManualClock clock;
  auto r =
      start(ctx.get_executor(), wait_any(WaitOrder::Arrival, signal.wait(), clock.sleep_for(1s)));
  settle(ctx);
  clock.advance(1s);
  settle(ctx);
  ASSERT_TRUE(r.done());
  // The signal is the first argument here, so the timer wins as index 1 and slot 0 stays empty.
  EXPECT_EQ(r.value().winner, 1u);
  EXPECT_FALSE(std::get<0>(r.value().results).has_value());
}

}  // namespace
}  // namespace qerno::runtime
