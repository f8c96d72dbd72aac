// BM_StreamLoopback1080p: a host session streams a synthetic 1080p screen,
// 10% of its tiles changing every frame, to a viewer through qerno-relay on
// loopback. The viewer applies each frame to its image and acknowledges it;
// the session's clock runs kClockSpeedUp times faster than real time, so a
// capture is due every few microseconds and pacing never holds the host back
// (the two-frames-in-flight limit does). Counters: frames per second and
// capture-to-viewer-image latency p50/p99.
//
// Beside it BM_CodecPathReference: the same frames captured, encoded and
// applied in one thread, with no session and no network. The goal is the
// whole session path within 1.5x of the reference per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qerno/codec/frame_buffer.h"
#include "qerno/codec/frame_encoder.h"
#include "qerno/peer/host_session.h"
#include "qerno/relay/client.h"
#include "qerno/relay/device_signing_key.h"
#include "qerno/runtime/runtime.h"
#include "qerno/session/sign_in.h"

#ifdef QERNO_RELAY_BINARY
#include "qerno/relay_testing/relay_process.h"
#endif

namespace {

namespace asio = boost::asio;
using namespace qerno;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kTile = 64;
constexpr std::uint32_t kTilesAcross = (kWidth + kTile - 1) / kTile;
constexpr std::uint32_t kTilesDown = (kHeight + kTile - 1) / kTile;
constexpr std::uint32_t kTiles = kTilesAcross * kTilesDown;
constexpr std::uint32_t kChangedTiles = kTiles / 10;
constexpr std::string_view kCode = "K7M2P9QX";
// How much faster the session's clock runs than real time: a capture period
// of 16 ms passes in 160 us, a 10 s send limit in 100 ms.
constexpr std::int64_t kClockSpeedUp = 100;

// Time that runs kClockSpeedUp times faster than the steady clock.
class FastClock final : public runtime::Clock {
 public:
  time_point now() const override {
    return start_ + (std::chrono::steady_clock::now() - start_) * kClockSpeedUp;
  }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    const auto real = start_ + (deadline - start_) / kClockSpeedUp;
    asio::steady_timer timer(co_await asio::this_coro::executor, real);
    co_await timer.async_wait(asio::use_awaitable);
  }

 private:
  const time_point start_ = std::chrono::steady_clock::now();
};

// A 1080p screen whose every capture rewrites 10% of its tiles, spread over
// the screen, and remembers when each capture began.
class SyntheticScreen final : public capture::CaptureSource {
 public:
  SyntheticScreen() : pixels_(std::size_t{kWidth} * kHeight * 4) {
    for (std::size_t i = 0; i < pixels_.size(); ++i) {
      pixels_[i] = static_cast<std::uint8_t>((i / 4) % 251);
    }
  }

  std::expected<std::vector<proto::MonitorInfo>, capture::CaptureError> monitors() override {
    return std::vector<proto::MonitorInfo>{{"synthetic", kWidth, kHeight, true}};
  }
  std::expected<capture::MonitorBounds, capture::CaptureError> bounds(std::uint64_t) override {
    return capture::MonitorBounds{0, 0, kWidth, kHeight};
  }
  std::expected<capture::CapturedImage, capture::CaptureError> capture(
      std::uint64_t index) override {
    capture::CapturedImage image;
    if (auto captured = capture_into(index, image); !captured) {
      return std::unexpected(std::move(captured.error()));
    }
    return image;
  }
  // Copies the screen into the caller's buffer, as a real capture does.
  std::expected<void, capture::CaptureError> capture_into(std::uint64_t,
                                                          capture::CapturedImage& image) override {
    const SteadyTime began = std::chrono::steady_clock::now();
    ++captures_;
    for (std::uint32_t n = 0; n < kChangedTiles; ++n) {
      const std::uint32_t tile = (next_tile_ + n * 10) % kTiles;
      repaint(tile % kTilesAcross * kTile, tile / kTilesAcross * kTile);
    }
    next_tile_ = (next_tile_ + 1) % kTiles;
    if (on_capture_) {
      on_capture_(captures_, began);
    }
    image.width = kWidth;
    image.height = kHeight;
    image.pixels.assign(pixels_.begin(), pixels_.end());
    return {};
  }

  // Called with the capture's number (the frame's seq: every capture
  // changes something) and its start.
  void on_capture(std::function<void(std::uint64_t, SteadyTime)> report) {
    on_capture_ = std::move(report);
  }

 private:
  void repaint(std::uint32_t x0, std::uint32_t y0) {
    const auto shade = static_cast<std::uint8_t>(captures_ * 37);
    for (std::uint32_t y = y0; y < std::min(y0 + kTile, kHeight); ++y) {
      for (std::uint32_t x = x0; x < std::min(x0 + kTile, kWidth); ++x) {
        std::uint8_t* pixel = &pixels_[(std::size_t{y} * kWidth + x) * 4];
        pixel[0] = static_cast<std::uint8_t>(shade + x);
        pixel[1] = static_cast<std::uint8_t>(shade + y);
        pixel[2] = shade;
        pixel[3] = 255;
      }
    }
  }

  std::vector<std::uint8_t> pixels_;
  std::uint64_t captures_ = 0;
  std::uint32_t next_tile_ = 0;
  std::function<void(std::uint64_t, SteadyTime)> on_capture_;
};

class NullSink final : public input::InputSink {
 public:
  std::expected<void, input::InputError> apply(const proto::InputEvent&,
                                               const capture::MonitorBounds&) override {
    return {};
  }
};

void report_latency(benchmark::State& state, std::vector<double> latencies) {
  if (latencies.empty()) {
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["latency_p50_ms"] = latencies[latencies.size() / 2];
  state.counters["latency_p99_ms"] = latencies[latencies.size() * 99 / 100];
}

void BM_CodecPathReference(benchmark::State& state) {
  SyntheticScreen screen;
  codec::FrameEncoder encoder;
  codec::FrameBuffer buffer;
  capture::CapturedImage image;  // handed back by the encoder, as in the session
  std::vector<double> latencies;
  for (auto _ : state) {
    const SteadyTime began = std::chrono::steady_clock::now();
    if (!screen.capture_into(0, image)) {
      state.SkipWithError("capture failed");
      break;
    }
    auto frame =
        codec::compress_frame(encoder, image.width, image.height, std::move(image.pixels), false);
    if (!frame || !*frame || !codec::apply_frame(buffer, **frame)) {
      state.SkipWithError("frame not made or not applied");
      break;
    }
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
            .count());
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  report_latency(state, std::move(latencies));
}
BENCHMARK(BM_CodecPathReference)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef QERNO_RELAY_BINARY

// What the viewer task and the benchmark loop share.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t applied = 0;
  std::uint64_t captures = 0;
  bool failed = false;
  bool finished = false;
  std::map<std::uint64_t, SteadyTime> captured;
  std::vector<double> latencies;
};

// Signs in, then applies and acknowledges every frame until the host closes.
asio::awaitable<void> view(std::uint32_t host_id,
                           std::shared_ptr<std::optional<relay::Connection>> reached_slot,
                           proto::Ticket ticket, Progress& progress) {
  auto transport = runtime::make_tcp_transport(std::move(**reached_slot));
  auto channel = co_await session::establish(std::move(transport), host_id, ticket,
                                             session::secret::PairingCode{std::string(kCode)});
  if (!channel) {
    std::lock_guard lock(progress.mutex);
    progress.failed = true;
    progress.changed.notify_all();
    co_return;
  }
  codec::FrameBuffer buffer;
  for (;;) {
    auto record = co_await channel->reader.receive_record();
    if (!record || !*record) {
      break;
    }
    auto* frame = std::get_if<proto::peer::Frame>(&**record);
    if (frame == nullptr) {
      if (std::holds_alternative<proto::peer::Close>(**record)) {
        break;
      }
      continue;
    }
    const bool applied = codec::apply_frame(buffer, frame->frame).has_value();
    const SteadyTime done = std::chrono::steady_clock::now();
    const proto::PeerMessage ack = proto::peer::Ack{frame->frame.seq};
    if (!applied || !co_await channel->writer.send_record(ack)) {
      break;
    }
    {
      std::lock_guard lock(progress.mutex);
      auto captured = progress.captured.find(frame->frame.seq);
      if (captured != progress.captured.end()) {
        progress.latencies.push_back(
            std::chrono::duration<double, std::milli>(done - captured->second).count());
        progress.captured.erase(captured);
      }
      ++progress.applied;
    }
    progress.changed.notify_all();
  }
  std::lock_guard lock(progress.mutex);
  progress.finished = true;
  progress.changed.notify_all();
}

// Runs a host session capturing at `fps` on `clock`, streaming the
// synthetic screen to a viewer through a local qerno-relay; calls
// `measure()` once the session is set going and stops the session when it
// returns. Reports an error on the state when the stream cannot start or
// does not end.
template <typename Measure>
void with_stream(benchmark::State& state, runtime::Clock& clock, std::uint32_t fps,
                 Progress& progress, Measure measure) {
  relay_testing::RelayProcess relay({.binary = QERNO_RELAY_BINARY, .quiet = true});
  if (relay.address().empty()) {
    state.SkipWithError("qerno-relay did not start");
    return;
  }
  const std::string address = relay.address();
  runtime::Runtime rt(runtime::Runtime::Options{.threads = 3, .blocking_threads = 2});

  auto config = std::make_shared<peer::HostConfig>(
      peer::HostConfig{address, "bench", fps, false, relay::DeviceSigningKey::generate(), false});
  auto [events_tx, events_rx] = runtime::BoundedQueue<peer::HostEvent>::create(16);
  auto [stop_tx, stop_rx] = runtime::Watch<bool>::create(false);
  auto [unattended_tx, unattended_rx] =
      runtime::Watch<std::optional<session::PasswordHash>>::create(std::nullopt);
  Progress* shared = &progress;
  peer::BackendFactory factory = [shared]() -> std::expected<peer::Backends, peer::PeerError> {
    auto screen = std::make_unique<SyntheticScreen>();
    screen->on_capture([shared](std::uint64_t seq, SteadyTime began) {
      std::lock_guard lock(shared->mutex);
      shared->captured[seq] = began;
      ++shared->captures;
    });
    return peer::Backends{std::move(screen), std::make_unique<NullSink>()};
  };
  std::promise<peer::SessionOutcome> outcome_promise;
  auto outcome = outcome_promise.get_future();

  peer::HostSessionArgs args{config,
                             factory,
                             events_tx,
                             stop_rx,
                             runtime::WakeSignal(),
                             peer::make_attempt_guard(std::string(kCode)),
                             unattended_rx,
                             0,
                             {}};
  peer::HostSessionEnv env{clock, rt.blocking()};
  auto host = [&]() -> asio::awaitable<void> {
    outcome_promise.set_value(co_await peer::run_host_session(std::move(args), env));
  };
  auto setup = [&]() -> asio::awaitable<void> {
    auto registration = co_await relay::register_host(address, config->device_key, std::nullopt);
    auto viewer = co_await relay::connect_relay(address);
    if (!registration || !viewer) {
      std::lock_guard lock(progress.mutex);
      progress.failed = true;
      progress.changed.notify_all();
      co_return;
    }
    auto reached_slot = std::make_shared<std::optional<relay::Connection>>(std::move(*viewer));
    auto ticket = std::make_shared<std::optional<relay::RelayResult<proto::Ticket>>>();
    const std::uint32_t host_id = registration->host_id;
    auto reach = [reached_slot, ticket, host_id]() -> asio::awaitable<void> {
      ticket->emplace(co_await relay::reach_host(**reached_slot, host_id));
    };
    rt.spawn(reach());
    auto incoming = co_await relay::receive_from_relay(registration->connection);
    if (!incoming || !std::holds_alternative<proto::from_relay::Incoming>(*incoming)) {
      std::lock_guard lock(progress.mutex);
      progress.failed = true;
      progress.changed.notify_all();
      co_return;
    }
    args.host_id = host_id;
    args.ticket = std::get<proto::from_relay::Incoming>(*incoming).ticket;
    rt.spawn(host());
    while (!ticket->has_value()) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (!**ticket) {
      std::lock_guard lock(progress.mutex);
      progress.failed = true;
      progress.changed.notify_all();
      co_return;
    }
    co_await view(host_id, reached_slot, ***ticket, progress);
  };
  rt.spawn(setup());

  measure();
  stop_tx.send(true);
  if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    state.SkipWithError("the host session did not end");
  }
  rt.stop();
}

void BM_StreamLoopback1080p(benchmark::State& state) {
  FastClock clock;
  Progress progress;
  double seconds = 0;
  with_stream(state, clock, peer::kMaxFps, progress, [&] {
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t wanted = 0;
    for (auto _ : state) {
      ++wanted;
      std::unique_lock lock(progress.mutex);
      if (!progress.changed.wait_for(
              lock, std::chrono::seconds(30),
              [&] { return progress.applied >= wanted || progress.failed || progress.finished; }) ||
          progress.applied < wanted) {
        lock.unlock();
        state.SkipWithError("the stream stopped");
        break;
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  });
  std::lock_guard lock(progress.mutex);
  state.counters["fps"] = static_cast<double>(progress.applied) / seconds;
  report_latency(state, progress.latencies);
}
BENCHMARK(BM_StreamLoopback1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// BM_StreamPacing20fps: the default rate, on the real clock, for kPacingRun
// of the changing screen: whether this machine keeps every capture tick.
// The capture timer skips the ticks it misses, so `skipped` (the run's
// ticks minus the captures made in it, with one either way for where the
// run starts between two ticks) counts the frames it could not keep up
// with; 0 is the goal. One iteration is one whole run, counted from the
// first capture, after the sign-in.
constexpr std::chrono::seconds kPacingRun{10};
constexpr std::uint32_t kPacingFps = 20;

void BM_StreamPacing20fps(benchmark::State& state) {
  runtime::SystemClock clock;
  for (auto _ : state) {
    Progress progress;
    std::uint64_t captures = 0;
    std::uint64_t applied = 0;
    with_stream(state, clock, kPacingFps, progress, [&] {
      std::unique_lock lock(progress.mutex);
      if (!progress.changed.wait_for(
              lock, std::chrono::seconds(30),
              [&] { return progress.captures > 0 || progress.failed || progress.finished; }) ||
          progress.captures == 0) {
        lock.unlock();
        state.SkipWithError("the stream did not start");
        return;
      }
      const std::uint64_t first = progress.captures;
      lock.unlock();
      // The ticks due in the run are counted from the first capture.
      std::this_thread::sleep_for(kPacingRun);
      lock.lock();
      captures = progress.captures - first;
      applied = progress.applied;
    });
    const auto ticks = static_cast<std::uint64_t>(kPacingRun.count()) * kPacingFps;
    state.counters["captures"] = static_cast<double>(captures);
    state.counters["applied"] = static_cast<double>(applied);
    state.counters["ticks"] = static_cast<double>(ticks);
    state.counters["skipped"] = static_cast<double>(ticks > captures ? ticks - captures : 0);
    report_latency(state, progress.latencies);
  }
}
BENCHMARK(BM_StreamPacing20fps)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

#endif

}  // namespace
