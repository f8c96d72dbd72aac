#include <expected>
#include <memory>
#include <utility>

#include "qerno/capture/screen_capture.h"
#include "qerno/input/input_injector.h"
#include "qerno/peer/host_backends.h"

namespace qerno::peer {

BackendFactory make_host_backends() {
  ScreenMaker screen =
      []() -> std::expected<std::unique_ptr<capture::CaptureSource>, capture::CaptureError> {
    auto made = capture::ScreenCapture::create();
    if (!made) {
      return std::unexpected(std::move(made.error()));
    }
    return std::make_unique<capture::ScreenCapture>(std::move(*made));
  };
  InjectorMaker injector =
      []() -> std::expected<std::unique_ptr<input::InputSink>, input::InputError> {
    auto made = input::InputInjector::create();
    if (!made) {
      return std::unexpected(std::move(made.error()));
    }
    return std::make_unique<input::InputInjector>(std::move(*made));
  };
  return make_host_backends(std::move(screen), std::move(injector));
}

}  // namespace qerno::peer
