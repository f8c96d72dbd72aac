// The clock that the X11 injection service waits on while a spare keycode
// settles (see spare_keycodes.h). The waits block the thread that the
// service's requests run on, never the caller of the service, so this is a
// plain blocking clock rather than the runtime's awaitable one.
//
//   auto clock = steady_settle_clock();                 // production
//   clock->wait_until(clock->now() + 100ms);
//
//   auto clock = std::make_shared<ManualSettleClock>(); // tests
//   // a thread in wait_until() returns once the test calls
//   clock->advance(100ms);
//
// Both clocks are safe to use from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace qerno::input::x11 {

class SettleClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~SettleClock() = default;

  virtual time_point now() const = 0;
  // Blocks the calling thread until now() >= deadline; returns at once when
  // the deadline has passed.
  virtual void wait_until(time_point deadline) = 0;
};

// The monotonic system clock.
std::shared_ptr<SettleClock> steady_settle_clock();

// A clock that stands still until advance() moves it; waiters whose
// deadline is reached then return.
class ManualSettleClock final : public SettleClock {
 public:
  explicit ManualSettleClock(time_point start = time_point{} + std::chrono::hours(1));

  time_point now() const override;
  void wait_until(time_point deadline) override;

  void advance(duration d);

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  time_point now_;
};

}  // namespace qerno::input::x11
