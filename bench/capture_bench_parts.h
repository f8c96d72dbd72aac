// What the X11 and the GDI capture benchmarks share: the reference they are
// measured against (one memcpy of a whole frame, the least any capture must
// do to hand a frame on) and the loop of the capture subject itself.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qerno/capture/screen_capture.h"

namespace qerno::bench {

// Copies a frame of `frame_bytes` bytes once per iteration.
inline void copy_frame_reference(benchmark::State& state, std::size_t frame_bytes) {
  std::vector<std::uint8_t> from(frame_bytes, 0x5a);
  std::vector<std::uint8_t> to(frame_bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), frame_bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes));
}

// Captures the first monitor of `source` once per iteration, into one image
// again and again, as the host session does with the buffers its encoder
// hands back.
inline void capture_frames(benchmark::State& state, capture::ScreenCapture& source,
                           std::size_t frame_bytes) {
  capture::CapturedImage image;
  for (auto _ : state) {
    auto captured = source.capture_into(0, image);
    if (!captured) {
      state.SkipWithError(captured.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(image.pixels.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes));
}

}  // namespace qerno::bench
