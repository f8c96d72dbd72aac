// BoundedQueue<T>: a multi-sender, single-receiver queue with a fixed capacity.
//
//   auto [tx, rx] = BoundedQueue<HostEvent>::create(16);
//   auto tx2 = tx;                                  // senders are counted
//   if (!co_await tx.send(ev)) { /* receiver gone */ }
//   co_await tx.send_from(ev);                      // ev stays if not queued
//   while (auto ev = co_await rx.receive()) { ... } // nullopt: every sender gone
//
// Semantics:
//  - send waits while the queue is full and fails with QueueError::closed once
//    the receiver is gone (a sender blocked at that moment is woken with it);
//    try_send never waits (QueueError::full or ::closed).
//  - receive yields every item already queued, and only then reports the end
//    (std::nullopt) that comes when the last sender is gone.
//  - Dropping the receiver drops the queued items and fails blocked senders.
//  - Blocked senders are served in arrival order.
//  - A cancelled send or receive ends with system_error(operation_aborted)
//    and has neither queued nor taken anything, so both are safe inside
//    wait_any and with_timeout.
// All members are safe to call from several threads; one Sender or Receiver
// object is used by one task at a time.
#pragma once

#include "qerno/runtime/detail/parked.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qerno::runtime {

// Why a queue operation did not go through. Plain value with one fixed text
// per kind, like every error here: named factories, kind(), message().
class QueueError {
 public:
  enum class Kind { Closed, Full, Empty };

  explicit QueueError(Kind kind) : kind_(kind) {}
  static QueueError closed() { return QueueError(Kind::Closed); }
  static QueueError full() { return QueueError(Kind::Full); }
  static QueueError empty() { return QueueError(Kind::Empty); }

  Kind kind() const { return kind_; }
  std::string message() const {
    switch (kind_) {
      case Kind::Closed:
        return "channel closed";
      case Kind::Full:
        return "no available capacity";
      case Kind::Empty:
        return "channel empty";
    }
    return "channel closed";
  }
  friend bool operator==(const QueueError&, const QueueError&) = default;

 private:
  Kind kind_;
};

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;

template <typename T>
struct BoundedQueue {
  using Sender = QueueSender<T>;
  using Receiver = QueueReceiver<T>;

  // capacity is at least 1 (a smaller value is taken as 1).
  static std::pair<Sender, Receiver> create(std::size_t capacity);
};

namespace detail {

template <typename T>
struct QueueState {
  using ReceiveWaiter = Parked<boost::system::error_code>;
  // How a blocked sender is woken.
  enum class Wake { LookAgain, Reserved, Closed };
  struct BlockedSend {
    std::uint64_t id;
    Parked<boost::system::error_code, Wake> waiter;
  };
  struct Receiving {
    std::uint64_t id;
    ReceiveWaiter waiter;
  };

  enum class Offer { Taken, Full, Closed };

  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> items;
  std::size_t reserved = 0;  // room promised to woken senders not yet back
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList<BlockedSend> blocked;
  std::optional<Receiving> receiving;

  explicit QueueState(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}

  // Offers `value` under the lock; moves it out only when taken. A waiting
  // receiver is returned in `wake`: it takes the item itself when it runs,
  // so a receive cancelled in between leaves the item queued.
  Offer offer_locked(T& value, std::optional<Receiving>& wake) {
    if (!receiver_alive) {
      return Offer::Closed;
    }
    if (items.size() + reserved < capacity) {
      items.push_back(std::move(value));
      if (receiving) {
        wake = std::move(receiving);
        receiving.reset();
      }
      return Offer::Taken;
    }
    return Offer::Full;
  }

  // Takes the front item under the lock. The room it frees is reserved for
  // the first blocked sender, returned in `wake`, so blocked senders keep
  // their order.
  std::optional<T> take_locked(std::optional<BlockedSend>& wake) {
    if (items.empty()) {
      return std::nullopt;
    }
    T item = std::move(items.front());
    items.pop_front();
    wake = reserve_locked();
    return item;
  }

  // Promises free room to the first blocked sender, if there is one.
  std::optional<BlockedSend> reserve_locked() {
    if (items.size() + reserved >= capacity) {
      return std::nullopt;
    }
    auto b = blocked.pop_front();
    if (b) {
      ++reserved;
    }
    return b;
  }

  // Wakes the sender that was promised room. A sender whose task went with
  // its context never comes back for the room; it passes to the next one,
  // or the queue would lose that place for good.
  void wake_sender(std::optional<BlockedSend>& b) {
    while (b) {
      if (std::move(b->waiter).complete({}, Wake::Reserved)) {
        return;
      }
      std::lock_guard lock(mutex);
      --reserved;
      b = reserve_locked();
    }
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex);
    if (receiving && receiving->id == id) {
      auto r = std::move(receiving);
      receiving.reset();
      lock.unlock();
      std::move(r->waiter).complete(boost::asio::error::operation_aborted);
      return;
    }
    auto b = blocked.take(id);
    lock.unlock();
    if (b) {
      std::move(b->waiter).complete(boost::asio::error::operation_aborted, Wake::LookAgain);
    }
  }
};

}  // namespace detail

template <typename T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Waits for room, then queues the value. Fails with QueueError::closed once
  // the receiver is gone (also while waiting).
  boost::asio::awaitable<std::expected<void, QueueError>> send(T value) {
    co_return co_await send_from(value);
  }

  // The same, but `value` is moved from only when it is queued: after a
  // failure or a cancellation it is still the caller's, so a caller that
  // waits on something else beside the send loses nothing. `value` must
  // live until the send has finished.
  boost::asio::awaitable<std::expected<void, QueueError>> send_from(T& value) {
    using State = detail::QueueState<T>;
    {
      std::optional<typename State::Receiving> wake;
      std::unique_lock lock(state_->mutex);
      auto offer = state_->offer_locked(value, wake);
      lock.unlock();
      if (wake) {
        std::move(wake->waiter).complete({});
      }
      if (offer == State::Offer::Taken) {
        co_return std::expected<void, QueueError>{};
      }
      if (offer == State::Offer::Closed) {
        co_return std::unexpected(QueueError::closed());
      }
    }
    for (;;) {
      // Named, not a temporary in the co_await (docs/gcc12-coroutine-temporaries.md).
      auto park = [state = state_](auto handler) {
        detail::Parked<boost::system::error_code, typename State::Wake> waiter(std::move(handler));
        std::unique_lock lock(state->mutex);
        if (!state->receiver_alive || state->items.size() + state->reserved < state->capacity) {
          lock.unlock();
          std::move(waiter).complete({}, State::Wake::LookAgain);
          return;
        }
        auto id = state->blocked.next_id();
        detail::on_cancel(waiter, state, id);
        state->blocked.push({id, std::move(waiter)});
      };
      auto wake = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                       void(boost::system::error_code,
                                                            typename State::Wake)>(
          std::move(park), boost::asio::use_awaitable);
      if (wake == State::Wake::Closed) {
        co_return std::unexpected(QueueError::closed());
      }
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      bool cancelled = cs.cancelled() != boost::asio::cancellation_type::none;
      std::optional<typename State::Receiving> receiver;
      std::optional<typename State::BlockedSend> next;
      auto offer = State::Offer::Full;
      {
        std::lock_guard lock(state_->mutex);
        if (wake == State::Wake::Reserved) {
          --state_->reserved;
        }
        if (!cancelled) {
          offer = state_->offer_locked(value, receiver);
        }
        if (offer != State::Offer::Taken) {
          // Pass unused room on to the next blocked sender.
          next = state_->reserve_locked();
        }
      }
      if (receiver) {
        std::move(receiver->waiter).complete({});
      }
      state_->wake_sender(next);
      if (cancelled) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      if (offer == State::Offer::Taken) {
        co_return std::expected<void, QueueError>{};
      }
      if (offer == State::Offer::Closed) {
        co_return std::unexpected(QueueError::closed());
      }
    }
  }

  // Queues the value only if there is room now.
  std::expected<void, QueueError> try_send(T value) {
    using State = detail::QueueState<T>;
    std::optional<typename State::Receiving> wake;
    std::unique_lock lock(state_->mutex);
    auto offer = state_->offer_locked(value, wake);
    lock.unlock();
    if (wake) {
      std::move(wake->waiter).complete({});
    }
    switch (offer) {
      case State::Offer::Taken:
        return {};
      case State::Offer::Full:
        return std::unexpected(QueueError::full());
      case State::Offer::Closed:
        break;
    }
    return std::unexpected(QueueError::closed());
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend struct BoundedQueue<T>;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) {
      return;
    }
    std::optional<typename detail::QueueState<T>::Receiving> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0 && state_->receiving) {
        wake = std::move(state_->receiving);
        state_->receiving.reset();
      }
    }
    if (wake) {
      std::move(wake->waiter).complete({});
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() { release(); }

  // The next item, waiting while the queue is empty; std::nullopt once the
  // queue is empty and every sender is gone.
  boost::asio::awaitable<std::optional<T>> receive() {
    using State = detail::QueueState<T>;
    for (;;) {
      {
        std::optional<typename State::BlockedSend> wake;
        std::unique_lock lock(state_->mutex);
        auto item = state_->take_locked(wake);
        bool ended = !item && state_->senders == 0;
        lock.unlock();
        state_->wake_sender(wake);
        if (item || ended) {
          co_return item;
        }
      }
      // Named, not a temporary in the co_await (docs/gcc12-coroutine-temporaries.md).
      auto park = [state = state_](auto handler) {
        typename State::ReceiveWaiter waiter(std::move(handler));
        std::unique_lock lock(state->mutex);
        if (!state->items.empty() || state->senders == 0) {
          lock.unlock();
          std::move(waiter).complete({});
          return;
        }
        auto id = state->blocked.next_id();
        detail::on_cancel(waiter, state, id);
        state->receiving.emplace(typename State::Receiving{id, std::move(waiter)});
      };
      co_await detail::wait_for_wake(std::move(park));
    }
  }

  // The next item if one is queued: QueueError::empty when none is but a
  // sender remains, QueueError::closed when none is and every sender is gone.
  std::expected<T, QueueError> try_receive() {
    std::optional<typename detail::QueueState<T>::BlockedSend> wake;
    std::unique_lock lock(state_->mutex);
    auto item = state_->take_locked(wake);
    bool ended = state_->senders == 0;
    lock.unlock();
    state_->wake_sender(wake);
    if (item) {
      return std::move(*item);
    }
    return std::unexpected(ended ? QueueError::closed() : QueueError::empty());
  }

 private:
  friend struct BoundedQueue<T>;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) {
      return;
    }
    std::deque<T> dropped;
    std::list<typename detail::QueueState<T>::BlockedSend> refused;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      refused = state_->blocked.take_all();
    }
    for (auto& b : refused) {
      std::move(b.waiter).complete({}, detail::QueueState<T>::Wake::Closed);
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> BoundedQueue<T>::create(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace qerno::runtime
