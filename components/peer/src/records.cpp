#include "qerno/peer/records.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <utility>

#include "qerno/proto/error.h"
#include "qerno/proto/names.h"
#include "qerno/runtime/select.h"

namespace qerno::peer {

namespace asio = boost::asio;
using session::SessionError;

namespace {

// The result of `op` when it completes before `deadline`, else none; `op` is
// cancelled at the deadline, and what it gives once cancelled does not count
// (the runtime's receives take nothing once cancelled). Not
// runtime::with_deadline: libc++ 16 keeps the flag of a std::expected in the
// tail padding of its value, and building an optional there overwrites it,
// so with_deadline around a queue receive reads as TimedOut in the fuzz build.
template <class T>
asio::awaitable<std::optional<T>> before(runtime::Clock& clock, runtime::Clock::time_point deadline,
                                         asio::awaitable<T> op) {
  auto ready = co_await runtime::wait_any(runtime::WaitOrder::Arrival, std::move(op),
                                          clock.sleep_until(deadline));
  if (ready.winner == decltype(ready)::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  std::optional<T> result;
  auto& done = std::get<0>(ready.results);
  if (ready.winner == 0 && done) {
    result.emplace(std::move(*done));
  }
  co_return result;
}

}  // namespace

std::string cleaned_close_reason(std::string_view reason) {
  return proto::clean_one_line(reason, kMaxCloseReasonChars);
}

asio::awaitable<void> read_records(session::ChannelReader reader, RecordSender records) {
  for (;;) {
    auto received = co_await reader.receive_record();
    if (!received) {
      // Dropped when the session has gone; the reader stops either way.
      RecordItem failure{std::move(received.error())};
      co_await records.send(std::move(failure));
      co_return;
    }
    if (!*received) {
      co_return;  // clean end of the stream: the queue simply ends
    }
    proto::PeerMessage message = std::move(**received);
    if (auto* close = std::get_if<proto::peer::Close>(&message)) {
      close->reason = cleaned_close_reason(close->reason);
    }
    RecordItem item{std::move(message)};
    if (!co_await records.send(std::move(item))) {
      co_return;  // the session dropped the queue
    }
  }
}

struct RecordReaderTask::Control {
  asio::cancellation_signal cancel;
  std::atomic<bool> finished{false};
};

RecordReaderTask RecordReaderTask::start(asio::any_io_executor executor,
                                         session::ChannelReader reader, RecordSender records) {
  auto control = std::make_shared<Control>();
  auto done = [control](const std::exception_ptr&) { control->finished = true; };
  asio::co_spawn(executor, read_records(std::move(reader), std::move(records)),
                 asio::bind_cancellation_slot(control->cancel.slot(), std::move(done)));
  return RecordReaderTask(std::move(control));
}

RecordReaderTask& RecordReaderTask::operator=(RecordReaderTask&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
  }
  return *this;
}

RecordReaderTask::~RecordReaderTask() {
  stop();
}

void RecordReaderTask::stop() {
  if (control_ && !control_->finished) {
    control_->cancel.emit(asio::cancellation_type::terminal);
  }
}

bool RecordReaderTask::finished() const {
  return !control_ || control_->finished;
}

bool connection_broke(const SessionError& error) {
  if (error.is<SessionError::Timeout>()) {
    return true;  // a send that ran out of time: the peer stopped reading
  }
  const auto* proto_error = error.get_if<SessionError::Proto>();
  if (proto_error == nullptr) {
    return false;
  }
  const auto* io = proto_error->error.get_if<proto::ProtoError::Io>();
  if (io == nullptr) {
    return false;
  }
  const std::error_code& code = io->error;
  const std::error_code asio_eof = boost::system::error_code(asio::error::eof);
  return code == std::errc::connection_reset || code == std::errc::connection_aborted ||
         code == std::errc::not_connected || code == std::errc::broken_pipe ||
         code == std::errc::timed_out || code == proto::StreamError::EarlyEof || code == asio_eof;
}

SessionError send_timed_out() {
  return SessionError{SessionError::Proto{
      proto::ProtoError{proto::ProtoError::Io{std::make_error_code(std::errc::timed_out)}}}};
}

asio::awaitable<ClosingReason> closing_reason(runtime::Clock& clock, SessionError send_error,
                                              RecordReceiver& records) {
  // One deadline for the whole step: a peer that keeps sending other
  // records cannot hold the session here.
  const auto deadline = clock.now() + kClosingReasonWait;
  for (;;) {
    auto item = co_await before(clock, deadline, records.receive());
    if (!item || !*item) {
      break;  // the time is up, or the queue has ended
    }
    if (const auto* message = std::get_if<proto::PeerMessage>(&**item)) {
      if (const auto* close = std::get_if<proto::peer::Close>(message)) {
        co_return close->reason;
      }
    }
    // Any other message, or the reader's own error: the send error decides.
  }
  if (connection_broke(send_error)) {
    co_return std::string(kConnectionClosed);
  }
  co_return std::unexpected(std::move(send_error));
}

namespace {

// The send's failure, or none once the record is out.
asio::awaitable<std::optional<SessionError>> send_failure(session::ChannelWriter& writer,
                                                          const proto::PeerMessage& message) {
  auto sent = co_await writer.send_record(message);
  if (sent) {
    co_return std::nullopt;
  }
  co_return std::move(sent.error());
}

}  // namespace

asio::awaitable<std::expected<void, SessionError>> send_within(session::ChannelWriter& writer,
                                                               const proto::PeerMessage& message,
                                                               runtime::Clock& clock,
                                                               runtime::Clock::duration limit) {
  auto failure = co_await before(clock, clock.now() + limit, send_failure(writer, message));
  if (!failure) {
    co_return std::unexpected(send_timed_out());
  }
  if (*failure) {
    co_return std::unexpected(std::move(**failure));
  }
  co_return std::expected<void, SessionError>{};
}

}  // namespace qerno::peer
