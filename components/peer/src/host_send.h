// The host session's waits that must not hang: record sends with a time
// limit that stop and end_signal cut short, the stop flag as something to
// wait for, and a wait that only a cancellation ends.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qerno/proto/peer_message.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/signal.h"
#include "qerno/runtime/transport.h"
#include "qerno/runtime/watch.h"
#include "qerno/session/channel.h"
#include "qerno/session/session_error.h"

namespace qerno::peer::detail {

// True when sharing was stopped: `stop` holds true or its sender is gone.
bool is_stopped(const runtime::WatchReceiver<bool>& stop);

// Completes once is_stopped(stop) holds.
boost::asio::awaitable<void> until_stopped(runtime::WatchReceiver<bool>& stop);

// Completes only by being cancelled (then with operation_aborted).
boost::asio::awaitable<void> never();

// Ends the calling coroutine as a cancelled operation does.
[[noreturn]] void throw_aborted();

// How a bounded send ended.
struct SendOutcome {
  std::expected<void, session::SessionError> result;
  // stop or end_signal came first. The send had a last moment to finish:
  // when `result` holds, it did and the connection can still carry a Close;
  // otherwise the connection has been closed.
  bool stopped = false;
};

// The sending half of the session's channel, with the connection under it
// so that a send that must be abandoned can be ended by closing it. One
// task at a time.
class BoundedWriter {
 public:
  BoundedWriter(session::ChannelWriter writer, std::shared_ptr<runtime::Transport> transport,
                runtime::Clock& clock)
      : writer_(std::move(writer)), transport_(std::move(transport)), clock_(&clock) {}

  // Sends `message` within `limit`. When the limit passes first the
  // connection is closed and the result is send_timed_out() (read as a
  // closed connection by closing_reason); when `stop` or `end` (either may
  // be null) fires first, `stopped` is set and the send gets at most
  // kFinalCloseSendLimit more before the connection is closed.
  // `message` must outlive the returned awaitable.
  boost::asio::awaitable<SendOutcome> send(const proto::PeerMessage& message,
                                           runtime::Clock::duration limit,
                                           runtime::WatchReceiver<bool>* stop,
                                           runtime::WakeListener* end);

  // Sends a last Close with `reason` within kFinalCloseSendLimit; its failure
  // is ignored. Nothing is sent once a send has failed or was cut short.
  boost::asio::awaitable<void> send_close(std::string_view reason);

  // Closes the connection (both directions): the reader sees its end.
  void close() { transport_->close(); }

  bool broken() const { return broken_; }

 private:
  session::ChannelWriter writer_;
  std::shared_ptr<runtime::Transport> transport_;
  runtime::Clock* clock_;
  bool broken_ = false;
};

}  // namespace qerno::peer::detail
