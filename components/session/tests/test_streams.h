// Loopback connections and a way to run coroutines to completion in tests.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qerno::session::testing_util {

// Two connected loopback TCP sockets on `context`.
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> tcp_pair(
    boost::asio::io_context& context);

// Runs both coroutines at once on `context` until both have finished and
// returns their results. Exceptions escape from here.
template <class A, class B>
std::pair<A, B> run_both(boost::asio::io_context& context, boost::asio::awaitable<A> first,
                         boost::asio::awaitable<B> second) {
  std::optional<A> a;
  std::optional<B> b;
  const auto rethrow = [](std::exception_ptr error) {
    if (error) {
      std::rethrow_exception(error);
    }
  };
  boost::asio::co_spawn(
      context,
      [&a, first = std::move(first)]() mutable -> boost::asio::awaitable<void> {
        a.emplace(co_await std::move(first));
      },
      rethrow);
  boost::asio::co_spawn(
      context,
      [&b, second = std::move(second)]() mutable -> boost::asio::awaitable<void> {
        b.emplace(co_await std::move(second));
      },
      rethrow);
  context.restart();
  context.run();
  return {std::move(*a), std::move(*b)};
}

template <class A>
A run_one(boost::asio::io_context& context, boost::asio::awaitable<A> task) {
  std::optional<A> a;
  boost::asio::co_spawn(
      context,
      [&a, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        a.emplace(co_await std::move(task));
      },
      [](std::exception_ptr error) {
        if (error) {
          std::rethrow_exception(error);
        }
      });
  context.restart();
  context.run();
  return std::move(*a);
}

}  // namespace qerno::session::testing_util
