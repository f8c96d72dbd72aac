// The reference every screen-capture benchmark is measured against: one
// memcpy of a whole frame, the least any capture must do to hand a frame on.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

}  // namespace qerno::bench
