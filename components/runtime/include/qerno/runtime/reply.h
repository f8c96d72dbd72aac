// A one-shot reply channel: one answer from one side to one waiting side.
//
//   auto [tx, rx] = make_reply<bool>();
//   co_await events.send(HostEvent::ask(std::move(tx)));
//   auto answer = co_await with_timeout(clock, 60s, rx.receive());
//   // *answer is expected<bool, ReplyError>: ReplyError means the sender was
//   // dropped without answering.
//
//   tx.send(true);   // false when the receiver is gone (the answer is dropped)
//
// A value sent and then the sender dropped is still delivered. Both ends are
// move-only; each may be used from any thread. A cancelled receive ends with
// system_error(operation_aborted) and leaves the answer for a later receive.
#pragma once

#include "qerno/runtime/detail/parked.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qerno::runtime {

struct ReplyError {
  std::string message() const { return "the reply was dropped unanswered"; }
  friend bool operator==(const ReplyError&, const ReplyError&) = default;
};

template <typename T>
class ReplySender;
template <typename T>
class ReplyReceiver;

// Creates a connected sender and receiver.
template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply();

namespace detail {

template <typename T>
struct ReplyState {
  using Waiter = Parked<boost::system::error_code>;
  struct Receiving {
    std::uint64_t id;
    Waiter waiter;
  };

  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::optional<Receiving> receiving;
  std::uint64_t last_id = 0;

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex);
    if (!receiving || receiving->id != id) {
      return;
    }
    auto r = std::move(receiving);
    receiving.reset();
    lock.unlock();
    std::move(r->waiter).complete(boost::asio::error::operation_aborted);
  }
};

}  // namespace detail

template <typename T>
class ReplySender {
 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ReplySender() { release(); }

  // Delivers the answer; false when the receiver is already gone or an
  // answer was sent before. Never waits.
  bool send(T value) {
    // The sender is spent by this call whatever happens.
    auto state = std::move(state_);
    if (!state) {
      return false;
    }
    std::optional<typename detail::ReplyState<T>::Receiving> wake;
    {
      std::lock_guard lock(state->mutex);
      state->sender_alive = false;
      if (!state->receiver_alive) {
        return false;
      }
      // The receiver takes the answer itself when it runs, so a receive
      // cancelled in between leaves it for a later one.
      state->value = std::move(value);
      wake = std::move(state->receiving);
      state->receiving.reset();
    }
    if (wake) {
      std::move(wake->waiter).complete({});
    }
    return true;
  }

  // True when the receiver is gone: nobody waits for an answer any more.
  bool is_closed() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply<T>();
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) {
      return;
    }
    std::optional<typename detail::ReplyState<T>::Receiving> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      wake = std::move(state_->receiving);
      state_->receiving.reset();
    }
    if (wake) {
      std::move(wake->waiter).complete({});
    }
    state_.reset();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ReplyReceiver() { release(); }

  // The answer, waiting for it; ReplyError when the sender was dropped
  // unanswered (or the answer was already taken).
  boost::asio::awaitable<std::expected<T, ReplyError>> receive() {
    using State = detail::ReplyState<T>;
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
          T value = std::move(*state_->value);
          state_->value.reset();
          co_return value;
        }
        if (!state_->sender_alive) {
          co_return std::unexpected(ReplyError{});
        }
      }
      // Named, not a temporary in the co_await (docs/gcc12-coroutine-temporaries.md).
      auto park = [state = state_](auto handler) {
        typename State::Waiter waiter(std::move(handler));
        std::unique_lock lock(state->mutex);
        if (state->value || !state->sender_alive) {
          lock.unlock();
          std::move(waiter).complete({});
          return;
        }
        auto id = ++state->last_id;
        detail::on_cancel(waiter, state, id);
        state->receiving.emplace(typename State::Receiving{id, std::move(waiter)});
      };
      co_await detail::wait_for_wake(std::move(park));
    }
  }

  // The answer if it is there: std::nullopt while the sender may still
  // answer, ReplyError when it never will.
  std::expected<std::optional<T>, ReplyError> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      return std::exchange(state_->value, std::nullopt);
    }
    if (!state_->sender_alive) {
      return std::unexpected(ReplyError{});
    }
    return std::optional<T>();
  }

 private:
  friend std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply<T>();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) {
      return;
    }
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped = std::exchange(state_->value, std::nullopt);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace qerno::runtime
