// BM_FrameChannel1080p: one raw 1080p frame message (a header, one
// rectangle's header and 1920 x 1080 x 4 bytes of pixels) from the backend's
// hand-off to the channel until the page holds it as an ArrayBuffer (and
// says so through a command), beside BM_FrameChannelMemcpyReference, one
// memcpy of the same bytes. Goal: the channel within 3x of the memcpy.
// BM_PlainFile1080p: the pixels fetched by the page as a plain file of the
// app scheme, the fastest the page took bytes before the channels shared
// memory with it.
// BM_DrawTiles1080pMemoryCanvas: every 64x64 tile of a 1080p canvas put by
// the page until the picture is shown, on a canvas held in memory as the
// page's is, beside BM_DrawTiles1080pGpuCanvas, the engine's default canvas
// (under Xvfb its GPU is a software GL renderer).
// Needs a display; bench/frame-channel runs it under Xvfb.
#include "qerno/shell/shell.h"
#include "qerno/shell_testing/window_driver.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace qerno::shell::generated {
extern const std::span<const PackagedFile> kBenchPageFiles;
}

namespace {

using namespace std::chrono_literals;
using qerno::shell::Invocation;

constexpr std::size_t kFrameBytes = 1920 * 1080 * 4;
constexpr std::size_t kMessageBytes = 16 + 16 + kFrameBytes;

struct Bench {
  std::unique_ptr<qerno::shell::Shell> shell;
  std::shared_ptr<qerno::shell::FrameChannel> frames;
  std::size_t arrivals = 0;
  std::size_t last_bytes = 0;

  qerno::shell_testing::WindowDriver window() { return qerno::shell_testing::WindowDriver(*shell); }

  static Bench& get() {
    static Bench bench;
    return bench;
  }

  bool open() {
    if (shell) {
      return true;
    }
    // The program's policy lets the page fetch nothing; the plain file is
    // fetched from the page's own origin, which this page allows.
    qerno::shell::AssetTable assets(qerno::shell::generated::kBenchPageFiles, {},
                                    {{"/index.html", {}}}, "default-src 'self'; script-src 'self'");
    auto created = qerno::shell::Shell::create(
        qerno::shell::build_app_context(std::move(assets)),
        [this](Invocation& call) {
          if (call.command == "got") {
            ++arrivals;
            last_bytes = call.args.value("bytes", std::size_t{0});
            if (call.args.contains("error")) {
              std::fprintf(stderr, "page: %s\n", call.args["error"].dump().c_str());
            }
          } else if (call.command == "open_frames") {
            auto channel = qerno::shell::read_frame_channel(call, "frames");
            if (channel) {
              frames = *channel;
            }
          } else {
            return false;
          }
          call.responder.resolve(nullptr);
          return true;
        },
        {}, {});
    if (!created) {
      return false;
    }
    shell = std::move(*created);
    if (!window().run_until([&] { return arrivals > 0; }, 30s)) {
      return false;
    }
    window().evaluate("window.bench.openChannel();");
    return window().run_until([&] { return frames != nullptr; }, 30s);
  }

  bool wait_arrival(std::size_t before, std::size_t bytes = kFrameBytes) {
    if (!window().run_until([&] { return arrivals > before; }, 30s)) {
      return false;
    }
    if (last_bytes != bytes) {
      std::fprintf(stderr, "got %zu bytes\n", last_bytes);
    }
    return last_bytes == bytes;
  }
};

void BM_FrameChannel1080p(benchmark::State& state) {
  auto& bench = Bench::get();
  if (!bench.open()) {
    state.SkipWithError("the window did not open");
    return;
  }
  std::vector<std::uint8_t> frame(kMessageBytes, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    auto message = frame;  // the backend hands over a buffer it packed
    auto before = bench.arrivals;
    state.ResumeTiming();
    if (!bench.frames->send(std::move(message)) || !bench.wait_arrival(before, kMessageBytes)) {
      state.SkipWithError("the frame did not arrive");
      return;
    }
    state.PauseTiming();
    // The page has drawn it; its place is free before the next one.
    bench.window().run_until([&] { return bench.frames->unread() == 0; }, 30s);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageBytes));
}
BENCHMARK(BM_FrameChannel1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameChannelMemcpyReference(benchmark::State& state) {
  std::vector<std::uint8_t> from(kMessageBytes, 0x5a);
  std::vector<std::uint8_t> to(kMessageBytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageBytes));
}
BENCHMARK(BM_FrameChannelMemcpyReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainFile1080p(benchmark::State& state) {
  auto& bench = Bench::get();
  if (!bench.open()) {
    state.SkipWithError("the window did not open");
    return;
  }
  for (auto _ : state) {
    auto before = bench.arrivals;
    bench.window().evaluate("window.bench.fetchFile();");
    if (!bench.wait_arrival(before)) {
      state.SkipWithError("the file did not arrive");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_PlainFile1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void draw_tiles(benchmark::State& state, const char* canvas) {
  auto& bench = Bench::get();
  if (!bench.open()) {
    state.SkipWithError("the window did not open");
    return;
  }
  const std::string script = std::string("window.bench.drawTiles('") + canvas + "');";
  for (auto _ : state) {
    auto before = bench.arrivals;
    bench.window().evaluate(script);
    if (!bench.wait_arrival(before)) {
      state.SkipWithError("the tiles were not drawn");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void BM_DrawTiles1080pMemoryCanvas(benchmark::State& state) {
  draw_tiles(state, "memory");
}
BENCHMARK(BM_DrawTiles1080pMemoryCanvas)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrawTiles1080pGpuCanvas(benchmark::State& state) {
  draw_tiles(state, "gpu");
}
BENCHMARK(BM_DrawTiles1080pGpuCanvas)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run bench/frame-channel\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Bench::get().shell.reset();
  benchmark::Shutdown();
  return 0;
}
