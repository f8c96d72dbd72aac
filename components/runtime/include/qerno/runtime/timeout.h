// Time limits, one pattern for the whole system.
//
// An operation has no time limit of its own unless its header says so; the
// caller bounds it, at the call site, with with_timeout (a length of time)
// or with_deadline (a point in time, for several steps under one limit):
//
//   auto r = co_await with_timeout(clock, std::chrono::seconds(10), list_devices(...));
//   if (!r) co_return std::unexpected(RelayError::timeout());   // r.error() is TimedOut
//   use(*r);
//
// An operation whose outcome depends on which step the limit falls in takes
// the limit inside, as a Deadline argument, and reports the limit in its own
// terms (the host's sign-in exchange: a limit that passes after the viewer's
// key-exchange message was read still counts as a wrong guess). Such an
// operation says so in its header. Servers, which own their connections,
// put a deadline on every step themselves. Every limit runs on a Clock&, so
// tests move time with a ManualClock instead of sleeping.
//
// with_timeout/with_deadline: the operation is cancelled when the limit passes first (it must
// honour per-operation cancellation, see select.h). Its result counts when it came before the
// limit; what it does once cancelled is reported as TimedOut, so a socket read taken with as_tuple
// that ends "Operation canceled" at the limit reads as TimedOut, not as that error. The runtime's
// own operations take nothing when cancelled (an item or answer they were woken for stays queued
// for the next receive), so a time limit never loses one. Cancelled itself before the operation or
// the limit ends, it ends with system_error(operation_aborted) like the runtime's other operations.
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

// A time limit fixed as a point on a clock, for operations that take their
// limit inside. Cheap to copy; the clock must outlive every copy.
class Deadline {
 public:
  Deadline(Clock& clock, Clock::time_point at) : clock_(&clock), at_(at) {}
  // The deadline `limit` from now on `clock`.
  static Deadline after(Clock& clock, Clock::duration limit) {
    return {clock, clock.now() + limit};
  }

  Clock& clock() const { return *clock_; }
  Clock::time_point at() const { return at_; }

 private:
  Clock* clock_;
  Clock::time_point at_;
};

struct TimedOut {
  std::string message() const { return "the time limit passed"; }
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};

template <typename T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_deadline(Clock& clock,
                                                                 Clock::time_point deadline,
                                                                 boost::asio::awaitable<T> op) {
  auto r = co_await wait_any(WaitOrder::Arrival, std::move(op), clock.sleep_until(deadline));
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
