// Screen capture over GDI, each subject beside the reference it is measured
// against, so one run gives the ratio (a figure, not a goal):
//   BM_GdiCapture1080p          vs BM_GdiCaptureMemcpyReference
//   BM_GdiCopyOnly1080p         (BitBlt + GetDIBits alone, without packing
//                                into RGBA: the floor of the above)
// The reference is one memcpy of a 1920 x 1080 RGBA frame. The subjects
// capture the primary monitor, which must be 1920 x 1080 (the Xvfb of
// cmake/wine-run is); on another size they report an error and measure
// nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture_bench_parts.h"
#include "qerno/capture/screen_capture.h"
#include "qerno/capture/win32/capture_service.h"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;

// A source over the primary monitor, which must be 1920 x 1080; none, with
// the reason reported, when it cannot be opened or has another size.
std::optional<qerno::capture::ScreenCapture> open_1080p_source(benchmark::State& state) {
  auto source = qerno::capture::ScreenCapture::create();
  if (!source) {
    state.SkipWithError(source.error().message().c_str());
    return std::nullopt;
  }
  const auto place = source->bounds(0);
  if (!place) {
    state.SkipWithError(place.error().message().c_str());
    return std::nullopt;
  }
  if (place->width != kWidth || place->height != kHeight) {
    state.SkipWithError(("the primary monitor is " + std::to_string(place->width) + " x " +
                         std::to_string(place->height) + ", not 1920 x 1080")
                            .c_str());
    return std::nullopt;
  }
  return std::move(*source);
}

void BM_GdiCapture1080p(benchmark::State& state) {
  auto source = open_1080p_source(state);
  if (!source) {
    return;
  }
  qerno::bench::capture_frames(state, *source, kFrameBytes);
}
BENCHMARK(BM_GdiCapture1080p)->Unit(benchmark::kMillisecond);

void BM_GdiCopyOnly1080p(benchmark::State& state) {
  auto source = open_1080p_source(state);
  if (!source) {
    return;
  }
  std::vector<std::uint8_t> pixels;
  for (auto _ : state) {
    auto copied = qerno::capture::win32::copy_desktop_area({0, 0, kWidth, kHeight}, pixels);
    if (!copied) {
      state.SkipWithError(copied.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(pixels.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_GdiCopyOnly1080p)->Unit(benchmark::kMillisecond);

void BM_GdiCaptureMemcpyReference(benchmark::State& state) {
  qerno::bench::copy_frame_reference(state, kFrameBytes);
}
BENCHMARK(BM_GdiCaptureMemcpyReference)->Unit(benchmark::kMillisecond);

}  // namespace
