// Driving coroutines and an io_context from a test's own thread:
//
//   boost::asio::io_context ctx;
//   auto waiting = start(ctx, rx.receive());   // runs nothing yet
//   settle(ctx);                               // the handlers ready now
//   EXPECT_FALSE(waiting.done());
//   tx.try_send(5);
//   settle(ctx);
//   EXPECT_EQ(waiting.value(), std::optional<int>(5));
//
//   tx.try_send(6);
//   EXPECT_EQ(run(ctx, rx.receive()), std::optional<int>(6));  // until no work is left
//   ASSERT_TRUE(run_until(ctx, [&] { return peer.saw_close(); }));
//
// Every helper runs the context on the calling thread and restarts it first,
// so one context serves a whole test. What a task started here throws escapes
// from the call that runs the context, so the test fails where it runs.
// Real time only bounds the waits for I/O (loopback sockets, other threads,
// other programs) as a guard against a hang: no helper waits for a timer, and
// timers under test run on a ManualClock.
//
// Not thread-safe: a context and its Started tasks belong to one test thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qerno::runtime_testing {

// How long run_until() and run_until_done() wait for I/O before they give up.
inline constexpr std::chrono::milliseconds kHangLimit = std::chrono::seconds(20);

// Runs the handlers that are ready now, without waiting for I/O.
void settle(boost::asio::io_context& context);

// Runs `context`, waiting for I/O, until `done()` holds or `limit` of real
// time has passed. `done()` is checked every few milliseconds, so what the
// last handlers set off (a reply on its way over loopback) has run as well.
// Returns done().
bool run_until(boost::asio::io_context& context, const std::function<bool()>& done,
               std::chrono::milliseconds limit = kHangLimit);

namespace detail {

template <class T>
struct TaskState {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

template <>
struct TaskState<void> {
  bool done = false;
  std::exception_ptr error;
};

}  // namespace detail

// A task started with start(): whether it has ended, and how.
template <class T>
class Started {
 public:
  // Whether the task has ended, by returning or by throwing.
  bool done() const { return state_->done; }
  // What the task threw (the exception that escaped from the run), or null.
  std::exception_ptr error() const { return state_->error; }
  // The task's result. Rethrows what it threw; throws std::logic_error while
  // it has not ended.
  std::add_lvalue_reference_t<T> value() requires(!std::is_void_v<T>) {
    if (state_->error) {
      std::rethrow_exception(state_->error);
    }
    if (!state_->done) {
      throw std::logic_error("the task has not returned");
    }
    return *state_->value;
  }

 private:
  template <class U, class Where>
  friend Started<U> start(Where&& where, boost::asio::awaitable<U> task);

  std::shared_ptr<detail::TaskState<T>> state_ = std::make_shared<detail::TaskState<T>>();
};

// Starts `task` on `where` (an io_context or an executor); it runs when the
// context runs.
template <class T, class Where>
Started<T> start(Where&& where, boost::asio::awaitable<T> task) {
  Started<T> started;
  // The task runs inside a coroutine of its own, so its result needs no
  // default value for the case that it throws.
  auto body = [state = started.state_,
               task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      state->value.emplace(co_await std::move(task));
    }
    state->done = true;
  };
  boost::asio::co_spawn(std::forward<Where>(where), std::move(body),
                        [state = started.state_](const std::exception_ptr& error) {
                          if (error) {
                            state->error = error;
                            state->done = true;
                            std::rethrow_exception(error);
                          }
                        });
  return started;
}

// Runs `context` until it has no work left, which is when every task started
// on it has ended, and returns `task`'s result. Throws std::logic_error when
// `task` is still waiting then (for something nothing will ever do).
template <class T>
T run(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  auto started = start(context, std::move(task));
  context.restart();
  context.run();
  if constexpr (std::is_void_v<T>) {
    if (!started.done()) {
      throw std::logic_error("the io_context ran out of work before the task returned");
    }
  } else {
    return std::move(started.value());
  }
}

// Both tasks at once, as run() does.
template <class A, class B>
std::pair<A, B> run_both(boost::asio::io_context& context, boost::asio::awaitable<A> first,
                         boost::asio::awaitable<B> second) {
  auto a = start(context, std::move(first));
  auto b = start(context, std::move(second));
  context.restart();
  context.run();
  return {std::move(a.value()), std::move(b.value())};
}

// Runs `context` until `started` has returned (other work, a peer still
// waiting for more, may be left) and returns its result. Throws
// std::runtime_error when it has not returned within `limit`.
template <class T>
T run_until_done(boost::asio::io_context& context, Started<T>& started,
                 std::chrono::milliseconds limit = kHangLimit) {
  if (!run_until(
          context, [&] { return started.done(); }, limit)) {
    throw std::runtime_error("the task did not return within the hang limit");
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(started.value());
  }
}

// Starts `task` and runs it as above.
template <class T>
T run_until_done(boost::asio::io_context& context, boost::asio::awaitable<T> task,
                 std::chrono::milliseconds limit = kHangLimit) {
  auto started = start(context, std::move(task));
  return run_until_done(context, started, limit);
}

}  // namespace qerno::runtime_testing
