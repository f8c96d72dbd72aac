// Viewer session: the subject beside its reference.
//   BM_ViewerFrame1080p vs BM_ApplyFrameReference1080p (no goal of its own:
//   it shows what the session and the record layer add to applying a frame).
//   The subject is one 1920 x 1080 delta frame (every tenth tile changed)
//   sent by a host as a record over an in-memory connection and taken by a
//   viewer session: the host seals it, the record reader opens it, the
//   session applies it to the shared image under its lock, acknowledges it
//   and announces it; one round ends when the host has the Ack and the
//   forwarder the Frame event. All on one thread, so the figure is the work
//   per frame, the host's sealing included. The reference applies the same
//   frames with apply_frame and does nothing else.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qerno/codec/frame_buffer.h"
#include "qerno/codec/frame_encoder.h"
#include "qerno/codec/tile_grid.h"
#include "qerno/peer/records.h"
#include "qerno/peer/viewer.h"
#include "qerno/runtime/clock.h"
#include "qerno/session/memory_transport.h"

namespace {

namespace asio = boost::asio;
namespace peer = qerno::peer;
namespace codec = qerno::codec;
using qerno::proto::PeerMessage;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
// Every tenth tile changes from one frame to the next.
constexpr std::uint32_t kChangedTileSpacing = 10;
constexpr std::size_t kDeltaFrames = 10;

// A deterministic busy screen, and kDeltaFrames edits of it, each touching
// a different tenth of the tiles.
struct Frames {
  qerno::proto::EncodedFrame keyframe;
  std::vector<qerno::proto::EncodedFrame> deltas;
  std::size_t delta_bytes = 0;  // compressed tile bytes of the last delta
};

const Frames& frames() {
  static const Frames made = [] {
    // Flat areas in bands, with glyph-sized detail on every other band (one
    // dark pixel in eight), the way windows of text look.
    std::vector<std::uint8_t> image(std::size_t{kWidth} * kHeight * codec::kBytesPerPixel);
    std::uint32_t state = 20240607;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      const bool text = (y / 16) % 2 == 1;
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        state = state * 1664525U + 1013904223U;
        const bool ink = text && (state >> 29) == 0;
        std::uint8_t* pixel = &image[(std::size_t{y} * kWidth + x) * codec::kBytesPerPixel];
        pixel[0] = ink ? 20 : static_cast<std::uint8_t>(200 + y / 100);
        pixel[1] = ink ? 20 : static_cast<std::uint8_t>(220 - x / 200);
        pixel[2] = ink ? 20 : 240;
        pixel[3] = 255;
      }
    }
    codec::FrameEncoder encoder;
    Frames out;
    out.keyframe = **codec::compress_frame(encoder, kWidth, kHeight, image, true);
    for (std::size_t f = 0; f < kDeltaFrames; ++f) {
      std::uint32_t index = 0;
      for (std::uint32_t y = 0; y < kHeight; y += codec::kTileSize) {
        for (std::uint32_t x = 0; x < kWidth; x += codec::kTileSize, ++index) {
          if (index % kChangedTileSpacing != f % kChangedTileSpacing) {
            continue;
          }
          const std::size_t at = (std::size_t{y} * kWidth + x + 8) * codec::kBytesPerPixel;
          image[at] ^= 0xFF;
        }
      }
      out.deltas.push_back(**codec::compress_frame(encoder, kWidth, kHeight, image, false));
      std::size_t bytes = 0;
      for (const auto& tile : out.deltas.back().tiles) {
        bytes += tile.data.size();
      }
      out.delta_bytes = bytes;
    }
    return out;
  }();
  return made;
}

qerno::session::SecretKey key(std::uint8_t fill) {
  std::array<std::uint8_t, qerno::session::kKeyBytes> bytes{};
  bytes.fill(fill);
  return qerno::session::SecretKey(bytes);
}

void BM_ViewerFrame1080p(benchmark::State& state) {
  const Frames& source = frames();
  asio::io_context context;
  qerno::runtime::ManualClock clock;
  auto [near, far] = qerno::session::make_memory_transport_pair(context.get_executor());
  qerno::session::ChannelWriter host_writer(far, key(1));
  auto [ack_tx, acks] = qerno::runtime::BoundedQueue<peer::RecordItem>::create(16);
  asio::co_spawn(context,
                 peer::read_records(qerno::session::ChannelReader(far, key(2)), std::move(ack_tx)),
                 asio::detached);
  auto image = std::make_shared<qerno::runtime::PoisonLock<codec::FrameBuffer>>();
  {
    auto held = image->lock();
    (void)codec::apply_frame(**held, source.keyframe);
  }
  auto [event_tx, events] =
      qerno::runtime::BoundedQueue<peer::ViewerEvent>::create(peer::kViewerEventQueueCapacity);
  auto [command_tx, commands] =
      qerno::runtime::BoundedQueue<peer::ViewerCommand>::create(peer::kViewerCommandQueueCapacity);
  asio::co_spawn(context,
                 peer::run_viewer(qerno::session::ChannelWriter(near, key(2)),
                                  qerno::session::ChannelReader(near, key(1)), image,
                                  std::move(event_tx), std::move(commands), clock),
                 asio::detached);

  std::size_t next = 0;
  for (auto _ : state) {
    const PeerMessage message = qerno::proto::peer::Frame{source.deltas[next]};
    next = (next + 1) % source.deltas.size();
    bool acked = false;
    bool announced = false;
    auto round = [&]() -> asio::awaitable<void> {
      co_await host_writer.send_record(message);
      auto ack = co_await acks.receive();
      acked = ack.has_value();
      auto event = co_await events.receive();
      announced = event.has_value() && event->is<peer::ViewerEvent::Frame>();
    };
    asio::co_spawn(context, round(), asio::detached);
    while (!(acked && announced)) {
      if (context.run_one() == 0) {
        state.SkipWithError("the viewer stopped");
        break;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["delta_bytes"] = static_cast<double>(source.delta_bytes);
  { auto gone = std::move(command_tx); }
  far->close();
  near->close();
  context.restart();
  context.poll();
}
BENCHMARK(BM_ViewerFrame1080p)->Unit(benchmark::kMicrosecond);

void BM_ApplyFrameReference1080p(benchmark::State& state) {
  const Frames& source = frames();
  codec::FrameBuffer image;
  (void)codec::apply_frame(image, source.keyframe);
  std::size_t next = 0;
  for (auto _ : state) {
    auto rects = codec::apply_frame(image, source.deltas[next]);
    benchmark::DoNotOptimize(rects);
    next = (next + 1) % source.deltas.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ApplyFrameReference1080p)->Unit(benchmark::kMicrosecond);

}  // namespace
