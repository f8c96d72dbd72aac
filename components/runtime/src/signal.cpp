/*
 * Wakes coroutines through a generation counter: notify() raises it and completes the parked
 * waiters, and a wait ends once the counter differs from the value it started from.
 * WakeSignal::wait() starts from the current value, while a listener remembers the last one it
 * saw, so a notify() between two of its waits is not lost.
 */
#include "qerno/runtime/signal.h"

#include "qerno/runtime/detail/parked.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace qerno::runtime {

// Shared by the signal, its listeners and pending waits, so it outlives the signal while one of
// them still needs it.
struct WakeSignal::State {
  struct Waiter {
    std::uint64_t id;
    detail::Parked<boost::system::error_code> waiter;
  };

  mutable std::mutex mutex;
  std::uint64_t generation = 0;
  detail::WaitList<Waiter> waiters;

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex);
    auto w = waiters.take(id);
    lock.unlock();
    // Nothing is found when notify() took the waiter first; taking it under the lock ensures only
    // one side completes it.
    if (w) {
      std::move(w->waiter).complete(asio::error::operation_aborted);
    }
  }

  // Waits until the generation passes `seen`; returns the generation that
  // ended the wait.
  static asio::awaitable<std::uint64_t> wait_past(std::shared_ptr<State> state,
                                                  std::uint64_t seen) {
    // Named, not a temporary in the co_await (docs/gcc12-coroutine-temporaries.md).
    auto park = [state, seen](auto handler) {
      detail::Parked<boost::system::error_code> waiter(std::move(handler));
      std::unique_lock lock(state->mutex);
      // Checked under the same lock that covers parking, so a notify() cannot slip in between and
      // leave the waiter asleep.
      if (state->generation != seen) {
        lock.unlock();
        std::move(waiter).complete({});
        return;
      }
      auto id = state->waiters.next_id();
      // Must come before the push, which moves the waiter away.
      detail::on_cancel(waiter, state, id);
      state->waiters.push({id, std::move(waiter)});
    };
    // A wake-up raced by a cancellation is not consumed: a listener keeps it.
    co_await detail::wait_for_wake(std::move(park));
    std::lock_guard lock(state->mutex);
    // Several notifications merge into one: with seen 3 and the counter at 5, this returns 5.
    co_return state->generation;
  }
};

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

void WakeSignal::notify() {
  std::list<State::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    woken = state_->waiters.take_all();
  }
  // Completed after the lock is released, so a resumed waiter can use the signal again without
  // deadlock.
  for (auto& w : woken) {
    std::move(w.waiter).complete({});
  }
}

asio::awaitable<void> WakeSignal::wait() {
  std::uint64_t seen;
  {
    std::lock_guard lock(state_->mutex);
    // Read when the coroutine is awaited, not when wait() is called; earlier notifications do not
    // count.
    seen = state_->generation;
  }
  co_await State::wait_past(state_, seen);
}

WakeListener WakeSignal::listen() const {
  std::lock_guard lock(state_->mutex);
  return WakeListener(state_, state_->generation);
}

asio::awaitable<void> WakeListener::wait() {
  // If the wait is cancelled it throws, and seen_ keeps its old value.
  seen_ = co_await WakeSignal::State::wait_past(state_, seen_);
}

bool WakeListener::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation != seen_;
}

}  // namespace qerno::runtime
