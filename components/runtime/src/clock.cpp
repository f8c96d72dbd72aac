/*
 * Gives the runtime its time, either from steady_clock with Asio timers or from a value that moves
 * on request. With the manual clock, a sleep parks its completion in a shared, mutex-guarded
 * State, and moving the time or cancelling takes it out again. Whichever removes an entry
 * completes it, after unlocking.
 */
#include "qerno/runtime/clock.h"

#include "qerno/runtime/detail/parked.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace qerno::runtime {

// Not a coroutine, so the deadline is fixed at the call, not at the await: called at 10 s for 5 s
// and awaited at 12 s, it still ends at 15 s.
asio::awaitable<void> Clock::sleep_for(duration d) {
  return sleep_until(now() + d);
}

Clock::time_point SystemClock::now() const {
  return std::chrono::steady_clock::now();
}

asio::awaitable<void> SystemClock::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

struct ManualClock::State {
  struct Sleeper {
    std::uint64_t id;
    time_point deadline;
    detail::Parked<boost::system::error_code> waiter;
  };

  mutable std::mutex mutex;
  time_point now;
  detail::WaitList<Sleeper> sleepers;

  // Finds nothing when move() has already taken the sleeper as due; the wake then stands.
  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex);
    auto s = sleepers.take(id);
    lock.unlock();
    if (s) {
      std::move(s->waiter).complete(asio::error::operation_aborted);
    }
  }

  // Moves the time to target(now), never backward, in one step under the
  // lock (two advances from different threads both count), and wakes every
  // sleeper that is due.
  template <typename Target>
  void move(Target target) {
    std::list<Sleeper> due;
    {
      std::lock_guard lock(mutex);
      // With now at 10 s, set() to 5 s gives max(10, 5) and leaves 10 s.
      now = std::max(now, target(now));
      auto& all = sleepers.entries();
      for (auto it = all.begin(); it != all.end();) {
        // Fetched before the splice, which carries the node into `due`, where ++it would walk the
        // wrong list.
        auto next = std::next(it);
        if (it->deadline <= now) {
          due.splice(due.end(), all, it);
        }
        it = next;
      }
    }
    // Earliest deadline first, so tasks woken by one advance see their
    // timers fire in time order.
    due.sort([](const Sleeper& a, const Sleeper& b) { return a.deadline < b.deadline; });
    // list::sort is stable, so equal deadlines wake in list order.
    for (auto& s : due) {
      std::move(s.waiter).complete({});
    }
  }
};

ManualClock::ManualClock(time_point start) : state_(std::make_shared<State>()) {
  state_->now = start;
}

ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

void ManualClock::advance(duration d) {
  state_->move([d](time_point from) { return from + d; });
}

void ManualClock::set(time_point t) {
  state_->move([t](time_point) { return t; });
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  // Named, not a temporary in the co_await (docs/gcc12-coroutine-temporaries.md).
  auto initiation = [state = state_, deadline](auto handler) {
    // Held from the time check to the push, so no move() can slip between and leave an overdue
    // sleeper parked.
    std::unique_lock lock(state->mutex);
    if (deadline <= state->now) {
      lock.unlock();
      detail::Parked<boost::system::error_code>(std::move(handler)).complete({});
      return;
    }
    auto id = state->sleepers.next_id();
    detail::Parked<boost::system::error_code> waiter(std::move(handler));
    detail::on_cancel(waiter, state, id);
    state->sleepers.push({id, deadline, std::move(waiter)});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace qerno::runtime
