// Screen capture on X11, each subject beside the reference it is measured
// against, so one run gives the ratios:
//   BM_CaptureX11Shm1080p       vs BM_MemcpyReference  (goal: at most 2x)
//   BM_CaptureX11GetImage1080p  (the fall-back without MIT-SHM; no goal)
//   BM_CaptureX11ShmServerOnly1080p (the server's copy into shared memory
//   alone, without packing into a new RGBA image: the floor of the above)
// The reference is one memcpy of a 1920 x 1080 RGBA frame. The capture
// subjects run against a private Xvfb of that size, started on first use;
// without Xvfb they report an error and measure nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "capture_bench_parts.h"
#include "qerno/capture/screen_capture.h"
#include "qerno/capture/x11/capture_service.h"
#include "qerno/capture_testing/xvfb.h"

namespace {

constexpr std::size_t kFrameBytes = std::size_t{1920} * 1080 * 4;

qerno::capture_testing::Xvfb& server() {
  static qerno::capture_testing::Xvfb xvfb("1920x1080x24");
  return xvfb;
}

// The capture service on the private server, or null after reporting why
// there is none.
std::unique_ptr<qerno::capture::CaptureService> open_service(benchmark::State& state,
                                                             bool shared_memory) {
  if (server().display().empty()) {
    state.SkipWithError(("no X server to capture: " + server().error()).c_str());
    return nullptr;
  }
  auto service = qerno::capture::x11::open_capture_service({server().display(), shared_memory});
  if (!service) {
    state.SkipWithError(service.error().c_str());
    return nullptr;
  }
  return std::move(*service);
}

void capture_loop(benchmark::State& state, bool shared_memory) {
  auto service = open_service(state, shared_memory);
  if (!service) {
    return;
  }
  auto source = qerno::capture::ScreenCapture::create(std::move(service));
  if (!source) {
    state.SkipWithError(source.error().message().c_str());
    return;
  }
  qerno::bench::capture_frames(state, *source, kFrameBytes);
}

void BM_CaptureX11Shm1080p(benchmark::State& state) {
  capture_loop(state, true);
}
BENCHMARK(BM_CaptureX11Shm1080p)->Unit(benchmark::kMillisecond);

void BM_CaptureX11GetImage1080p(benchmark::State& state) {
  capture_loop(state, false);
}
BENCHMARK(BM_CaptureX11GetImage1080p)->Unit(benchmark::kMillisecond);

void BM_CaptureX11ShmServerOnly1080p(benchmark::State& state) {
  auto service = open_service(state, true);
  if (!service) {
    return;
  }
  const auto monitors = service->list_monitors();
  if (!monitors || monitors->empty()) {
    state.SkipWithError("no monitor to capture");
    return;
  }
  for (auto _ : state) {
    auto image = service->capture(monitors->front());
    if (!image) {
      state.SkipWithError(image.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(image->bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_CaptureX11ShmServerOnly1080p)->Unit(benchmark::kMillisecond);

void BM_MemcpyReference(benchmark::State& state) {
  qerno::bench::copy_frame_reference(state, kFrameBytes);
}
BENCHMARK(BM_MemcpyReference)->Unit(benchmark::kMillisecond);

}  // namespace
