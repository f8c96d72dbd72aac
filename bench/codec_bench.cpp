// Screen tile codec: each subject beside the reference it is measured
// against, so one run gives the ratios.
//   BM_TileCompressKeyframe   vs BM_Lz4Reference            (goal: at most 1.15x)
//   BM_TileCompressUnchanged  vs BM_MemcmpReference         (goal: at most 1.5x)
//   BM_TileCompressDelta      (about 10% of tiles changed; no reference)
//   BM_TileApplyKeyframe      vs BM_Lz4DecompressReference  (goal: at most 1.2x)
//   BM_TileCompressKeyframeThreaded/N: the keyframe on N threads (goal: under
//   half of BM_Lz4Reference with 4 threads on 4 cores)
//   BM_TileApplyKeyframeThreaded/N: applied on N threads (goal: under half of
//   BM_Lz4DecompressReference with 4 threads on 4 cores)
// All work on one deterministic synthetic 1920 x 1080 desktop.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "qerno/codec/frame_buffer.h"
#include "qerno/codec/frame_encoder.h"
#include "qerno/codec/tile_grid.h"

namespace {

using qerno::codec::kBytesPerPixel;
using qerno::codec::kMaxTileBytes;
using qerno::codec::kTileSize;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kStride = std::size_t{kWidth} * kBytesPerPixel;
constexpr std::size_t kImageBytes = kStride * kHeight;
// Every tenth tile changes in the delta image: 51 of 510, spread out.
constexpr std::uint32_t kDeltaTileSpacing = 10;

// A small deterministic generator, so every run measures the same image.
class Lcg {
 public:
  explicit Lcg(std::uint32_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 1664525U + 1013904223U;
    return state_ >> 8;
  }

 private:
  std::uint32_t state_;
};

class Canvas {
 public:
  Canvas() : pixels(kImageBytes) {}

  void put(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &pixels[y * kStride + x * kBytesPerPixel];
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = 255;
  }
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t r,
            std::uint8_t g, std::uint8_t b) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) {
        put(x, y, r, g, b);
      }
    }
  }

  std::vector<std::uint8_t> pixels;
};

// Flat areas (desktop, title bars, taskbar), text-like detail (glyph-sized
// pixel patterns in lines), a gradient and a photo-like noisy region.
std::vector<std::uint8_t> make_desktop() {
  Canvas c;
  Lcg random(20240607);
  c.fill(0, 0, kWidth, kHeight, 0, 100, 120);            // desktop
  c.fill(0, kHeight - 40, kWidth, kHeight, 30, 30, 36);  // taskbar
  for (std::uint32_t i = 0; i < 12; ++i) {               // taskbar icons
    const std::uint32_t x = 10 + i * 44;
    c.fill(x, kHeight - 34, x + 28, kHeight - 6, static_cast<std::uint8_t>(random.next()),
           static_cast<std::uint8_t>(random.next()), static_cast<std::uint8_t>(random.next()));
  }
  // A text window: title bar, white page, lines of glyphs.
  c.fill(100, 80, 1300, 110, 40, 80, 160);
  c.fill(100, 110, 1300, 900, 255, 255, 255);
  for (std::uint32_t line = 0; line < 42; ++line) {
    const std::uint32_t y = 124 + line * 18;
    std::uint32_t x = 120;
    const std::uint32_t end = 1280 - (random.next() % 400);
    while (x + 8 < end) {
      if (random.next() % 7 == 0) {  // a space between words
        x += 8;
        continue;
      }
      for (std::uint32_t gy = 0; gy < 12; ++gy) {
        const std::uint32_t bits = random.next();
        for (std::uint32_t gx = 0; gx < 7; ++gx) {
          if ((bits >> gx) & 1U) {
            c.put(x + gx, y + gy, 20, 20, 20);
          }
        }
      }
      x += 8;
    }
  }
  // A gradient window.
  c.fill(1350, 70, 1850, 100, 40, 80, 160);
  for (std::uint32_t y = 100; y < 500; ++y) {
    for (std::uint32_t x = 1350; x < 1850; ++x) {
      c.put(x, y, static_cast<std::uint8_t>((x - 1350) / 2), static_cast<std::uint8_t>(y - 100),
            static_cast<std::uint8_t>(255 - (x - 1350) / 2));
    }
  }
  // A photo: smooth shapes with sensor noise.
  for (std::uint32_t y = 540; y < 1000; ++y) {
    for (std::uint32_t x = 1350; x < 1850; ++x) {
      const std::uint32_t noise = random.next();
      const auto smooth = static_cast<std::uint8_t>(((x * x + y * 3) / 64 + (x ^ y) / 8) & 0xFF);
      c.put(x, y, static_cast<std::uint8_t>(smooth + (noise & 15)),
            static_cast<std::uint8_t>(smooth / 2 + ((noise >> 4) & 15)),
            static_cast<std::uint8_t>(200 - smooth / 4 + ((noise >> 8) & 15)));
    }
  }
  return c.pixels;
}

const std::vector<std::uint8_t>& desktop() {
  static const std::vector<std::uint8_t> image = make_desktop();
  return image;
}

// The desktop with every tenth tile edited in a few rows near its middle,
// the way typing or a blinking cursor changes a screen.
const std::vector<std::uint8_t>& desktop_edited() {
  static const std::vector<std::uint8_t> image = [] {
    std::vector<std::uint8_t> pixels = desktop();
    std::uint32_t index = 0;
    for (std::uint32_t y = 0; y < kHeight; y += kTileSize) {
      for (std::uint32_t x = 0; x < kWidth; x += kTileSize, ++index) {
        if (index % kDeltaTileSpacing != 3) {
          continue;
        }
        const std::uint32_t rows = std::min(kTileSize, kHeight - y);
        for (std::uint32_t row = rows / 2; row < rows / 2 + 4 && row < rows; ++row) {
          for (std::uint32_t col = 8; col < 24; ++col) {
            pixels[(y + row) * kStride + (x + col) * kBytesPerPixel] ^= 0xFF;
          }
        }
      }
    }
    return pixels;
  }();
  return image;
}

// With --benchmark_repetitions, the fastest run beside mean and median: on
// a shared machine the minimum is the figure least disturbed by others.
void with_min(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

void set_frame_counters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kImageBytes));
}

// Subject: a forced keyframe. The encoder keeps each image by swapping it
// with the one it held, as a host does with its capture buffers.
void BM_TileCompressKeyframe(benchmark::State& state) {
  qerno::codec::FrameEncoder encoder(
      qerno::codec::EncoderOptions{static_cast<unsigned>(state.range(0))});
  std::vector<std::uint8_t> pixels = desktop();
  (void)qerno::codec::compress_frame(encoder, kWidth, kHeight, std::span(desktop()), true);
  std::size_t tiles = 0;
  for (auto _ : state) {
    auto frame = qerno::codec::compress_frame(encoder, kWidth, kHeight, std::move(pixels), true);
    tiles = (*frame)->tiles.size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["threads"] = encoder.threads();
  set_frame_counters(state);
}
BENCHMARK(BM_TileCompressKeyframe)
    ->Apply(with_min)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Reference: each tile's rows copied out and LZ4_compress_default, one thread.
void BM_Lz4Reference(benchmark::State& state) {
  const std::uint8_t* image = desktop().data();
  std::array<std::uint8_t, kMaxTileBytes> rows;
  std::vector<char> block(LZ4_compressBound(static_cast<int>(kMaxTileBytes)));
  for (auto _ : state) {
    std::size_t total = 0;
    for (std::uint32_t y = 0; y < kHeight; y += kTileSize) {
      for (std::uint32_t x = 0; x < kWidth; x += kTileSize) {
        const std::uint32_t width = std::min(kTileSize, kWidth - x);
        const std::uint32_t height = std::min(kTileSize, kHeight - y);
        const std::size_t row_bytes = std::size_t{width} * kBytesPerPixel;
        for (std::uint32_t row = 0; row < height; ++row) {
          std::memcpy(&rows[row * row_bytes], image + (y + row) * kStride + x * kBytesPerPixel,
                      row_bytes);
        }
        total += static_cast<std::size_t>(LZ4_compress_default(
            reinterpret_cast<const char*>(rows.data()), block.data(),
            static_cast<int>(row_bytes * height), static_cast<int>(block.size())));
      }
    }
    benchmark::DoNotOptimize(total);
  }
  set_frame_counters(state);
}
BENCHMARK(BM_Lz4Reference)->Apply(with_min)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stretch subject: the same keyframe on several threads.
BENCHMARK(BM_TileCompressKeyframe)
    ->Apply(with_min)
    ->Name("BM_TileCompressKeyframeThreaded")
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Subject: the same image again, which gives no frame.
void BM_TileCompressUnchanged(benchmark::State& state) {
  qerno::codec::FrameEncoder encoder;
  (void)qerno::codec::compress_frame(encoder, kWidth, kHeight, std::span(desktop()), false);
  const std::vector<std::uint8_t> again = desktop();
  for (auto _ : state) {
    auto frame = qerno::codec::compress_frame(encoder, kWidth, kHeight, std::span(again), false);
    benchmark::DoNotOptimize(frame);
  }
  set_frame_counters(state);
}
BENCHMARK(BM_TileCompressUnchanged)->Apply(with_min)->Unit(benchmark::kMicrosecond);

// Reference: one memcmp over the whole frame.
void BM_MemcmpReference(benchmark::State& state) {
  const std::vector<std::uint8_t>& previous = desktop();
  const std::vector<std::uint8_t> again = desktop();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(again.data(), previous.data(), kImageBytes));
  }
  set_frame_counters(state);
}
BENCHMARK(BM_MemcmpReference)->Apply(with_min)->Unit(benchmark::kMicrosecond);

// Subject: about 10% of tiles changed, spread over the screen; the two
// images take turns, so every frame is a delta of the same tiles.
void BM_TileCompressDelta(benchmark::State& state) {
  qerno::codec::FrameEncoder encoder;
  (void)qerno::codec::compress_frame(encoder, kWidth, kHeight, std::span(desktop()), false);
  std::vector<std::uint8_t> pixels = desktop_edited();
  std::size_t tiles = 0;
  for (auto _ : state) {
    auto frame = qerno::codec::compress_frame(encoder, kWidth, kHeight, std::move(pixels), false);
    tiles = (*frame)->tiles.size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["tiles"] = static_cast<double>(tiles);
  set_frame_counters(state);
}
BENCHMARK(BM_TileCompressDelta)->Apply(with_min)->Unit(benchmark::kMicrosecond);

const qerno::proto::EncodedFrame& desktop_keyframe() {
  static const qerno::proto::EncodedFrame frame = [] {
    qerno::codec::FrameEncoder encoder;
    return **qerno::codec::compress_frame(encoder, kWidth, kHeight, std::span(desktop()), true);
  }();
  return frame;
}

// Subject: applying a keyframe of the buffer's own size.
void BM_TileApplyKeyframe(benchmark::State& state) {
  const qerno::proto::EncodedFrame& frame = desktop_keyframe();
  qerno::codec::FrameBuffer buffer;
  (void)qerno::codec::apply_frame(buffer, frame);
  for (auto _ : state) {
    auto rects = qerno::codec::apply_frame(buffer, frame);
    benchmark::DoNotOptimize(rects);
  }
  set_frame_counters(state);
}
BENCHMARK(BM_TileApplyKeyframe)->Apply(with_min)->Unit(benchmark::kMillisecond);

// Subject: the same keyframe applied on N threads of a decoder, as the
// viewer applies it.
void BM_TileApplyKeyframeThreaded(benchmark::State& state) {
  const qerno::proto::EncodedFrame& frame = desktop_keyframe();
  qerno::codec::FrameBuffer buffer;
  qerno::codec::TileDecoder decoder(
      qerno::codec::DecoderOptions{.threads = static_cast<unsigned>(state.range(0))});
  (void)qerno::codec::apply_frame(buffer, frame, decoder);
  for (auto _ : state) {
    auto rects = qerno::codec::apply_frame(buffer, frame, decoder);
    benchmark::DoNotOptimize(rects);
  }
  set_frame_counters(state);
  state.counters["threads"] = static_cast<double>(decoder.threads());
}
BENCHMARK(BM_TileApplyKeyframeThreaded)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Reference: LZ4_decompress_safe of the same blocks into one scratch tile,
// plus one memcpy of a whole frame, since applying writes every pixel once.
void BM_Lz4DecompressReference(benchmark::State& state) {
  const qerno::proto::EncodedFrame& frame = desktop_keyframe();
  std::array<std::uint8_t, kMaxTileBytes> scratch;
  const std::vector<std::uint8_t>& source = desktop();
  std::vector<std::uint8_t> target(kImageBytes);
  for (auto _ : state) {
    int total = 0;
    for (const auto& tile : frame.tiles) {
      total += LZ4_decompress_safe(
          reinterpret_cast<const char*>(tile.data.data()), reinterpret_cast<char*>(scratch.data()),
          static_cast<int>(tile.data.size()), static_cast<int>(scratch.size()));
    }
    std::memcpy(target.data(), source.data(), kImageBytes);
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  set_frame_counters(state);
}
BENCHMARK(BM_Lz4DecompressReference)->Apply(with_min)->Unit(benchmark::kMillisecond);

}  // namespace
