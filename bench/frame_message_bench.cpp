// Packing frame messages from the viewer's shared image.
//   BM_FrameMessage1080p vs BM_FrameMessageMemcpyReference (goal: within
//   1.5x): a whole 1080p message (every 64x64 tile of the image changed)
//   packed from the end-to-end test's animated screen, beside one memcpy of
//   the same image.
//   BM_FrameMessageTinyTiles vs BM_FrameMessage1080p (goal: within 2x): the
//   worst frame a host can craft for packing, one record of 1x1 tiles (1.4
//   million) in a checkerboard over a 4096-wide image; from the applied
//   image and the rectangles the session announces to the finished message.
//   The session announces such a frame by its changed cells, so packing
//   sees no more rectangles than the image has cells.
//   BM_ApplyTinyTiles vs BM_ApplyTinyTilesTileByTile (no goal: what
//   announcing by cells costs the session): that record applied with
//   apply_frame_bounded, as the session applies it, beside apply_frame,
//   which lists every tile.
// The `bytes_out` counter is the size of the message; `rects` the number of
// rectangles it carries.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "qerno/desktop/frame_message.h"
#include "test_screen.h"
#include "tiny_tiles_frame.h"

namespace {

using qerno::bench::all_screen_tiles;
using qerno::bench::animated_test_screen;
constexpr std::uint32_t kWidth = qerno::bench::kScreenWidth;
constexpr std::uint32_t kHeight = qerno::bench::kScreenHeight;

struct Packed {
  std::size_t bytes = 0;
  std::uint32_t rects = 0;
};

// One message, gone before the next is packed, as the page takes each.
Packed pack_one(const qerno::codec::FrameBuffer& image,
                const std::vector<qerno::codec::Rect>& rects) {
  const auto message = qerno::desktop::encode_frame(image, image.width, image.height, true, rects);
  Packed packed{message.size(), 0};
  std::memcpy(&packed.rects, message.data() + 12, sizeof packed.rects);
  benchmark::DoNotOptimize(message.data());
  return packed;
}

void pack(benchmark::State& state, const qerno::codec::FrameBuffer& image,
          const std::vector<qerno::codec::Rect>& rects) {
  Packed packed;
  for (auto _ : state) {
    packed = pack_one(image, rects);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packed.bytes));
  state.counters["bytes_out"] = static_cast<double>(packed.bytes);
  state.counters["rects"] = static_cast<double>(packed.rects);
}

void BM_FrameMessage1080p(benchmark::State& state) {
  pack(state, animated_test_screen(), all_screen_tiles());
}
BENCHMARK(BM_FrameMessage1080p)->Unit(benchmark::kMicrosecond);

void BM_FrameMessageMemcpyReference(benchmark::State& state) {
  auto image = animated_test_screen();
  std::vector<std::uint8_t> copy(image.pixels.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), image.pixels.data(), image.pixels.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.pixels.size()));
}
BENCHMARK(BM_FrameMessageMemcpyReference)->Unit(benchmark::kMicrosecond);

void BM_FrameMessageTinyTiles(benchmark::State& state) {
  static const auto frame = qerno::bench::tiny_tiles_frame();
  state.counters["tiles"] = static_cast<double>(frame.tiles);
  pack(state, frame.image, frame.rects);
}
BENCHMARK(BM_FrameMessageTinyTiles)->Unit(benchmark::kMicrosecond);

template <class Apply>
void apply_tiny_tiles(benchmark::State& state, Apply apply) {
  static const auto record = qerno::bench::tiny_tiles_record();
  qerno::codec::FrameBuffer image;
  std::size_t rects = 0;
  for (auto _ : state) {
    auto applied = apply(image, record);
    if (!applied) {
      state.SkipWithError(applied.error().message().c_str());
      return;
    }
    rects = applied->size();
    benchmark::DoNotOptimize(applied->data());
  }
  state.counters["tiles"] = static_cast<double>(record.tiles.size());
  state.counters["rects"] = static_cast<double>(rects);
}

void BM_ApplyTinyTiles(benchmark::State& state) {
  apply_tiny_tiles(state, [](auto& image, const auto& frame) {
    return qerno::codec::apply_frame_bounded(image, frame);
  });
}
BENCHMARK(BM_ApplyTinyTiles)->Unit(benchmark::kMillisecond);

void BM_ApplyTinyTilesTileByTile(benchmark::State& state) {
  apply_tiny_tiles(state, [](auto& image, const auto& frame) {
    return qerno::codec::apply_frame(image, frame);
  });
}
BENCHMARK(BM_ApplyTinyTilesTileByTile)->Unit(benchmark::kMillisecond);

}  // namespace
