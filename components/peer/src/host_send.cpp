#include "host_send.h"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "qerno/peer/records.h"
#include "qerno/runtime/select.h"

namespace qerno::peer::detail {

namespace asio = boost::asio;

namespace {

enum class Cut { none, timed_out, stopped, stopped_and_closed };

// Waits for the first of stop, end and the deadline and records which came.
// The deadline closes the connection, which ends the send in progress. A
// stop or end gives the send a last kFinalCloseSendLimit (within its own
// deadline) to finish, so that the viewer can still be told why the session
// ends; a send still stuck then is ended the same way. Then waits to be
// cancelled.
asio::awaitable<void> watch_send(runtime::Clock& clock, runtime::Clock::time_point deadline,
                                 runtime::WatchReceiver<bool>* stop, runtime::WakeListener* end,
                                 runtime::Transport& transport, Cut& cut) {
  auto stopped = stop != nullptr ? until_stopped(*stop) : never();
  auto ended = end != nullptr ? end->wait() : never();
  auto late = clock.sleep_until(deadline);
  auto first = co_await runtime::wait_any(runtime::WaitOrder::Priority, std::move(stopped),
                                          std::move(ended), std::move(late));
  if (first.winner == decltype(first)::none) {
    throw_aborted();
  }
  if (first.winner == 2) {
    cut = Cut::timed_out;
  } else {
    cut = Cut::stopped;
    co_await clock.sleep_until(std::min(deadline, clock.now() + kFinalCloseSendLimit));
    cut = Cut::stopped_and_closed;
  }
  transport.close();
  co_await never();
}

}  // namespace

void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

bool is_stopped(const runtime::WatchReceiver<bool>& stop) {
  return !stop.sender_alive() || stop.get();
}

asio::awaitable<void> until_stopped(runtime::WatchReceiver<bool>& stop) {
  for (;;) {
    if (stop.get()) {
      co_return;
    }
    auto changed = co_await stop.changed();
    if (!changed) {
      co_return;  // the sender is gone: sharing has stopped
    }
  }
}

asio::awaitable<void> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
  throw_aborted();  // a timer at the end of time does not expire
}

asio::awaitable<SendOutcome> BoundedWriter::send(const proto::PeerMessage& message,
                                                 runtime::Clock::duration limit,
                                                 runtime::WatchReceiver<bool>* stop,
                                                 runtime::WakeListener* end) {
  if (broken_) {
    co_return SendOutcome{std::unexpected(send_timed_out()), false};
  }
  Cut cut = Cut::none;
  auto sending = writer_.send_record(message);
  auto watching = watch_send(*clock_, clock_->now() + limit, stop, end, *transport_, cut);
  auto done = co_await runtime::wait_any(runtime::WaitOrder::Priority, std::move(sending),
                                         std::move(watching));
  auto& sent = std::get<0>(done.results);
  if (cut == Cut::stopped && sent && *sent) {
    // Stopped while sending, but the send finished in its last moment: the
    // connection is whole and can still carry the Close.
    co_return SendOutcome{std::move(*sent), true};
  }
  if (cut == Cut::stopped || cut == Cut::stopped_and_closed) {
    broken_ = true;
    co_return SendOutcome{std::unexpected(send_timed_out()), true};
  }
  if (cut == Cut::timed_out) {
    broken_ = true;
    co_return SendOutcome{std::unexpected(send_timed_out()), false};
  }
  if (!sent) {
    throw_aborted();  // cancelled from outside before either ended
  }
  if (!*sent) {
    broken_ = true;
  }
  co_return SendOutcome{std::move(*sent), false};
}

asio::awaitable<void> BoundedWriter::send_close(std::string_view reason) {
  if (broken_) {
    co_return;
  }
  const proto::PeerMessage close = proto::peer::Close{std::string(reason)};
  (void)co_await send(close, kFinalCloseSendLimit, nullptr, nullptr);
}

}  // namespace qerno::peer::detail
