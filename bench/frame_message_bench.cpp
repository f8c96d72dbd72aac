// Packing a whole 1080p frame message (every 64x64 tile of the image) from
// the viewer's shared image, beside one memcpy of the same image.
#include <benchmark/benchmark.h>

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
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<std::uint8_t>(i * 7);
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
  for (auto _ : state) {
    auto message = qerno::desktop::encode_frame(image, kWidth, kHeight, true, rects);
    benchmark::DoNotOptimize(message.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.pixels.size());
}
BENCHMARK(BM_FrameMessage1080p)->Unit(benchmark::kMicrosecond);

void BM_MemcpyReference(benchmark::State& state) {
  auto image = make_image();
  std::vector<std::uint8_t> copy(image.pixels.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), image.pixels.data(), image.pixels.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.pixels.size());
}
BENCHMARK(BM_MemcpyReference)->Unit(benchmark::kMicrosecond);

}  // namespace
