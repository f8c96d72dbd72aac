// A watched value: one sender stores, any number of receivers look and wait.
//
//   auto [tx, rx] = Watch<bool>::create(false);       // e.g. the `stop` flag
//   tx.send(true);             // every store notifies, even of an equal value
//   tx.mark_changed();         // notify without changing the value
//   tx.send_if_modified([](bool& v) { v = true; return true; });  // notify if it says so
//   bool anyone = tx.has_receivers();
//
//   auto rx2 = rx;                                    // receivers are copyable
//   if (!co_await rx.changed()) { /* sender gone, nothing new */ }
//   bool now = rx.get_and_mark_seen();
//
// A receiver remembers the version it has seen. changed() completes at once
// when a store happened since then, marks it seen, and otherwise waits for the
// next store; once the sender is gone and nothing unseen is left, it fails
// with WatchClosed. A cancelled changed() ends with
// system_error(operation_aborted) and marks nothing. Safe from several
// threads; one Sender or Receiver object is used by one task at a time.
#pragma once

#include "qerno/runtime/detail/parked.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qerno::runtime {

struct WatchClosed {
  std::string message() const { return "the watched value's sender is gone"; }
  friend bool operator==(const WatchClosed&, const WatchClosed&) = default;
};

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

template <typename T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;
  static std::pair<Sender, Receiver> create(T initial);
};

namespace detail {

template <typename T>
struct WatchState {
  struct Waiter {
    std::uint64_t id;
    std::uint64_t seen;
    Parked<boost::system::error_code> waiter;
  };

  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 1;
  WaitList<Waiter> waiters;

  explicit WatchState(T initial) : value(std::move(initial)) {}

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex);
    auto w = waiters.take(id);
    lock.unlock();
    if (w) {
      std::move(w->waiter).complete(boost::asio::error::operation_aborted);
    }
  }

  // Call with the lock held; complete the returned waiters after unlocking.
  std::list<Waiter> bump_locked() {
    ++version;
    return waiters.take_all();
  }

  static void wake(std::list<Waiter>& woken) {
    for (auto& w : woken) {
      std::move(w.waiter).complete({});
    }
  }
};

}  // namespace detail

template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and notifies every receiver, also when the new value
  // equals the old one. Stores even when no receiver is left.
  void send(T value) {
    std::list<typename detail::WatchState<T>::Waiter> woken;
    [[maybe_unused]] T old = [&] {  // dropped outside the lock
      std::lock_guard lock(state_->mutex);
      T previous = std::exchange(state_->value, std::move(value));
      woken = state_->bump_locked();
      return previous;
    }();
    detail::WatchState<T>::wake(woken);
  }

  // Calls `modify` on the value under the value's lock; notifies every
  // receiver only when it returns true. Returns what `modify` returned, so
  // a compare-and-replace is one step that no other store can interleave.
  template <typename F>
  bool send_if_modified(F&& modify) {
    std::list<typename detail::WatchState<T>::Waiter> woken;
    bool changed = false;
    {
      std::lock_guard lock(state_->mutex);
      changed = std::forward<F>(modify)(state_->value);
      if (changed) {
        woken = state_->bump_locked();
      }
    }
    detail::WatchState<T>::wake(woken);
    return changed;
  }

  // Notifies every receiver of a change without changing the value.
  void mark_changed() {
    std::list<typename detail::WatchState<T>::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      woken = state_->bump_locked();
    }
    detail::WatchState<T>::wake(woken);
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  bool has_receivers() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers > 0;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  friend struct Watch<T>;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) {
      return;
    }
    std::list<typename detail::WatchState<T>::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      woken = state_->waiters.take_all();
    }
    detail::WatchState<T>::wake(woken);
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
  }
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
  }

  // Waits for a store not yet seen and marks it seen.
  boost::asio::awaitable<std::expected<void, WatchClosed>> changed() {
    using State = detail::WatchState<T>;
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return std::expected<void, WatchClosed>{};
        }
        if (!state_->sender_alive) {
          co_return std::unexpected(WatchClosed{});
        }
      }
      // Named, not a temporary in the co_await (docs/gcc12-coroutine-temporaries.md).
      auto park = [state = state_, seen = seen_](auto handler) {
        detail::Parked<boost::system::error_code> waiter(std::move(handler));
        std::unique_lock lock(state->mutex);
        if (state->version != seen || !state->sender_alive) {
          lock.unlock();
          std::move(waiter).complete({});
          return;
        }
        auto id = state->waiters.next_id();
        detail::on_cancel(waiter, state, id);
        state->waiters.push(typename State::Waiter{id, seen, std::move(waiter)});
      };
      co_await detail::wait_for_wake(std::move(park));
    }
  }

  // The current value; leaves it unseen.
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The current value, marked seen.
  T get_and_mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // True when a store happened that this receiver has not seen.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  bool sender_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_alive;
  }

 private:
  friend struct Watch<T>;
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return WatchReceiver<T>(state_, state_->version);
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> Watch<T>::create(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace qerno::runtime
