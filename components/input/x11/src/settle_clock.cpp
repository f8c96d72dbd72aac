#include "qerno/input/x11/settle_clock.h"

#include <thread>

namespace qerno::input::x11 {

namespace {

class SteadySettleClock final : public SettleClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(time_point deadline) override { std::this_thread::sleep_until(deadline); }
};

}  // namespace

std::shared_ptr<SettleClock> steady_settle_clock() {
  return std::make_shared<SteadySettleClock>();
}

ManualSettleClock::ManualSettleClock(time_point start) : now_(start) {}

ManualSettleClock::time_point ManualSettleClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualSettleClock::wait_until(time_point deadline) {
  std::unique_lock lock(mutex_);
  moved_.wait(lock, [&] { return now_ >= deadline; });
}

void ManualSettleClock::advance(duration d) {
  {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  moved_.notify_all();
}

}  // namespace qerno::input::x11
