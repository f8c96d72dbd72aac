#include "qerno/runtime/async_mutex.h"

#include "qerno/runtime/detail/parked.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace qerno::runtime {

struct AsyncMutex::State : std::enable_shared_from_this<State> {
  // The lock travels inside the completion: if the waiter never resumes
  // (its context shut down), destroying the completion releases it again.
  using Waiter = detail::Parked<boost::system::error_code, AsyncLock>;
  struct Entry {
    std::uint64_t id;
    Waiter waiter;
  };

  std::mutex mutex;
  bool locked = false;
  detail::WaitList<Entry> waiters;

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex);
    auto e = waiters.take(id);
    lock.unlock();
    if (e) {
      std::move(e->waiter).complete(asio::error::operation_aborted, AsyncLock());
    }
  }

  // Hands the lock to the next waiter, or frees it.
  void release() {
    std::unique_lock lock(mutex);
    auto next = waiters.pop_front();
    if (!next) {
      locked = false;
      return;
    }
    lock.unlock();
    std::move(next->waiter).complete({}, AsyncLock(shared_from_this()));
  }
};

AsyncLock& AsyncLock::operator=(AsyncLock&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncLock::unlock() {
  if (auto s = std::move(state_)) {
    s->release();
  }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

std::optional<AsyncLock> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) {
    return std::nullopt;
  }
  state_->locked = true;
  return AsyncLock(state_);
}

asio::awaitable<AsyncLock> AsyncMutex::lock() {
  if (auto held = try_lock()) {
    co_return std::move(*held);
  }
  // Named, not a temporary in the co_await (docs/gcc12-coroutine-temporaries.md).
  auto initiation = [state = state_](auto handler) {
    std::unique_lock lock(state->mutex);
    if (!state->locked) {
      state->locked = true;
      lock.unlock();
      State::Waiter(std::move(handler)).complete({}, AsyncLock(state));
      return;
    }
    auto id = state->waiters.next_id();
    State::Waiter waiter(std::move(handler));
    detail::on_cancel(waiter, state, id);
    state->waiters.push({id, std::move(waiter)});
  };
  AsyncLock held = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                 void(boost::system::error_code, AsyncLock)>(
      std::move(initiation), asio::use_awaitable);
  // Handed the lock just as the wait was cancelled (a time limit or another
  // branch won meanwhile): pass it on rather than return it to a caller that
  // no longer waits for it.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    held.unlock();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return held;
}

}  // namespace qerno::runtime
