// Machinery shared by the runtime's waiting primitives: a parked completion
// handler that is completed later, on its own executor, by whichever thread
// makes it ready, and that can be withdrawn by per-operation cancellation.
// Not part of the public API.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qerno::runtime::detail {

// Every parked handler is registered with its execution context. When the
// context shuts down (io_context destroyed with tasks still waiting), the
// handlers it still holds are destroyed there, together with the coroutine
// frames they own, exactly as Asio does with its own pending operations;
// otherwise a frame that owns the primitive it waits on would never be freed.
class ParkingLot final : public boost::asio::execution_context::service {
 public:
  struct Slot {
    virtual ~Slot() = default;
    // Moves the handler and work out for destruction outside the lock.
    virtual void abandon(std::vector<std::function<void()>>& graveyard) = 0;
  };
  struct Shared {
    std::mutex mutex;
    std::unordered_set<Slot*> slots;
    bool down = false;
  };

  inline static boost::asio::execution_context::id id;

  explicit ParkingLot(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), shared_(std::make_shared<Shared>()) {}

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  void shutdown() override {
    std::vector<std::function<void()>> graveyard;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->down = true;
      for (Slot* s : shared_->slots) {
        s->abandon(graveyard);
      }
      shared_->slots.clear();
    }
    // Destroying handlers runs coroutine frames' destructors, which may
    // complete other parked handlers: do it without the lock.
    graveyard.clear();
  }

  std::shared_ptr<Shared> shared_;
};

// A completion handler taken out of an operation's initiation. While it is
// parked it counts as outstanding work on its executor, like any Asio
// operation in flight, so io_context::run() does not return under it.
template <typename... Args>
class Parked {
 public:
  template <typename Handler>
  explicit Parked(Handler&& handler) {
    auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    // Note: Boost 1.81's any_completion_handler move-assignment recurses
    // forever; it is only ever move-constructed here.
    node_ = std::make_unique<Node>(
        boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked),
        std::forward<Handler>(handler), boost::asio::use_service<ParkingLot>(ctx).shared());
    std::lock_guard lock(node_->lot->mutex);
    if (!node_->lot->down) {
      node_->lot->slots.insert(node_.get());
      node_->registered = true;
    }
  }

  Parked(Parked&&) noexcept = default;
  Parked& operator=(Parked&&) noexcept = default;

  ~Parked() {
    if (node_) {
      node_->unregister();
    }
  }

  // Installs `f` as the waiter's cancellation handler. It has to go on the
  // type-erased handler's own slot: wrapping a handler in
  // any_completion_handler takes over the slot it came with.
  template <typename F>
  void on_cancel(F f) {
    auto slot = boost::asio::get_associated_cancellation_slot(node_->handler);
    if (slot.is_connected()) {
      slot.assign(std::move(f));
    }
  }

  // Hands the result to the waiter. The handler never runs on the caller's
  // stack: a notifier may hold locks or be a different task altogether.
  // Does nothing when the waiter's context has already shut down, and then
  // returns false: the waiter will never act on what it was handed.
  bool complete(Args... args) && {
    auto node = std::move(node_);
    if (!node->unregister()) {
      return false;
    }
    auto work = std::move(node->work);
    boost::asio::post(work,
                      [handler = std::move(node->handler), ... args = std::move(args)]() mutable {
                        std::move(handler)(std::move(args)...);
                      });
    return true;
  }

 private:
  struct Node final : ParkingLot::Slot {
    template <typename Handler>
    Node(boost::asio::any_io_executor w, Handler&& h, std::shared_ptr<ParkingLot::Shared> l)
        : work(std::move(w)), handler(std::forward<Handler>(h)), lot(std::move(l)) {}

    boost::asio::any_io_executor work;
    boost::asio::any_completion_handler<void(Args...)> handler;
    std::shared_ptr<ParkingLot::Shared> lot;
    bool registered = false;

    // True when the handler is still here to be completed.
    bool unregister() {
      std::lock_guard lock(lot->mutex);
      if (registered) {
        lot->slots.erase(this);
        registered = false;
      }
      return static_cast<bool>(handler);
    }

    void abandon(std::vector<std::function<void()>>& graveyard) override {
      registered = false;
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      auto w = std::make_shared<boost::asio::any_io_executor>(std::move(work));
      graveyard.emplace_back([h, w] {});
    }
  };

  std::unique_ptr<Node> node_;
};

// Installs a per-operation cancellation handler on a parked waiter that
// withdraws waiter `id` from `state` (calling state->cancel(id)). The state is
// held weakly: a cancellation arriving after the waiter completed finds
// nothing and does nothing. Call with the state's lock held, before the
// waiter is visible to other threads.
template <typename... Args, typename State>
void on_cancel(Parked<Args...>& parked, const std::shared_ptr<State>& state, std::uint64_t id) {
  parked.on_cancel([weak = std::weak_ptr<State>(state), id](boost::asio::cancellation_type) {
    if (auto s = weak.lock()) {
      s->cancel(id);
    }
  });
}

// Parks the calling coroutine until woken. `park(handler)` runs under no
// lock: it either completes the handler at once or stores it (with
// on_cancel) for a later wake. After a wake the coroutine checks whether its
// wait was cancelled in the meantime and, if so, ends with
// system_error(operation_aborted) *before* taking anything: the wake only
// says "look again", so nothing is lost to a cancellation that races it.
template <typename Park>
boost::asio::awaitable<void> wait_for_wake(Park park) {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                       void(boost::system::error_code)>(std::move(park),
                                                                        boost::asio::use_awaitable);
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// An ordered list of waiters, each tagged with an id so cancellation can
// find it. Entry must have a `std::uint64_t id` member. Not thread-safe: the
// owning state guards it with its lock.
template <typename Entry>
class WaitList {
 public:
  std::uint64_t next_id() { return ++last_id_; }
  void push(Entry entry) { entries_.push_back(std::move(entry)); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  std::optional<Entry> pop_front() {
    if (entries_.empty()) {
      return std::nullopt;
    }
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }

  std::optional<Entry> take(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        Entry e = std::move(*it);
        entries_.erase(it);
        return e;
      }
    }
    return std::nullopt;
  }

  // Moves every entry out, leaving the list empty.
  std::list<Entry> take_all() { return std::exchange(entries_, {}); }

  std::list<Entry>& entries() { return entries_; }

 private:
  std::list<Entry> entries_;
  std::uint64_t last_id_ = 0;
};

}  // namespace qerno::runtime::detail
