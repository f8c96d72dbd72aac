// Waiting on several operations at once without losing a result.
//
//   auto r = co_await wait_any(WaitOrder::Priority,
//                              stop.changed(),            // branch 0 first
//                              events.receive(),          // branch 1
//                              clock.sleep_for(30s));     // branch 2
//   if (auto& item = std::get<1>(r.results)) handle(*item);   // never dropped
//   if (r.winner == 0) co_return;
//
// Plain `a || b` from Asio's awaitable_operators returns only the winner: when
// a queue receive and a timer complete together, the received item is thrown
// away with the loser. wait_any waits until the first branch completes,
// cancels the others, waits for them to finish, and returns every result that
// did complete. The branches must honour per-operation cancellation (every
// operation of this runtime does, as do Asio sockets and timers). The
// runtime's receives take nothing once cancelled, even when an item arrived
// just before the cancellation: it stays queued for the next receive.
//
// `winner` says which branch to act on first: the first to complete
// (WaitOrder::Arrival), or the lowest-numbered branch that completed
// (WaitOrder::Priority, for "stop before timer"). A branch that throws makes
// wait_any rethrow once every branch has finished; a branch ended by the
// cancellation counts as not completed. Branches run on the caller's
// executor; on a multi-threaded context that must be a strand (Runtime::spawn
// gives each task one).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace qerno::runtime {

enum class WaitOrder { Arrival, Priority };

// What a completed awaitable<void> branch reports.
using Done = std::monostate;

namespace detail {

template <typename T>
using BranchValue = std::conditional_t<std::is_void_v<T>, Done, T>;

template <typename T>
boost::asio::awaitable<std::optional<BranchValue<T>>> as_branch(boost::asio::awaitable<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return Done{};
    } else {
      co_return co_await std::move(op);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) {
      throw;
    }
  }
  co_return std::nullopt;
}

}  // namespace detail

template <typename... Ts>
struct WaitResult {
  // One entry per branch, in argument order; empty when that branch did not
  // complete before it was cancelled.
  std::tuple<std::optional<detail::BranchValue<Ts>>...> results;
  // Index of the branch to act on first, or `none` when no branch completed
  // (the whole wait was cancelled from outside).
  std::size_t winner = none;

  static constexpr std::size_t none = static_cast<std::size_t>(-1);
};

template <typename... Ts>
boost::asio::awaitable<WaitResult<Ts...>> wait_any(WaitOrder order,
                                                   boost::asio::awaitable<Ts>... ops) {
  static_assert(sizeof...(Ts) >= 1);
  auto ex = co_await boost::asio::this_coro::executor;
  // Named, not a temporary in the co_await (docs/gcc12-coroutine-temporaries.md).
  auto group = boost::asio::experimental::make_parallel_group(
      boost::asio::co_spawn(ex, detail::as_branch(std::move(ops)), boost::asio::deferred)...);
  auto wait =
      group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  auto all = co_await std::move(wait);

  // `all` is (completion order, e0, r0, e1, r1, ...).
  WaitResult<Ts...> out;
  std::exception_ptr failure;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((std::get<2 * I + 1>(all) && !failure ? void(failure = std::get<2 * I + 1>(all)) : void()),
     ...);
    ((std::get<I>(out.results) = std::move(std::get<2 * I + 2>(all))), ...);
  }
  (std::index_sequence_for<Ts...>{});
  if (failure) {
    std::rethrow_exception(failure);
  }

  std::array<bool, sizeof...(Ts)> present{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((present[I] = std::get<I>(out.results).has_value()), ...);
  }
  (std::index_sequence_for<Ts...>{});

  const auto& completion_order = std::get<0>(all);
  if (order == WaitOrder::Priority) {
    for (std::size_t i = 0; i < present.size(); ++i) {
      if (present[i]) {
        out.winner = i;
        break;
      }
    }
  } else {
    for (std::size_t i : completion_order) {
      if (present[i]) {
        out.winner = i;
        break;
      }
    }
  }
  co_return out;
}

}  // namespace qerno::runtime
