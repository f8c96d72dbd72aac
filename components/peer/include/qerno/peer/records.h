// The two pieces both sessions use once they hold an established channel:
//
//  - the record reader: a task of its own that owns the ChannelReader, reads
//    records one after another and hands them to the session through a
//    bounded record queue (RecordReaderTask starts and stops it);
//  - closing_reason: after a record could not be sent, gives the reader a
//    short time to deliver the peer's own Close and otherwise turns a broken
//    connection into "connection closed".
//
// And send_within: a record send with a time limit, so that a peer (or relay)
// that stops reading cannot hold a session in a send forever.
//
// Items of a record queue come in this order: the messages in the order
// their records arrived, then at most one SessionError, then the end of the
// queue. A clean end of the stream adds no item. The reason of every Close
// that the reader passes on is already cleaned (cleaned_close_reason), since
// it comes from the peer and is shown to the user.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "qerno/proto/peer_message.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/queue.h"
#include "qerno/session/channel.h"
#include "qerno/session/session_error.h"

namespace qerno::peer {

// Capacities of the record queue on each side.
inline constexpr std::size_t kViewerRecordQueueCapacity = 8;
inline constexpr std::size_t kHostRecordQueueCapacity = 64;

// How long closing_reason waits, in total, for the peer's Close.
inline constexpr std::chrono::milliseconds kClosingReasonWait{500};
// Time limits of one record send: any record, and the final Close.
inline constexpr std::chrono::seconds kRecordSendLimit{10};
inline constexpr std::chrono::seconds kFinalCloseSendLimit{1};

// A Close reason from the peer is cut to this many characters.
inline constexpr std::size_t kMaxCloseReasonChars = 256;

// The text a session reports when the connection simply went away.
inline constexpr std::string_view kConnectionClosed = "connection closed";

// One item of a record queue: a received message or the reader's one error.
using RecordItem = std::variant<proto::PeerMessage, session::SessionError>;
using RecordSender = runtime::QueueSender<RecordItem>;
using RecordReceiver = runtime::QueueReceiver<RecordItem>;

// A peer's Close reason as it may be shown: cleaned like a device name
// (whitespace and control characters folded into single spaces, invisible
// characters removed, well-formed UTF-8) and cut to kMaxCloseReasonChars.
std::string cleaned_close_reason(std::string_view reason);

// Reads records from `reader` and puts them on `records`, waiting for room
// while the queue is full, until the end of the stream, the first receive
// error (put on the queue as the last item), or a receiving end that has
// gone. Close reasons are cleaned on the way. Owns both arguments; when it
// returns (or its frame is destroyed) the reader's share of the connection
// is released and its key wiped.
boost::asio::awaitable<void> read_records(session::ChannelReader reader, RecordSender records);

// The record reader as a task, started on the session's executor. Not
// thread-safe: start, stop and destroy it from the task that owns it (on the
// same executor). Destroying it stops the task.
class RecordReaderTask {
 public:
  // Starts read_records(reader, records) as a task of its own on `executor`
  // (the session's strand, so that stop() runs where the task runs).
  static RecordReaderTask start(boost::asio::any_io_executor executor,
                                session::ChannelReader reader, RecordSender records);

  RecordReaderTask(RecordReaderTask&&) noexcept = default;
  RecordReaderTask& operator=(RecordReaderTask&&) noexcept;
  RecordReaderTask(const RecordReaderTask&) = delete;
  RecordReaderTask& operator=(const RecordReaderTask&) = delete;
  ~RecordReaderTask();

  // Aborts the task: an operation it waits in is cancelled and its frame,
  // with the reader and the queue's sending end, is released once the
  // cancellation has run. A read that its transport cannot cancel (the
  // in-memory pipe) ends when the connection ends instead.
  void stop();

  // True once the task has returned or been torn down.
  bool finished() const;

  struct Control;

 private:
  explicit RecordReaderTask(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  std::shared_ptr<Control> control_;
};

// What closing_reason makes of a failed send: a closing text (the peer's
// Close reason, or "connection closed"), or the send's own error.
using ClosingReason = std::expected<std::string, session::SessionError>;

// After `send_error` from a send: waits, at most kClosingReasonWait from the
// call in total, for a Close on `records`, discarding other messages and the
// reader's error. Without one, a broken connection (reset, aborted, not
// connected, broken pipe, cut short, timed out, or a send that ran out of
// time) gives "connection closed"; any other error is returned unchanged.
boost::asio::awaitable<ClosingReason> closing_reason(runtime::Clock& clock,
                                                     session::SessionError send_error,
                                                     RecordReceiver& records);

// True when `error` says the connection simply went away.
bool connection_broke(const session::SessionError& error);

// The error of a send that ran out of time: SessionError::Timeout, which
// connection_broke counts as a broken connection.
session::SessionError send_timed_out();

// send_record with a time limit. When `limit` passes first the send is
// cancelled and fails with send_timed_out(); the frame may then be half
// written, so the channel must not be used again. `message` must outlive the
// returned awaitable.
boost::asio::awaitable<std::expected<void, session::SessionError>> send_within(
    session::ChannelWriter& writer, const proto::PeerMessage& message, runtime::Clock& clock,
    runtime::Clock::duration limit);

}  // namespace qerno::peer
