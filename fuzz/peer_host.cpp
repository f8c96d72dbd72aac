// Feeds the streaming phase of a host session the records of a hostile
// viewer, with a scripted screen, a recording input sink and a ManualClock.
// The first byte sets the session up (bit 0: view only; bits 1-2: the frame
// rate); the rest is a list of steps, each a step byte and its arguments:
//
//   0 len body  the viewer sends `body` (len bytes) when it decodes as a
//               PeerMessage, as a properly sealed record
//   1 n         the clock moves on (n < 200: (n + 1) * 5 ms, else in whole
//               seconds, up to two minutes, past every time limit)
//   2 n         the host user takes the questions that came and answers the
//               oldest: yes (n % 4 == 0), no (1), dropped (2) or left open (3)
//   3           sharing stops                4  the host user ends the session
//   5 n a b     the screen changes (n % 5: paint a pixel, resize monitor a to
//               b, add a monitor, remove monitor a, change on every capture)
//   6           the viewer acknowledges the last frame it got
//   7           the viewer hangs up (the last step)
//
// After each step every task runs until nothing is left to do, so each step
// sees a quiet session. At the end the viewer hangs up and the clock moves
// on until the session ends.
//
// Checks: the session always ends, and then nothing of it is left waiting
// (a task left waiting makes the run time out); the host opens with Info and
// Permissions (unless stopped first), sends only Info, Permissions, Frame,
// PermissionAnswer and Close and nothing after Close; every frame applies to
// the image the viewer built from the frames before it, the first is a
// keyframe and the numbers rise; without an acknowledgement no more than
// kMaxFramesInFlight frames come in one step; once stopped or ended the host
// sends nothing but Close; a view-only session applies no input unless the
// host user said yes to a question; the only questions are for control, and
// elevated rights are refused as unsupported; a viewer that left gave one of
// its own Close reasons or "connection closed".
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host_send.h"
#include "host_stream.h"
#include "qerno/codec/frame_buffer.h"
#include "qerno/peer/host_session.h"
#include "qerno/peer/records.h"
#include "qerno/peer_testing/scripted_backends.h"
#include "qerno/proto/envelope.h"
#include "qerno/runtime/blocking_pool.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/signal.h"
#include "qerno/runtime/watch.h"
#include "qerno/session/memory_transport.h"

namespace {

namespace asio = boost::asio;
namespace peer = qerno::peer;
namespace proto = qerno::proto;
namespace runtime = qerno::runtime;
namespace session = qerno::session;
using proto::PeerMessage;
using StreamResult = std::expected<peer::SessionEnd, peer::PeerError>;

constexpr std::uint32_t kWidth = 72;  // two tiles wide, one tall: small, as each capture is encoded
constexpr std::uint32_t kHeight = 24;
constexpr std::uint32_t kMaxSide = 80;
constexpr std::size_t kMaxMonitors = 4;
constexpr std::array<std::uint32_t, 4> kRates{20, 60, 1, 0};
// The streaming phase never signs anything: any key will do.
constexpr qerno::relay::Seed kSeed{};
// Rounds of "let everything run, move the clock on" after the hang-up.
constexpr int kMaxEndRounds = 16;

void check(bool condition, std::source_location where = std::source_location::current()) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s:%u\n", where.file_name(),
                 static_cast<unsigned>(where.line()));
    std::abort();
  }
}

// One thread for every run: a thread started per input would cost more
// than the run itself. Each run leaves it idle (settle), so runs do not mix.
runtime::BlockingPool& shared_pool() {
  static runtime::BlockingPool pool(1);
  return pool;
}

session::SecretKey key(std::uint8_t fill) {
  std::array<std::uint8_t, session::kKeyBytes> bytes{};
  bytes.fill(fill);
  return session::SecretKey(bytes);
}

// Reads the step list; a step cut short by the end of the input is dropped.
class Steps {
 public:
  explicit Steps(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool more() const { return at_ < bytes_.size(); }
  std::optional<std::uint8_t> byte() {
    if (at_ >= bytes_.size()) {
      return std::nullopt;
    }
    return bytes_[at_++];
  }
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t count) {
    if (count > bytes_.size() - at_) {
      at_ = bytes_.size();
      return std::nullopt;
    }
    auto taken = bytes_.subspan(at_, count);
    at_ += count;
    return taken;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// What the viewer's end has seen and said.
struct Viewer {
  std::vector<PeerMessage> received;
  qerno::codec::FrameBuffer image;
  std::optional<std::uint64_t> last_seq;
  std::vector<std::string> close_reasons;
  bool received_close = false;
};

// Checks each host message as it arrives, in order.
void on_host_message(Viewer& viewer, const PeerMessage& message, bool stopped) {
  check(!viewer.received_close);
  const std::size_t index = viewer.received.size();
  if (std::holds_alternative<proto::peer::Close>(message)) {
    viewer.received_close = true;
  } else {
    check(!stopped);
    if (index == 0) {
      check(std::holds_alternative<proto::peer::Info>(message));
    } else if (index == 1) {
      check(std::holds_alternative<proto::peer::Permissions>(message));
    }
  }
  if (const auto* frame = std::get_if<proto::peer::Frame>(&message)) {
    check(viewer.last_seq || frame->frame.keyframe);
    check(!viewer.last_seq || frame->frame.seq > *viewer.last_seq);
    viewer.last_seq = frame->frame.seq;
    check(qerno::codec::apply_frame(viewer.image, frame->frame).has_value());
  } else if (const auto* answer = std::get_if<proto::peer::PermissionAnswer>(&message)) {
    if (answer->kind == proto::PermissionKind::Elevated) {
      check(!answer->granted && answer->refusal == proto::Refusal::Unsupported);
    }
    check(answer->granted != answer->refusal.has_value());
  } else {
    check(std::holds_alternative<proto::peer::Info>(message) ||
          std::holds_alternative<proto::peer::Permissions>(message) ||
          std::holds_alternative<proto::peer::Close>(message));
  }
  viewer.received.push_back(message);
}

class Harness {
 public:
  Harness(bool view_only, std::uint32_t fps)
      : screen_(std::make_shared<qerno::peer_testing::FakeScreen>(kWidth, kHeight)),
        config_{.relay = "",
                .name = "fuzz",
                .fps = fps,
                .view_only = view_only,
                .device_key = qerno::relay::DeviceSigningKey::from_seed(kSeed),
                .require_approval = true} {
    auto [host_end, viewer_end] = session::make_memory_transport_pair(context_.get_executor());
    host_end_ = std::move(host_end);
    viewer_end_ = std::move(viewer_end);
    viewer_writer_.emplace(viewer_end_, key(0x22));
    auto made =
        qerno::peer_testing::scripted_factory(screen_, inputs_, std::make_shared<std::size_t>())();
    check(made.has_value());
    backends_ = std::move(*made);
    writer_.emplace(session::ChannelWriter(host_end_, key(0x11)), host_end_, clock_);
    fence_handlers_ = fence();
  }

  ~Harness() {
    // Every task of the session has ended by now; what is left of the
    // viewer's side ends with its connection.
    viewer_end_->close();
    host_end_->close();
    context_.restart();
    context_.poll();
  }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void start() {
    auto [requests_tx, requests_rx] =
        runtime::BoundedQueue<peer::detail::PermissionRequest>::create(
            peer::kPermissionQueueCapacity);
    requests_.emplace(std::move(requests_rx));
    auto [records_tx, records_rx] =
        runtime::BoundedQueue<peer::RecordItem>::create(peer::kHostRecordQueueCapacity);
    // One encoding thread: each input runs the same way every time.
    auto state = peer::detail::make_host_state(std::move(backends_.capture), 1);
    peer::detail::StreamContext stream_context{config_,
                                               clock_,
                                               pool_,
                                               stop_rx_,
                                               end_,
                                               *writer_,
                                               session::ChannelReader(host_end_, key(0x22)),
                                               std::move(state),
                                               *backends_.input,
                                               std::move(requests_tx)};
    asio::co_spawn(context_, run_host(std::move(stream_context)), asio::detached);
    asio::co_spawn(
        context_,
        peer::read_records(session::ChannelReader(viewer_end_, key(0x11)), std::move(records_tx)),
        asio::detached);
    asio::co_spawn(context_, take_host_records(std::move(records_rx)), asio::detached);
    settle();
  }

  // One step; false once the viewer has hung up.
  bool step(Steps& steps) {
    const std::size_t frames_before = frames_seen_;
    bool acknowledged = false;
    const auto op = steps.byte();
    if (!op) {
      return false;
    }
    switch (*op % 8) {
      case 0: {
        const auto length = steps.byte();
        const auto body = length ? steps.bytes(*length) : std::nullopt;
        if (!body) {
          return false;
        }
        auto message = proto::decode_message<PeerMessage>(*body);
        if (!message) {
          break;
        }
        if (const auto* close = std::get_if<proto::peer::Close>(&*message)) {
          // The host's record reader cleans a reason before anyone sees it.
          viewer_.close_reasons.push_back(peer::cleaned_close_reason(close->reason));
        }
        if (const auto* request = std::get_if<proto::peer::RequestPermission>(&*message)) {
          control_requests_ += request->kind == proto::PermissionKind::Control ? 1 : 0;
        }
        acknowledged = std::holds_alternative<proto::peer::Ack>(*message);
        viewer_send(std::move(*message));
        break;
      }
      case 1: {
        const auto n = steps.byte();
        if (!n) {
          return false;
        }
        clock_.advance(*n < 200 ? std::chrono::milliseconds((*n + 1) * 5)
                                : std::chrono::milliseconds(std::chrono::seconds(*n - 199) * 2));
        break;
      }
      case 2: {
        const auto n = steps.byte();
        if (!n) {
          return false;
        }
        answer(*n % 4);
        break;
      }
      case 3:
        stop_tx_.send(true);
        stopped_ = true;
        break;
      case 4:
        end_signal_.notify();
        stopped_ = true;
        break;
      case 5: {
        const auto n = steps.byte();
        const auto a = steps.byte();
        const auto b = steps.byte();
        if (!b) {
          return false;
        }
        change_screen(*n % 5, *a, *b);
        break;
      }
      case 6:
        if (viewer_.last_seq) {
          acknowledged = true;
          viewer_send(proto::peer::Ack{*viewer_.last_seq});
        }
        break;
      default:
        return false;
    }
    settle();
    if (!acknowledged) {
      check(frames_seen_ - frames_before <= peer::kMaxFramesInFlight);
    }
    return !result_;
  }

  // The viewer hangs up; the session must end and leave nothing behind.
  void finish() {
    viewer_end_->close();
    for (int round = 0; round < kMaxEndRounds && !result_; ++round) {
      settle();
      clock_.advance(std::chrono::seconds(10));
    }
    settle();
    check(result_.has_value());
    // Questions still open are dropped: their waits end.
    take_questions();
    questions_.clear();
    requests_.reset();
    settle();
    check(clock_.sleepers() == 0);
    // The host's connection is closed, so the viewer's reader has ended too:
    // no task of either side is left, and run() returns at once. (The pool
    // thread may still hold the context's work count for a moment after it
    // handed its last result over, so this waits rather than polls.) A task
    // left waiting shows as a timeout.
    context_.restart();
    context_.run();

    if (config_.view_only && !granted_) {
      check(inputs_->all().empty());
    }
    check(asked_ <= control_requests_);
    if (*result_) {
      if (const auto* left = (*result_)->get_if<peer::SessionEnd::ViewerLeft>()) {
        check(left->reason == peer::kConnectionClosed ||
              std::find(viewer_.close_reasons.begin(), viewer_.close_reasons.end(), left->reason) !=
                  viewer_.close_reasons.end());
      }
    }
  }

 private:
  asio::awaitable<void> run_host(peer::detail::StreamContext stream_context) {
    result_ = co_await peer::detail::stream(std::move(stream_context));
  }

  asio::awaitable<void> take_host_records(peer::RecordReceiver records) {
    while (auto item = co_await records.receive()) {
      if (const auto* message = std::get_if<PeerMessage>(&*item)) {
        frames_seen_ += std::holds_alternative<proto::peer::Frame>(*message) ? 1 : 0;
        on_host_message(viewer_, *message, stopped_);
      }
    }
  }

  // The message is a parameter, so it lives in the coroutine's frame.
  static asio::awaitable<void> send_record(session::ChannelWriter& writer, PeerMessage message) {
    (void)co_await writer.send_record(message);
  }

  void viewer_send(PeerMessage message) {
    asio::co_spawn(context_, send_record(*viewer_writer_, std::move(message)), asio::detached);
  }

  void take_questions() {
    if (!requests_) {
      return;
    }
    while (auto request = requests_->try_receive()) {
      check(request->kind == proto::PermissionKind::Control);
      ++asked_;
      questions_.push_back(std::move(request->responder));
    }
  }

  void answer(std::uint8_t how) {
    take_questions();
    if (questions_.empty()) {
      return;
    }
    if (how == 3) {
      return;  // left open
    }
    auto responder = std::move(questions_.front());
    questions_.pop_front();
    if (how == 0) {
      granted_ = true;
      responder.send(true);
    } else if (how == 1) {
      responder.send(false);
    }
  }

  void change_screen(std::uint8_t what, std::uint8_t a, std::uint8_t b) {
    auto monitors = screen_->monitors();
    check(monitors.has_value());
    const std::size_t count = monitors->size();
    const std::size_t index = count == 0 ? 0 : a % count;
    const std::uint32_t side = 1 + b % kMaxSide;
    switch (what) {
      case 0:
        if (count > 0) {
          const auto& monitor = (*monitors)[index];
          screen_->paint(index, b % monitor.width, a % monitor.height);
        }
        break;
      case 1:
        if (count > 0) {
          screen_->resize(index, side, 1 + a % kMaxSide);
        }
        break;
      case 2:
        if (count < kMaxMonitors) {
          screen_->add_monitor("extra", side, 1 + a % kMaxSide);
        }
        break;
      case 3:
        if (count > 0) {
          screen_->remove_monitor(index);
        }
        break;
      default:
        screen_->change_on_every_capture((b & 1) != 0);
        break;
    }
  }

  asio::awaitable<void> marker(bool& done) {
    (void)co_await pool_.run([] {});
    done = true;
  }

  // Runs one empty job through the single-threaded pool and the context:
  // every job queued before it has then finished and handed its result
  // over. Returns how many handlers ran meanwhile.
  std::size_t fence() {
    bool done = false;
    asio::co_spawn(context_, marker(done), asio::detached);
    std::size_t handlers = 0;
    while (!done) {
      context_.restart();
      handlers += context_.run_one();
    }
    return handlers;
  }

  // Runs every task until nothing is ready and no job is on the pool. Jobs
  // are only started by handlers, so once a fence ran nothing but its own
  // handlers and nothing is ready after it, all is quiet.
  void settle() {
    for (;;) {
      context_.restart();
      const std::size_t ready = context_.poll();
      const std::size_t during = fence();
      context_.restart();
      if (ready == 0 && during == fence_handlers_ && context_.poll() == 0) {
        return;
      }
    }
  }

  asio::io_context context_;
  runtime::ManualClock clock_;
  runtime::BlockingPool& pool_ = shared_pool();
  std::shared_ptr<qerno::peer_testing::FakeScreen> screen_;
  std::shared_ptr<qerno::peer_testing::InputLog> inputs_ =
      std::make_shared<qerno::peer_testing::InputLog>();
  peer::HostConfig config_;
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stop_ =
      runtime::Watch<bool>::create(false);
  runtime::WatchSender<bool>& stop_tx_ = stop_.first;
  runtime::WatchReceiver<bool>& stop_rx_ = stop_.second;
  runtime::WakeSignal end_signal_;
  runtime::WakeListener end_ = end_signal_.listen();
  std::shared_ptr<runtime::Transport> host_end_;
  std::shared_ptr<runtime::Transport> viewer_end_;
  std::optional<session::ChannelWriter> viewer_writer_;
  std::optional<peer::detail::BoundedWriter> writer_;
  peer::Backends backends_;
  std::optional<peer::detail::PermissionRequestReceiver> requests_;
  std::deque<peer::Responder> questions_;
  std::size_t fence_handlers_ = 0;

  std::optional<StreamResult> result_;
  Viewer viewer_;
  std::size_t frames_seen_ = 0;
  bool stopped_ = false;
  bool granted_ = false;
  std::size_t asked_ = 0;
  std::size_t control_requests_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || sodium_init() < 0) {
    return 0;
  }
  const bool view_only = (data[0] & 1) != 0;
  const std::uint32_t fps = kRates[(data[0] >> 1) & 3];
  Steps steps(std::span<const std::uint8_t>(data + 1, size - 1));

  Harness harness(view_only, fps);
  harness.start();
  while (steps.more() && harness.step(steps)) {
  }
  harness.finish();
  return 0;
}
