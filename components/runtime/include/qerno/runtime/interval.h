// Periodic ticks on an injectable clock.
//
//   Interval capture(clock, 50ms, MissedTicks::Skip);
//   for (;;) {
//     co_await capture.tick();          // the first tick is immediate
//     ...
//   }
//
// Ticks are due at start, start + period, start + 2 * period, ... When the
// task comes back late and ticks were missed:
//  - MissedTicks::Skip: one tick at once, then the next one on the original
//    grid after now (capture pacing: never a burst of frames);
//  - MissedTicks::CatchUp: every missed tick, one after another without
//    waiting, then back on the grid (keep-alives: none is lost).
// A cancelled tick() ends with system_error(operation_aborted) and leaves the
// schedule as it was. One task uses an Interval at a time.
#pragma once

#include "qerno/runtime/clock.h"

#include <boost/asio/awaitable.hpp>

namespace qerno::runtime {

enum class MissedTicks { Skip, CatchUp };

class Interval {
 public:
  Interval(Clock& clock, Clock::duration period, MissedTicks missed);
  Interval(Clock& clock, Clock::time_point start, Clock::duration period, MissedTicks missed);

  // Waits for the next due tick; returns the time it was due.
  boost::asio::awaitable<Clock::time_point> tick();

  // Starts the grid again one period from now.
  void reset();

  Clock::time_point next_due() const { return next_; }

 private:
  Clock* clock_;
  Clock::duration period_;
  MissedTicks missed_;
  Clock::time_point next_;
};

}  // namespace qerno::runtime
