#include "qerno/runtime/interval.h"

#include "qerno/runtime_testing/run.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <vector>

namespace qerno::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace runtime_testing;

// Drives an interval by hand: the task records the due time of every tick;
// the test moves the clock in steps and looks at the ticks so far, in
// milliseconds after the start. The endless task is destroyed with the
// io_context at the end of each test.
class IntervalTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  ManualClock clock;
  Clock::time_point t0 = clock.now();
  std::vector<long> ticks;

  void run_forever(Interval& interval) {
    start(
        ctx.get_executor(),
        [](Interval& i, std::vector<long>& out, Clock::time_point origin) -> asio::awaitable<void> {
          for (;;) {
            auto due = co_await i.tick();
            out.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(due - origin).count());
          }
        }(interval, ticks, t0));
    settle(ctx);
  }

  void advance(Clock::duration d) {
    clock.advance(d);
    settle(ctx);
  }
};

TEST_F(IntervalTest, FirstTickIsImmediateThenOnePerPeriod) {
  Interval interval(clock, 100ms, MissedTicks::Skip);
  run_forever(interval);
  EXPECT_EQ(ticks, (std::vector<long>{0}));
  advance(99ms);
  EXPECT_EQ(ticks, (std::vector<long>{0}));
  advance(1ms);
  EXPECT_EQ(ticks, (std::vector<long>{0, 100}));
  advance(100ms);
  EXPECT_EQ(ticks, (std::vector<long>{0, 100, 200}));
}

struct LateCase {
  MissedTicks missed;
  std::vector<long> after_jump;  // ticks once the clock jumps to 350 ms
  std::vector<long> after_400;   // ... and then moves on to 400 ms
};

class IntervalLateTest : public IntervalTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(IntervalLateTest, MissedTicks) {
  Interval interval(clock, 100ms, GetParam().missed);
  run_forever(interval);
  advance(350ms);
  EXPECT_EQ(ticks, GetParam().after_jump);
  advance(50ms);
  EXPECT_EQ(ticks, GetParam().after_400);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, IntervalLateTest,
    ::testing::Values(
        // skip: one late tick at once, then back on the grid at 400.
        LateCase{MissedTicks::Skip, {0, 100}, {0, 100, 400}},
        // catch up: 100, 200 and 300 all fire at once, then 400 on time.
        LateCase{MissedTicks::CatchUp, {0, 100, 200, 300}, {0, 100, 200, 300, 400}}));

TEST_F(IntervalTest, ResetRestartsTheGridFromNow) {
  Interval interval(clock, 100ms, MissedTicks::Skip);
  advance(30ms);
  interval.reset();
  EXPECT_EQ(interval.next_due(), t0 + 130ms);
}

}  // namespace
}  // namespace qerno::runtime
