// Helpers for driving coroutines from tests on a single-threaded io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace qerno::runtime::testing {

// The outcome of a spawned task, filled in when it finishes.
template <typename T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

template <>
struct Outcome<void> {
  bool done = false;
  std::exception_ptr error;
};

template <typename T, typename Executor>
std::shared_ptr<Outcome<T>> start(Executor ex, boost::asio::awaitable<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ex, std::move(task), [out](std::exception_ptr e) {
      out->done = true;
      out->error = e;
    });
  } else {
    boost::asio::co_spawn(ex, std::move(task), [out](std::exception_ptr e, T v) {
      out->done = true;
      out->error = e;
      if (!e) {
        out->value.emplace(std::move(v));
      }
    });
  }
  return out;
}

// Runs `task` to completion on `ctx` and returns its value.
template <typename T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  auto out = start(ctx.get_executor(), std::move(task));
  ctx.restart();
  ctx.run();
  if (out->error) {
    std::rethrow_exception(out->error);
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*out->value);
  }
}

// Runs ready handlers until none is left.
inline void settle(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

}  // namespace qerno::runtime::testing
