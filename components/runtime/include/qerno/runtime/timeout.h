// A time limit around any awaitable, on an injectable clock.
//
//   auto r = co_await with_timeout(clock, std::chrono::seconds(10), list_devices(...));
//   if (!r) co_return std::unexpected(RelayError::timeout());   // r.error() is TimedOut
//   use(*r);
//
// The operation is cancelled when the limit passes first (it must honour
// per-operation cancellation, see select.h). Its result counts when it came
// before the limit; what it does once cancelled is reported as TimedOut, so
// a socket read taken with as_tuple that ends "Operation canceled" at the
// limit reads as TimedOut, not as that error. The runtime's own operations
// take nothing when cancelled (an item or answer they were woken for stays
// queued for the next receive), so a time limit never loses one. Cancelled
// itself before the operation or the limit ends, it ends with
// system_error(operation_aborted) like the runtime's other operations.
#pragma once

#include "qerno/runtime/clock.h"
#include "qerno/runtime/select.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace qerno::runtime {

struct TimedOut {
  std::string message() const { return "the time limit passed"; }
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};

template <typename T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_deadline(Clock& clock,
                                                                 Clock::time_point deadline,
                                                                 boost::asio::awaitable<T> op) {
  auto r = co_await wait_any(WaitOrder::arrival, std::move(op), clock.sleep_until(deadline));
  if (r.winner == WaitResult<T, void>::none) {
    // Cancelled from outside before anything ended: the limit did not pass,
    // so end like any cancelled operation instead of reporting TimedOut.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  auto& done = std::get<0>(r.results);
  if (r.winner != 0 || !done) {
    co_return std::unexpected(TimedOut{});
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(*done);
  }
}

template <typename T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(Clock& clock, Clock::duration limit,
                                                                boost::asio::awaitable<T> op) {
  return with_deadline(clock, clock.now() + limit, std::move(op));
}

}  // namespace qerno::runtime
