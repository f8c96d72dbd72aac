// The BackendFactory that sharing hands to the relay service: a new screen
// source and input sink for every admitted viewer. Keeps no state between
// calls; safe to call from any thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "qerno/capture/capture_source.h"
#include "qerno/input/input_sink.h"
#include "qerno/peer/types.h"

namespace qerno::peer {

using ScreenMaker =
    std::function<std::expected<std::unique_ptr<capture::CaptureSource>, capture::CaptureError>()>;
using InjectorMaker =
    std::function<std::expected<std::unique_ptr<input::InputSink>, input::InputError>()>;

// Makes the screen source, then the input sink. A screen source that cannot
// be made fails with PeerError::Capture carrying its error, and no sink is
// made. A sink that cannot be made drops the screen source and fails with
// PeerError::Capture carrying CaptureError::Failed with the sink error's
// text, so the whole reads "screen capture failed: input injection failed:
// ...".
BackendFactory make_host_backends(ScreenMaker make_screen, InjectorMaker make_injector);

// The same over this platform's ScreenCapture and InputInjector.
BackendFactory make_host_backends();

}  // namespace qerno::peer
