#include "qerno/peer/viewer.h"

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <deque>
#include <utility>
#include <variant>
#include <vector>

#include "peer_log.h"
#include "qerno/peer/records.h"
#include "qerno/runtime/select.h"

namespace qerno::peer {

namespace asio = boost::asio;
using proto::PeerMessage;
using session::SessionError;

namespace {

constexpr std::string_view kLogTarget = "peer::viewer";

// What one pass found on a queue: nothing yet (outer empty), the end of the
// queue (inner empty), or an item.
template <class T>
using Arrival = std::optional<std::optional<T>>;

template <class T>
Arrival<T> poll(runtime::QueueReceiver<T>& queue) {
  auto item = queue.try_receive();
  if (item) {
    return std::optional<T>(std::move(*item));
  }
  if (item.error().kind() == runtime::QueueError::Kind::Closed) {
    return std::optional<T>();
  }
  return std::nullopt;
}

using Applied = std::expected<std::vector<codec::Rect>, codec::CodecError>;

// Applies `frame` under the buffer's lock, a large one on the decoder's
// threads; none when the lock is poisoned. The rectangles to announce are
// bounded by the frame, not by its tiles.
std::optional<Applied> apply_locked(runtime::PoisonLock<codec::FrameBuffer>& buffer,
                                    const proto::EncodedFrame& frame, codec::TileDecoder& decoder) {
  auto held = buffer.lock();
  if (!held) {
    return std::nullopt;
  }
  return codec::apply_frame_bounded(**held, frame, decoder);
}

class ViewerSession {
 public:
  ViewerSession(session::ChannelWriter& writer, RecordReceiver& records,
                SharedFrameBuffer& frame_buffer, ViewerEventSender& events,
                ViewerCommandReceiver& commands, runtime::Clock& clock)
      : writer_(writer),
        records_(records),
        frame_buffer_(frame_buffer),
        events_(events),
        commands_(commands),
        clock_(clock) {}

  asio::awaitable<ViewerResult> run() {
    for (;;) {
      // Which queue is looked at first alternates from pass to pass, so that
      // neither can starve the other.
      commands_first_ = !commands_first_;
      Arrival<ViewerCommand> command;
      Arrival<RecordItem> record;
      if (commands_first_) {
        command = next_command();
        if (!command) {
          record = poll(records_);
        }
      } else {
        record = poll(records_);
        if (!record) {
          command = next_command();
        }
      }
      if (!command && !record) {
        auto ready = co_await runtime::wait_any(runtime::WaitOrder::Arrival, commands_.receive(),
                                                records_.receive());
        if (ready.winner == decltype(ready)::none) {
          // Cancelled from outside: the session is being torn down.
          throw boost::system::system_error(asio::error::operation_aborted);
        }
        command = std::move(std::get<0>(ready.results));
        record = std::move(std::get<1>(ready.results));
      }
      // Both can have arrived together; neither is dropped.
      if (commands_first_ && command) {
        if (auto end = co_await on_command(*command)) {
          co_return std::move(*end);
        }
      }
      if (record) {
        if (auto end = co_await on_record(*record)) {
          co_return std::move(*end);
        }
      }
      if (!commands_first_ && command) {
        if (auto end = co_await on_command(*command)) {
          co_return std::move(*end);
        }
      }
    }
  }

 private:
  // Each handler answers the session's end result, or none to go on.
  using Step = std::optional<ViewerResult>;

  asio::awaitable<Step> on_command(std::optional<ViewerCommand>& command) {
    if (!command || command->is<ViewerCommand::Disconnect>()) {
      // Whether this send succeeds or not, the user closed the session.
      const PeerMessage close = proto::peer::Close{std::string(kClosedByViewer)};
      co_await send_within(writer_, close, clock_, kFinalCloseSendLimit);
      co_return ViewerResult(std::nullopt);
    }
    PeerMessage message = proto::peer::KeyframeRequest{};
    if (const auto* input = command->get_if<ViewerCommand::Input>()) {
      message = proto::peer::Input{input->event};
    } else if (const auto* select = command->get_if<ViewerCommand::SelectMonitor>()) {
      message = proto::peer::SelectMonitor{select->index};
    } else if (const auto* request = command->get_if<ViewerCommand::RequestPermission>()) {
      message = proto::peer::RequestPermission{request->elevated ? proto::PermissionKind::Elevated
                                                                 : proto::PermissionKind::Control};
    }
    co_return co_await send(message);
  }

  asio::awaitable<Step> on_record(std::optional<RecordItem>& item) {
    if (!item) {
      co_return ViewerResult(std::string(kConnectionClosed));
    }
    if (auto* error = std::get_if<SessionError>(&*item)) {
      co_return ViewerResult(std::unexpected(PeerError::session(std::move(*error))));
    }
    auto& message = std::get<PeerMessage>(*item);
    if (auto* info = std::get_if<proto::peer::Info>(&message)) {
      ViewerEvent event{ViewerEvent::Info{std::move(info->info)}};
      co_return co_await put(event);
    }
    if (const auto* frame = std::get_if<proto::peer::Frame>(&message)) {
      co_return co_await on_frame(frame->frame);
    }
    if (const auto* rights = std::get_if<proto::peer::Permissions>(&message)) {
      ViewerEvent event{ViewerEvent::Permissions{rights->control, rights->elevated}};
      co_return co_await put(event);
    }
    if (const auto* answer = std::get_if<proto::peer::PermissionAnswer>(&message)) {
      ViewerEvent event{
          ViewerEvent::PermissionAnswer{answer->kind, answer->granted, answer->refusal}};
      co_return co_await put(event);
    }
    if (auto* close = std::get_if<proto::peer::Close>(&message)) {
      co_return ViewerResult(std::move(close->reason));
    }
    co_return ViewerResult(
        std::unexpected(PeerError::session(SessionError{SessionError::UnexpectedMessage{}})));
  }

  asio::awaitable<Step> on_frame(const proto::EncodedFrame& frame) {
    // Measured for the debug line only; the wait for the image's lock counts.
    const auto began = std::chrono::steady_clock::now();
    auto applied = apply_locked(*frame_buffer_, frame, decoder_);
    if (!applied) {
      co_return ViewerResult(std::unexpected(PeerError::worker()));
    }
    if (detail::debug_enabled(kLogTarget)) {
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - began;
      detail::log_debug(kLogTarget, fmt::format("frame {} applied: {} tiles in {:.1f} ms",
                                                frame.seq, frame.tiles.size(), took.count()));
    }
    const PeerMessage ack = proto::peer::Ack{frame.seq};
    if (auto end = co_await send(ack)) {
      co_return end;
    }
    if (*applied) {
      ViewerEvent event{
          ViewerEvent::Frame{frame.width, frame.height, frame.keyframe, std::move(**applied)}};
      co_return co_await put(event);
    }
    // Also a keyframe whose image could not be allocated: the buffer is left
    // empty, so nothing is drawn from it until a keyframe that fits arrives.
    detail::log_warning(
        kLogTarget, fmt::format("frame {} not applied: {}", frame.seq, applied->error().message()));
    const PeerMessage again = proto::peer::KeyframeRequest{};
    co_return co_await send(again);
  }

  // Sends one record; on a failure, the session's end as closing_reason
  // makes it out.
  asio::awaitable<Step> send(const PeerMessage& message) {
    auto sent = co_await send_within(writer_, message, clock_, kRecordSendLimit);
    if (sent) {
      co_return std::nullopt;
    }
    auto reason = co_await closing_reason(clock_, std::move(sent.error()), records_);
    if (!reason) {
      co_return ViewerResult(std::unexpected(PeerError::session(std::move(reason.error()))));
    }
    co_return ViewerResult(std::move(*reason));
  }

  // The next command: one held back while an event waited for room first,
  // in the order they came, then the queue's.
  Arrival<ViewerCommand> next_command() {
    if (!held_.empty()) {
      Arrival<ViewerCommand> command(std::move(held_.front()));
      held_.pop_front();
      return command;
    }
    return poll(commands_);
  }

  // Waits for room; an event the forwarder is no longer there for is dropped.
  // Meanwhile neither records nor commands are handled, with one exception:
  // the user ending the session (Disconnect, or every command sender gone)
  // ends it at once, whatever holds the forwarder up. Commands that come
  // before it are held back, in order, up to the command queue's capacity,
  // and handled after the event; ending drops them.
  asio::awaitable<Step> put(ViewerEvent& event) {
    for (;;) {
      if (held_.size() >= kViewerCommandQueueCapacity) {
        co_await events_.send_from(event);
        co_return std::nullopt;
      }
      auto ready = co_await runtime::wait_any(runtime::WaitOrder::Priority,
                                              events_.send_from(event), commands_.receive());
      if (ready.winner == decltype(ready)::none) {
        // Cancelled from outside: the session is being torn down.
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (auto& command = std::get<1>(ready.results)) {
        if (!*command || (*command)->is<ViewerCommand::Disconnect>()) {
          held_.clear();
          co_return co_await on_command(*command);
        }
        held_.push_back(std::move(**command));
      }
      if (std::get<0>(ready.results)) {
        co_return std::nullopt;
      }
    }
  }

  session::ChannelWriter& writer_;
  RecordReceiver& records_;
  SharedFrameBuffer& frame_buffer_;
  ViewerEventSender& events_;
  ViewerCommandReceiver& commands_;
  runtime::Clock& clock_;
  // Its helper threads sleep between frames and end with the session.
  codec::TileDecoder decoder_{codec::DecoderOptions{.threads = default_codec_threads()}};
  bool commands_first_ = false;
  std::deque<ViewerCommand> held_;
};

}  // namespace

asio::awaitable<ViewerResult> run_viewer(session::ChannelWriter writer,
                                         session::ChannelReader reader,
                                         SharedFrameBuffer frame_buffer, ViewerEventSender events,
                                         ViewerCommandReceiver commands, runtime::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  auto [records_tx, records] =
      runtime::BoundedQueue<RecordItem>::create(kViewerRecordQueueCapacity);
  auto reader_task = RecordReaderTask::start(executor, std::move(reader), std::move(records_tx));

  ViewerSession session(writer, records, frame_buffer, events, commands, clock);
  ViewerResult result = co_await session.run();

  // The end, in this order: the reader and its queue, then the event and
  // command queues and the image, then the writer with its key.
  reader_task.stop();
  { auto gone = std::move(records); }
  { auto gone = std::move(events); }
  { auto gone = std::move(commands); }
  frame_buffer.reset();
  { auto gone = std::move(writer); }
  co_return result;
}

}  // namespace qerno::peer
