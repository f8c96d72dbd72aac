#include "host_stream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include "peer_log.h"
#include "qerno/peer/host_session.h"
#include "qerno/peer/records.h"
#include "qerno/runtime/interval.h"
#include "qerno/runtime/reply.h"
#include "qerno/runtime/select.h"
#include "qerno/runtime/timeout.h"

namespace qerno::peer::detail {

namespace asio = boost::asio;

namespace {

using StreamResult = std::expected<SessionEnd, PeerError>;
using CaptureResult = std::expected<Captured, PeerError>;
using JobResult = std::expected<Description, PeerError>;

// An answer of the host user to a permission request.
struct PermissionAnswer {
  proto::PermissionKind kind = proto::PermissionKind::Control;
  bool granted = false;
};
using AnswerSender = runtime::QueueSender<PermissionAnswer>;
using AnswerReceiver = runtime::QueueReceiver<PermissionAnswer>;

StreamResult stopped() {
  return SessionEnd{SessionEnd::Stopped{}};
}
StreamResult viewer_left(std::string reason) {
  return SessionEnd{SessionEnd::ViewerLeft{std::move(reason)}};
}
StreamResult failed(PeerError error) {
  return std::unexpected(std::move(error));
}

constexpr std::string_view kLogTarget = "peer::host";

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Where a sent frame's time went, from the start of its capture to the end
// of its send: the capture, the encoding, the wait before the send began,
// the send.
std::string frame_timings(const proto::EncodedFrame& frame, const JobTimes& job,
                          std::chrono::steady_clock::time_point sending) {
  std::size_t bytes = 0;
  for (const proto::Tile& tile : frame.tiles) {
    bytes += tile.data.size();
  }
  const auto sent = std::chrono::steady_clock::now();
  return fmt::format(
      "frame {} sent: {} tiles, {} bytes; capture {:.1f} ms, encode {:.1f} ms, "
      "handoff {:.1f} ms, send {:.1f} ms",
      frame.seq, frame.tiles.size(), bytes, ms(job.captured - job.began),
      ms(job.encoded - job.captured), ms(sending - job.encoded), ms(sent - sending));
}

template <typename T>
asio::awaitable<T> never_value() {
  co_await never();
  throw_aborted();
}

// Runs one capture job on the blocking pool and hands its result over.
asio::awaitable<void> run_capture(runtime::BlockingPool& blocking, SharedHostState state,
                                  bool force_keyframe, capture::MonitorBounds known,
                                  runtime::ReplySender<CaptureResult> done) {
  auto job = [state, force_keyframe, known] {
    return capture_frame(*state, force_keyframe, known);
  };
  auto result = co_await blocking.run(std::move(job));
  if (!result) {
    done.send(std::unexpected(PeerError::worker()));
    co_return;
  }
  done.send(std::move(*result));
}

// Waits for the host user's answer to one request, at most
// kPermissionAnswerLimit; silence and a dropped responder are a no.
asio::awaitable<void> wait_for_answer(runtime::Clock& clock, runtime::ReplyReceiver<bool> reply,
                                      proto::PermissionKind kind, AnswerSender answers) {
  auto answer = co_await runtime::with_timeout(clock, kPermissionAnswerLimit, reply.receive());
  const bool granted = answer && *answer && **answer;
  (void)co_await answers.send(PermissionAnswer{kind, granted});
}

asio::awaitable<void> read_until_cancelled(session::ChannelReader reader, RecordSender records) {
  co_await read_records(std::move(reader), std::move(records));
  co_await never();
}

class Streamer {
 public:
  explicit Streamer(StreamContext& context) : c_(context), random_(std::random_device{}()) {}

  // The describe job for the blocking pool.
  auto describe_job() const {
    return [state = c_.state, &name = c_.config.name] { return describe(*state, name); };
  }

  asio::awaitable<StreamResult> run() {
    // Stop first: a stopped or ended session describes nothing.
    if (stop_requested()) {
      co_return co_await stop_now();
    }
    const HostConfig& config = c_.config;
    auto first_description = describe_job();
    if (auto end = co_await redescribe(std::move(first_description))) {
      co_return std::move(*end);
    }
    monitor_count_ = info_.monitors.size();

    // Before the reader runs a failed send ends the session at once.
    const proto::PeerMessage info = proto::peer::Info{info_};
    if (auto end = co_await send_first(info)) {
      co_return std::move(*end);
    }
    control_granted_ = !config.view_only;
    const proto::PeerMessage permissions = proto::peer::Permissions{control_granted_, false};
    if (auto end = co_await send_first(permissions)) {
      co_return std::move(*end);
    }

    auto [answers_tx, answers_rx] =
        runtime::BoundedQueue<PermissionAnswer>::create(kPermissionQueueCapacity);
    auto [records_tx, records_rx] =
        runtime::BoundedQueue<RecordItem>::create(kHostRecordQueueCapacity);
    answers_tx_.emplace(std::move(answers_tx));
    answers_rx_.emplace(std::move(answers_rx));
    records_.emplace(std::move(records_rx));
    c_.reader.limit_record_size(kMaxViewerRecordBytes);
    timer_.emplace(c_.clock, capture_period(config.fps), runtime::MissedTicks::Skip);

    auto passes = loop_then_close();
    auto reading = read_until_cancelled(std::move(c_.reader), std::move(records_tx));
    auto ran = co_await runtime::wait_any(runtime::WaitOrder::Priority, std::move(passes),
                                          std::move(reading));
    auto& result = std::get<0>(ran.results);
    if (!result) {
      throw_aborted();
    }
    co_return std::move(*result);
  }

  // End of the phase: a capture job still running is let finish and its
  // result dropped; the connection is closed, which ends the reader.
  asio::awaitable<void> finish() {
    if (capture_) {
      (void)co_await capture_->receive();
      capture_.reset();
    }
    c_.writer.close();
  }

 private:
  // Branches that may have fired and wait to be handled, in table order.
  enum Branch : std::size_t { kRecord, kAnswer, kTimer, kCapture, kBranches };

  bool stop_requested() const { return end_fired_ || is_stopped(c_.stop) || c_.end.fired(); }

  asio::awaitable<StreamResult> stop_now() {
    co_await c_.writer.send_close(kStoppedByHost);
    co_return stopped();
  }

  // The loop, then the connection closed: a read in progress ends with it,
  // so the reader stops even where its read cannot be cancelled.
  asio::awaitable<StreamResult> loop_then_close() {
    StreamResult result = co_await loop();
    c_.writer.close();
    co_return result;
  }

  bool has_carried() const {
    return carried_record_ || carried_answer_ || carried_tick_ || carried_capture_;
  }

  asio::awaitable<StreamResult> loop() {
    for (;;) {
      if (stop_requested()) {
        co_return co_await stop_now();
      }
      if (!has_carried()) {
        co_await wait_for_branches();
        continue;  // stop and end are looked at first
      }
      std::optional<StreamResult> end = co_await handle_one();
      if (end) {
        co_return std::move(*end);
      }
    }
  }

  // Waits until a branch that may fire fires, and keeps what each branch
  // that fired gave.
  asio::awaitable<void> wait_for_branches() {
    const bool capturing = capture_.has_value();
    const bool timer_on = !capturing && in_flight_.size() < kMaxFramesInFlight;
    auto stopping = until_stopped(c_.stop);
    auto ending = c_.end.wait();
    auto record = records_->receive();
    auto answer = answers_rx_->receive();
    auto tick = timer_on ? timer_->tick() : never_value<runtime::Clock::time_point>();
    auto captured = capturing ? capture_->receive()
                              : never_value<std::expected<CaptureResult, runtime::ReplyError>>();
    auto fired = co_await runtime::wait_any(runtime::WaitOrder::Arrival, std::move(stopping),
                                            std::move(ending), std::move(record), std::move(answer),
                                            std::move(tick), std::move(captured));
    if (fired.winner == decltype(fired)::none) {
      throw_aborted();
    }
    if (std::get<1>(fired.results)) {
      end_fired_ = true;
    }
    if (auto& item = std::get<2>(fired.results)) {
      carried_record_ = std::move(*item);
    }
    if (auto& item = std::get<3>(fired.results)) {
      carried_answer_ = std::move(*item);
    }
    if (std::get<4>(fired.results)) {
      carried_tick_ = true;
    }
    if (auto& item = std::get<5>(fired.results)) {
      carried_capture_ = std::move(*item);
      capture_.reset();
    }
  }

  // Handles one carried branch, starting the search at a random branch so
  // that none has priority over another.
  asio::awaitable<std::optional<StreamResult>> handle_one() {
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, kBranches - 1)(random_);
    for (std::size_t i = 0; i < kBranches; ++i) {
      switch ((start + i) % kBranches) {
        case kRecord:
          if (carried_record_) {
            auto item = std::move(*carried_record_);
            carried_record_.reset();
            co_return co_await on_record(std::move(item));
          }
          break;
        case kAnswer:
          if (carried_answer_) {
            auto answer = *carried_answer_;
            carried_answer_.reset();
            co_return co_await on_answer(answer);
          }
          break;
        case kTimer:
          if (carried_tick_) {
            carried_tick_ = false;
            co_await start_capture();
            co_return std::nullopt;
          }
          break;
        case kCapture:
          if (carried_capture_) {
            auto result = std::move(*carried_capture_);
            carried_capture_.reset();
            co_return co_await on_captured(std::move(result));
          }
          break;
        default:
          break;
      }
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<StreamResult>> send_first(const proto::PeerMessage& message) {
    if (stop_requested()) {
      co_return co_await stop_now();
    }
    auto sent = co_await c_.writer.send(message, kRecordSendLimit, &c_.stop, &c_.end);
    if (sent.stopped) {
      co_return co_await stop_now();  // tells the viewer, unless the send was cut
    }
    if (!sent.result) {
      co_return failed(PeerError::session(std::move(sent.result.error())));
    }
    co_return std::nullopt;
  }

  // Sends a record once the reader runs: a failure goes through the
  // closing-reason step, whose answer ends the session.
  asio::awaitable<std::optional<StreamResult>> send(const proto::PeerMessage& message) {
    // stop or end_signal may have come while this pass waited for a job: the
    // viewer is still told, rather than having the record cut off.
    if (stop_requested()) {
      co_return co_await stop_now();
    }
    auto sent = co_await c_.writer.send(message, kRecordSendLimit, &c_.stop, &c_.end);
    co_return co_await after_send(std::move(sent));
  }

  // What a send that has ended means for the session.
  asio::awaitable<std::optional<StreamResult>> after_send(SendOutcome sent) {
    if (sent.stopped) {
      co_return co_await stop_now();  // tells the viewer, unless the send was cut
    }
    if (sent.result) {
      co_return std::nullopt;
    }
    auto reason = co_await closing_reason(c_.clock, std::move(sent.result.error()), *records_);
    if (!reason) {
      co_return failed(PeerError::session(std::move(reason.error())));
    }
    co_return viewer_left(std::move(*reason));
  }

  asio::awaitable<std::optional<StreamResult>> on_record(std::optional<RecordItem> item) {
    if (!item) {
      co_return viewer_left(std::string(kConnectionClosed));
    }
    if (auto* error = std::get_if<session::SessionError>(&*item)) {
      co_return failed(PeerError::session(std::move(*error)));
    }
    proto::PeerMessage& message = std::get<proto::PeerMessage>(*item);
    if (const auto* ack = std::get_if<proto::peer::Ack>(&message)) {
      acknowledge(ack->seq);
      co_return std::nullopt;
    }
    if (std::holds_alternative<proto::peer::KeyframeRequest>(message)) {
      force_keyframe_ = true;
      co_return std::nullopt;
    }
    if (const auto* select = std::get_if<proto::peer::SelectMonitor>(&message)) {
      co_return co_await on_select(select->index);
    }
    if (const auto* input = std::get_if<proto::peer::Input>(&message)) {
      if (control_granted_) {
        auto applied = c_.input.apply(input->event, bounds_);
        if (!applied) {
          log_warning(kLogTarget, fmt::format("input not applied: {}", applied.error().message()));
        }
      }
      co_return std::nullopt;
    }
    if (auto* close = std::get_if<proto::peer::Close>(&message)) {
      co_return viewer_left(std::move(close->reason));
    }
    if (const auto* request = std::get_if<proto::peer::RequestPermission>(&message)) {
      co_return co_await on_request(request->kind);
    }
    co_return failed(
        PeerError::session(session::SessionError{session::SessionError::UnexpectedMessage{}}));
  }

  // Runs a describe or select job and takes its bounds; an error ends the
  // session without a word to the viewer.
  template <typename Job>
  asio::awaitable<std::optional<StreamResult>> redescribe(Job job) {
    auto described = co_await c_.blocking.run(std::move(job));
    if (!described) {
      co_return failed(PeerError::worker());
    }
    if (!*described) {
      co_return failed(std::move(described->error()));
    }
    bounds_ = (*described)->bounds;
    info_ = std::move((*described)->info);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<StreamResult>> send_info() {
    const proto::PeerMessage info = proto::peer::Info{info_};
    co_return co_await send(info);
  }

  asio::awaitable<std::optional<StreamResult>> on_select(std::uint32_t index) {
    if (index >= monitor_count_) {
      co_return std::nullopt;
    }
    auto state = c_.state;
    const std::string& name = c_.config.name;
    auto job = [state, index, &name] { return select_monitor(*state, index, name); };
    if (auto end = co_await redescribe(std::move(job))) {
      co_return end;
    }
    force_keyframe_ = true;
    co_return co_await send_info();
  }

  asio::awaitable<std::optional<StreamResult>> answer(proto::PermissionKind kind, bool granted,
                                                      std::optional<proto::Refusal> refusal) {
    const proto::PeerMessage message = proto::peer::PermissionAnswer{kind, granted, refusal};
    co_return co_await send(message);
  }

  asio::awaitable<std::optional<StreamResult>> on_request(proto::PermissionKind kind) {
    using proto::PermissionKind;
    using proto::Refusal;
    if (kind == PermissionKind::Elevated) {
      co_return co_await answer(PermissionKind::Elevated, false, Refusal::Unsupported);
    }
    if (control_granted_) {
      co_return co_await answer(PermissionKind::Control, true, std::nullopt);
    }
    if (pending_request_) {
      co_return co_await answer(PermissionKind::Control, false, Refusal::Pending);
    }
    auto [responder, reply] = runtime::make_reply<bool>();
    if (!c_.requests.try_send(PermissionRequest{PermissionKind::Control, std::move(responder)})) {
      co_return co_await answer(PermissionKind::Control, false, Refusal::Declined);
    }
    pending_request_ = PermissionKind::Control;
    auto waiter =
        wait_for_answer(c_.clock, std::move(reply), PermissionKind::Control, *answers_tx_);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(waiter), asio::detached);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<StreamResult>> on_answer(PermissionAnswer given) {
    pending_request_.reset();
    if (given.kind == proto::PermissionKind::Control && given.granted) {
      control_granted_ = true;
    }
    std::optional<proto::Refusal> refusal;
    if (!given.granted) {
      refusal = proto::Refusal::Declined;
    }
    if (auto end = co_await answer(given.kind, given.granted, refusal)) {
      co_return end;
    }
    if (given.granted) {
      const proto::PeerMessage permissions = proto::peer::Permissions{control_granted_, false};
      co_return co_await send(permissions);
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> start_capture() {
    const bool keyframe = std::exchange(force_keyframe_, false);
    auto [done, result] = runtime::make_reply<CaptureResult>();
    capture_.emplace(std::move(result));
    auto job = run_capture(c_.blocking, c_.state, keyframe, bounds_, std::move(done));
    asio::co_spawn(co_await asio::this_coro::executor, std::move(job), asio::detached);
  }

  // Takes a tick that is already due before a frame is sent, when flow
  // control allows another frame: the next capture then runs while this one
  // travels. Never waits.
  asio::awaitable<void> capture_while_sending() {
    if (capture_ || in_flight_.size() >= kMaxFramesInFlight || stop_requested()) {
      co_return;
    }
    if (!carried_tick_) {
      if (timer_->next_due() > c_.clock.now()) {
        co_return;
      }
      (void)co_await timer_->tick();  // due: completes at once
    }
    carried_tick_ = false;
    co_await start_capture();
  }

  void acknowledge(std::uint64_t seq) {
    std::erase_if(in_flight_, [seq](std::uint64_t sent) { return sent <= seq; });
  }

  // Sends a frame. While it travels, the viewer's acknowledgements of the
  // frames before it are taken as they come, and when one frees a place in
  // flight the next capture starts at once (when `may_capture`) instead of
  // after the send: on a fast link the acknowledgement of the previous frame
  // comes back while this one is still being sealed and written, and waiting
  // for the send would leave the capture idle for that long. Records are
  // still handled in order: the first one that is not an acknowledgement is
  // kept for the next pass, and nothing behind it is looked at before then.
  asio::awaitable<std::optional<StreamResult>> send_frame(const proto::PeerMessage& frame,
                                                          bool may_capture) {
    if (stop_requested()) {
      co_return co_await stop_now();
    }
    const bool carried_before = carried_record_.has_value();
    auto sending = c_.writer.send(frame, kRecordSendLimit, &c_.stop, &c_.end);
    auto acking = take_acknowledgements(may_capture);
    auto done = co_await runtime::wait_any(runtime::WaitOrder::Priority, std::move(sending),
                                           std::move(acking));
    auto& sent = std::get<0>(done.results);
    if (!sent) {
      throw_aborted();  // cancelled from outside
    }
    // A failed send looks in the queue for the viewer's Close; one this
    // send's early reading took out of the queue must count there too, or a
    // viewer that said why it left would end as a closed connection.
    if (!sent->stopped && !sent->result && !carried_before) {
      if (auto reason = carried_close_reason()) {
        carried_record_.reset();
        co_return viewer_left(std::move(*reason));
      }
    }
    co_return co_await after_send(std::move(*sent));
  }

  // The reason of the carried record when it is the viewer's Close.
  std::optional<std::string> carried_close_reason() {
    if (!carried_record_ || !*carried_record_) {
      return std::nullopt;
    }
    auto* message = std::get_if<proto::PeerMessage>(&**carried_record_);
    if (message == nullptr) {
      return std::nullopt;
    }
    auto* close = std::get_if<proto::peer::Close>(message);
    if (close == nullptr) {
      return std::nullopt;
    }
    return std::move(close->reason);
  }

  // Takes acknowledgements from the head of the record queue until it is
  // cancelled; never completes by itself.
  asio::awaitable<void> take_acknowledgements(bool may_capture) {
    while (!carried_record_) {
      std::optional<RecordItem> item = co_await records_->receive();
      const proto::peer::Ack* ack = nullptr;
      if (item) {
        if (auto* message = std::get_if<proto::PeerMessage>(&*item)) {
          ack = std::get_if<proto::peer::Ack>(message);
        }
      }
      if (ack == nullptr) {
        carried_record_ = std::move(item);
        break;
      }
      acknowledge(ack->seq);
      if (may_capture) {
        co_await capture_while_sending();
      }
    }
    co_await never();
  }

  asio::awaitable<std::optional<StreamResult>> on_captured(
      std::expected<CaptureResult, runtime::ReplyError> delivered) {
    if (!delivered) {
      co_return failed(PeerError::worker());
    }
    CaptureResult& result = *delivered;
    if (!result) {
      if (result.error().is<PeerError::Worker>()) {
        co_return failed(std::move(result.error()));
      }
      const std::string reason = result.error().message();
      co_await c_.writer.send_close(reason);
      co_return failed(std::move(result.error()));
    }
    // Named, not made inside the co_await expression (g++ 12).
    auto job = describe_job();
    if (result->monitor_gone) {
      // The shared monitor went away: share what is there now.
      if (auto end = co_await redescribe(std::move(job))) {
        co_return end;
      }
      force_keyframe_ = true;
      co_return co_await send_info();
    }
    if (result->frame) {
      in_flight_.push_back(result->frame->seq);
      const proto::PeerMessage frame = proto::peer::Frame{std::move(*result->frame)};
      if (!result->size_changed) {
        co_await capture_while_sending();
      }
      const auto sending = std::chrono::steady_clock::now();
      if (auto end = co_await send_frame(frame, !result->size_changed)) {
        co_return end;
      }
      if (debug_enabled(kLogTarget)) {
        log_debug(kLogTarget,
                  frame_timings(std::get<proto::peer::Frame>(frame).frame, result->times, sending));
      }
    }
    if (result->size_changed) {
      // The monitor changed size: pointer positions map into the new bounds.
      const proto::HostInfo before = info_;
      if (auto end = co_await redescribe(std::move(job))) {
        co_return end;
      }
      if (info_ != before) {
        co_return co_await send_info();
      }
    }
    co_return std::nullopt;
  }

  StreamContext& c_;
  std::minstd_rand random_;

  capture::MonitorBounds bounds_;
  std::size_t monitor_count_ = 0;
  proto::HostInfo info_;
  bool control_granted_ = false;
  std::optional<proto::PermissionKind> pending_request_;
  bool force_keyframe_ = true;
  std::deque<std::uint64_t> in_flight_;
  bool end_fired_ = false;

  std::optional<runtime::Interval> timer_;
  std::optional<RecordReceiver> records_;
  std::optional<AnswerSender> answers_tx_;
  std::optional<AnswerReceiver> answers_rx_;
  std::optional<runtime::ReplyReceiver<CaptureResult>> capture_;

  std::optional<std::optional<RecordItem>> carried_record_;
  std::optional<PermissionAnswer> carried_answer_;
  bool carried_tick_ = false;
  std::optional<std::expected<CaptureResult, runtime::ReplyError>> carried_capture_;
};

}  // namespace

asio::awaitable<StreamResult> stream(StreamContext context) {
  Streamer streamer(context);
  StreamResult result = co_await streamer.run();
  co_await streamer.finish();
  co_return result;
}

asio::awaitable<void> forward_permission_requests(PermissionRequestReceiver requests,
                                                  HostEventSender events) {
  while (auto request = co_await requests.receive()) {
    HostEvent ask{HostEvent::AskPermission{request->kind, std::move(request->responder)}};
    (void)co_await events.send(std::move(ask));
  }
  co_await never();
}

}  // namespace qerno::peer::detail
