/*
 * Yields due times on a fixed grid: each tick sleeps until the stored due time, then moves it on
 * by whole periods, so late wake-ups do not add up.
 */
#include "qerno/runtime/interval.h"

#include <algorithm>

namespace asio = boost::asio;

namespace qerno::runtime {

Interval::Interval(Clock& clock, Clock::duration period, MissedTicks missed)
    : Interval(clock, clock.now(), period, missed) {}

// The period is at least one clock unit, so tick() never divides by zero.
Interval::Interval(Clock& clock, Clock::time_point start, Clock::duration period,
                   MissedTicks missed)
    : clock_(&clock),
      period_(std::max(period, Clock::duration(1))),
      missed_(missed),
      next_(start) {}

asio::awaitable<Clock::time_point> Interval::tick() {
  auto due = next_;
  co_await clock_->sleep_until(due);
  auto now = clock_->now();
  next_ = due + period_;
  if (missed_ == MissedTicks::Skip && next_ <= now) {
    // The first grid point after now.
    auto behind = (now - due) / period_;
    // With period 10, due 100 and now 125, behind is 2 and the next due time is 130.
    next_ = due + period_ * (behind + 1);
  }
  co_return due;
}

void Interval::reset() {
  next_ = clock_->now() + period_;
}

}  // namespace qerno::runtime
