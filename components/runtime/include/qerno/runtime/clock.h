// Time as a dependency. Everything in the runtime that waits for time (sleeps,
// time limits, intervals) takes a Clock&, so tests swap in a ManualClock and
// move time by hand: sleeps on it complete the moment the test advances past
// their deadline, and no test ever sleeps for real.
//
//   SystemClock clock;                                  // production
//   co_await clock.sleep_for(std::chrono::seconds(1));
//
//   ManualClock clock;                                  // tests
//   co_spawn(ctx, task_that_sleeps(clock), detached);
//   ctx.poll();  clock.advance(1s);  ctx.poll();        // task woke up
//
// A clock is safe to use from several threads; waits are cancellable by
// per-operation cancellation (time limits, wait_any).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace qerno::runtime {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;

  // Completes once now() >= deadline. Cancelled first, it ends with
  // boost::system::system_error(operation_aborted), like Asio's own
  // awaitables; wait_any and with_timeout take that as "did not complete".
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

  boost::asio::awaitable<void> sleep_for(duration d);
};

// The monotonic system clock, over steady_timer.
class SystemClock final : public Clock {
 public:
  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
};

// A clock that stands still until advance() or set() moves it. Sleeps whose
// deadline has been reached complete (on their own executors) as soon as the
// time moves; a deadline already reached completes at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1));
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;

  // Moves the time forward (never backward) and wakes every sleeper whose
  // deadline is reached.
  void advance(duration d);
  void set(time_point t);

  // Number of sleeps currently waiting; lets a test check that a task has
  // reached its timer before moving time.
  std::size_t sleepers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qerno::runtime
