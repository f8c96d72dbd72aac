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

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kTile = 64;

qerno::codec::FrameBuffer make_image() {
  qerno::codec::FrameBuffer image;
  image.width = kWidth;
  image.height = kHeight;
  image.pixels = *qerno::codec::PixelBuffer::zeroed(std::size_t{kWidth} * kHeight * 4);
  const std::uint32_t step = 5;
  const std::uint32_t band = (step * 24) % kWidth;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint32_t d = (x + kWidth - band) % kWidth;
      auto* pixel = image.pixels.data() + (std::size_t{y} * kWidth + x) * 4;
      pixel[0] = static_cast<std::uint8_t>(d + y + step);
      pixel[1] = static_cast<std::uint8_t>(step);
      pixel[2] = static_cast<std::uint8_t>(d >> 2);
      pixel[3] = 255;
    }
  }
  return image;
}

std::vector<qerno::codec::Rect> all_tiles() {
  std::vector<qerno::codec::Rect> rects;
  for (std::uint32_t y = 0; y < kHeight; y += kTile) {
    for (std::uint32_t x = 0; x < kWidth; x += kTile) {
      rects.push_back({x, y, std::min(kTile, kWidth - x), std::min(kTile, kHeight - y)});
    }
  }
  return rects;
}

void BM_FrameMessage1080p(benchmark::State& state) {
  auto image = make_image();
  auto rects = all_tiles();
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
  auto image = make_image();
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
  auto image = make_image();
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
