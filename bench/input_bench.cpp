// Input injection on X11, each subject beside the reference it is measured
// against, so one run gives the ratios:
//   BM_InjectionThreadHandOff  vs BM_DirectCallReference
//     (handing one operation to the injection service's thread and waiting
//     for its result, against calling it on the caller's own thread)
//   BM_InjectKeyTapX11         vs BM_XTestKeyTapReference
//     (a key pressed and released through the injection service, against
//     the X requests that the service makes for it, made on the caller's
//     thread: for each of the two events a keymap fetch and the XTest
//     event, synced)
// The X subjects run against a private Xvfb, started on first use; without
// Xvfb they report an error and measure nothing.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include "qerno/capture/x11/connection.h"
#include "qerno/capture_testing/xvfb.h"
#include "qerno/input/x11/injection_service.h"
#include "qerno/input/x11/injection_thread.h"

// Last: Xlib's macros (None, Bool) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using qerno::input::x11::InjectionThread;

qerno::capture_testing::Xvfb& server() {
  static qerno::capture_testing::Xvfb xvfb("1280x1024x24");
  return xvfb;
}

bool have_server(benchmark::State& state) {
  if (server().display().empty()) {
    state.SkipWithError(("no X server to inject into: " + server().error()).c_str());
    return false;
  }
  return true;
}

void BM_InjectionThreadHandOff(benchmark::State& state) {
  InjectionThread thread(qerno::input::x11::steady_settle_clock());
  int calls = 0;
  for (auto _ : state) {
    auto result = thread.run([&](InjectionThread::Settle&) -> InjectionThread::Result {
      ++calls;
      return {};
    });
    benchmark::DoNotOptimize(result);
  }
  benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_InjectionThreadHandOff)->Unit(benchmark::kMicrosecond);

void BM_DirectCallReference(benchmark::State& state) {
  int calls = 0;
  const InjectionThread::Operation operation =
      [&](InjectionThread::Settle&) -> InjectionThread::Result {
    ++calls;
    return {};
  };
  struct NoWait final : InjectionThread::Settle {
    void until(qerno::input::x11::SettleClock::time_point) override {}
  } settle;
  for (auto _ : state) {
    auto result = operation(settle);
    benchmark::DoNotOptimize(result);
  }
  benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_DirectCallReference)->Unit(benchmark::kMicrosecond);

void BM_InjectKeyTapX11(benchmark::State& state) {
  if (!have_server(state)) {
    return;
  }
  auto service = qerno::input::x11::open_injection_service(server().display());
  if (!service) {
    state.SkipWithError(service.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto down = (*service)->key(U'q', true);
    auto up = (*service)->key(U'q', false);
    if (!down || !up) {
      state.SkipWithError("the key did not go out");
      return;
    }
  }
}
BENCHMARK(BM_InjectKeyTapX11)->Unit(benchmark::kMicrosecond);

void BM_XTestKeyTapReference(benchmark::State& state) {
  if (!have_server(state)) {
    return;
  }
  auto connection = qerno::capture::x11::Connection::open(server().display());
  if (!connection) {
    state.SkipWithError(connection.error().c_str());
    return;
  }
  const KeyCode q = XKeysymToKeycode(connection->display(), XK_q);
  const auto event = [&](bool down) {
    (void)connection->guarded([&](Display* display) {
      int min = 0;
      int max = 0;
      XDisplayKeycodes(display, &min, &max);
      int per = 0;
      KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
      benchmark::DoNotOptimize(syms);
      XFree(syms);
    });
    return connection->guarded(
        [&](Display* display) { XTestFakeKeyEvent(display, q, down ? True : False, CurrentTime); });
  };
  for (auto _ : state) {
    auto down = event(true);
    auto up = event(false);
    if (!down || !up) {
      state.SkipWithError("the key did not go out");
      return;
    }
  }
}
BENCHMARK(BM_XTestKeyTapReference)->Unit(benchmark::kMicrosecond);

}  // namespace
