// Packing a whole 1080p frame message (every 64x64 tile of the image) from
// the viewer's shared image, beside one memcpy of the same image and one
// LZ4 block of it made straight from the image (what packing adds to LZ4:
// finding the rectangles and copying their rows out). The image is the
// end-to-end test's animated screen: a band of gradients, no two pixels of
// a row alike. The `bytes_out` counter is the size of what the page gets.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstring>
#include <vector>

#include "qerno/desktop/frame_message.h"
#include "test_screen.h"

namespace {

using qerno::bench::all_screen_tiles;
using qerno::bench::animated_test_screen;
constexpr std::uint32_t kWidth = qerno::bench::kScreenWidth;
constexpr std::uint32_t kHeight = qerno::bench::kScreenHeight;

void BM_FrameMessage1080p(benchmark::State& state) {
  auto image = animated_test_screen();
  auto rects = all_screen_tiles();
  std::size_t bytes_out = 0;
  // As the viewer's mailbox packs: one packer, its buffers kept.
  qerno::desktop::FramePacker packer;
  for (auto _ : state) {
    auto packed = qerno::desktop::packable_rects(rects, kWidth, kHeight);
    packer.copy_rows(image, packed);
    auto message = packer.pack(kWidth, kHeight, true, packed);
    benchmark::DoNotOptimize(message.data());
    bytes_out = message.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.pixels.size());
  state.counters["bytes_out"] = static_cast<double>(bytes_out);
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.pixels.size());
}
BENCHMARK(BM_FrameMessageMemcpyReference)->Unit(benchmark::kMicrosecond);

void BM_FrameMessageLz4Reference(benchmark::State& state) {
  auto image = animated_test_screen();
  std::vector<char> block(
      static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(image.pixels.size()))));
  int bytes_out = 0;
  for (auto _ : state) {
    bytes_out =
        LZ4_compress_default(reinterpret_cast<const char*>(image.pixels.data()), block.data(),
                             static_cast<int>(image.pixels.size()), static_cast<int>(block.size()));
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.pixels.size());
  state.counters["bytes_out"] = bytes_out;
}
BENCHMARK(BM_FrameMessageLz4Reference)->Unit(benchmark::kMicrosecond);

}  // namespace
