#include "qerno/input/x11/injection_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qerno::input::x11 {
namespace {

using namespace std::chrono_literals;
using Result = InjectionThread::Result;
using Settle = InjectionThread::Settle;

// A limit on waiting for the thread to do something it was let do; never
// reached unless the thread is stuck.
constexpr auto kStuck = 10s;

// What the operations did, in order, written from the thread.
class Log {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class InjectionThreadTest : public testing::Test {
 protected:
  // An operation that logs `name` and succeeds, or fails with `failure`.
  InjectionThread::Operation step(std::string name, std::string failure = {}) {
    return [this, name = std::move(name), failure = std::move(failure)](Settle&) -> Result {
      log_.add(name);
      if (!failure.empty()) {
        return std::unexpected(failure);
      }
      return {};
    };
  }

  // An operation that logs "<name> starts", waits `settle` past the
  // clock's time when it runs, logs "<name> ends", fails with `failure`
  // when one is given, and then fulfils the returned future.
  std::pair<InjectionThread::Operation, std::future<void>> settling(std::string name,
                                                                    std::string failure = {}) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto operation = [this, name = std::move(name), failure = std::move(failure),
                      done](Settle& settle) -> Result {
      log_.add(name + " starts");
      settle.until(clock_->now() + 100ms);
      log_.add(name + " ends");
      done->set_value();
      if (!failure.empty()) {
        return std::unexpected(failure);
      }
      return {};
    };
    return {std::move(operation), std::move(finished)};
  }

  // `act` (a run() or the end of a handle) while an operation settles:
  // true when it came back without waiting for the clock. Otherwise the
  // clock is moved on to let it come back, and false.
  // `watch`: how long to watch for it; a run that waits never comes back
  // in time, so a short watch only risks missing a wrong early return.
  template <typename Act>
  bool returns_while_settling(Act act, std::chrono::milliseconds watch = kStuck) {
    auto acting = std::async(std::launch::async, std::move(act));
    if (acting.wait_for(watch) == std::future_status::ready) {
      return true;
    }
    clock_->advance(1h);
    acting.wait();
    return false;
  }

  std::shared_ptr<ManualSettleClock> clock_ = std::make_shared<ManualSettleClock>();
  Log log_;
};

TEST_F(InjectionThreadTest, EachRunAnswersWithItsOwnOperationsResultInTheOrderHandedOver) {
  InjectionThread thread(clock_);
  EXPECT_TRUE(thread.run(step("a")).has_value());
  EXPECT_EQ(thread.run(step("b", "no keysym for the key")),
            Result(std::unexpected(std::string("no keysym for the key"))));
  EXPECT_TRUE(thread.run(step("c")).has_value());
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(InjectionThreadTest, RunAnswersAtOnceWhileTheThreadWaitsForASpareToSettle) {
  InjectionThread thread(clock_);
  auto [first, first_done] = settling("first");
  auto later_done = std::make_shared<std::promise<void>>();
  auto later_finished = later_done->get_future();

  ASSERT_TRUE(returns_while_settling([&] { EXPECT_TRUE(thread.run(std::move(first))); }));
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"first starts"}));
  // Handed over while the thread waits: answered at once, run after.
  EXPECT_TRUE(thread.run(step("second")).has_value());
  EXPECT_TRUE(thread
                  .run([&, later_done](Settle&) -> Result {
                    log_.add("third");
                    later_done->set_value();
                    return {};
                  })
                  .has_value());
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"first starts"}));

  clock_->advance(99ms);
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"first starts"}));
  clock_->advance(1ms);
  ASSERT_EQ(later_finished.wait_for(kStuck), std::future_status::ready);
  EXPECT_EQ(log_.entries(),
            (std::vector<std::string>{"first starts", "first ends", "second", "third"}));
}

// The caller hands over events from the network; while the thread settles
// they queue, and a flood must not grow the queue without end.
TEST_F(InjectionThreadTest, RunWaitsOnceTheQueueBehindASettlingOperationIsFull) {
  InjectionThread thread(clock_);
  auto [first, first_done] = settling("first");
  ASSERT_TRUE(returns_while_settling([&] { EXPECT_TRUE(thread.run(std::move(first))); }));
  for (std::size_t i = 0; i < InjectionThread::kMaxQueued; ++i) {
    ASSERT_TRUE(thread.run(step("queued")).has_value()) << i;
  }
  EXPECT_FALSE(returns_while_settling([&] { EXPECT_TRUE(thread.run(step("over"))); }, 200ms));
  const auto entries = log_.entries();
  ASSERT_EQ(entries.size(), InjectionThread::kMaxQueued + 3);
  EXPECT_EQ(entries.back(), "over");
}

TEST_F(InjectionThreadTest, AFailureAfterRunAnsweredComesBackFromTheNextRunOnce) {
  InjectionThread thread(clock_);
  auto [first, first_done] = settling("first", "the connection to the X server was lost");
  ASSERT_TRUE(returns_while_settling([&] { EXPECT_TRUE(thread.run(std::move(first))); }));
  clock_->advance(100ms);
  ASSERT_EQ(first_done.wait_for(kStuck), std::future_status::ready);

  // A run whose own operation fails answers with its own failure first.
  EXPECT_EQ(thread.run(step("second", "no spare keycode to bind the character to")),
            Result(std::unexpected(std::string("no spare keycode to bind the character to"))));
  EXPECT_EQ(thread.run(step("third")),
            Result(std::unexpected(std::string("the connection to the X server was lost"))));
  EXPECT_TRUE(thread.run(step("fourth")).has_value());
  EXPECT_EQ(log_.entries(),
            (std::vector<std::string>{"first starts", "first ends", "second", "third", "fourth"}));
}

TEST_F(InjectionThreadTest, AWaitWhoseTimeHasComeHoldsRunUntilTheOperationEnds) {
  InjectionThread thread(clock_);
  const Result result = thread.run([&](Settle& settle) -> Result {
    settle.until(clock_->now());
    settle.until(clock_->now() - 1s);
    log_.add("done");
    return std::unexpected(std::string("finished"));
  });
  EXPECT_EQ(result, Result(std::unexpected(std::string("finished"))));
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"done"}));
}

// Fulfils a promise when the last operation sharing it lets go of it.
struct Released {
  explicit Released(std::promise<void> p) : promise(std::move(p)) {}
  ~Released() { promise.set_value(); }
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  std::promise<void> promise;
};

TEST_F(InjectionThreadTest, DroppingTheHandleLeavesASettlingOperationToFinishOnItsThread) {
  std::promise<void> release;
  auto released = release.get_future();
  auto [first, first_done] = settling("first");
  auto thread = std::make_unique<InjectionThread>(clock_);
  ASSERT_TRUE(returns_while_settling([&] { EXPECT_TRUE(thread->run(std::move(first))); }));
  {
    auto shared = std::make_shared<Released>(std::move(release));
    EXPECT_TRUE(thread
                    ->run([&, shared](Settle&) -> Result {
                      log_.add("last");
                      return {};
                    })
                    .has_value());
  }
  ASSERT_TRUE(returns_while_settling([&] { thread.reset(); }));
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"first starts"}));

  clock_->advance(100ms);
  ASSERT_EQ(released.wait_for(kStuck), std::future_status::ready);
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"first starts", "first ends", "last"}));
}

}  // namespace
}  // namespace qerno::input::x11
