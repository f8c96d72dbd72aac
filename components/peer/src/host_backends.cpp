#include "qerno/peer/host_backends.h"

#include <expected>
#include <memory>
#include <utility>

namespace qerno::peer {

BackendFactory make_host_backends(ScreenMaker make_screen, InjectorMaker make_injector) {
  return [make_screen = std::move(make_screen),
          make_injector = std::move(make_injector)]() -> std::expected<Backends, PeerError> {
    auto screen = make_screen();
    if (!screen) {
      return std::unexpected(PeerError::capture(std::move(screen.error())));
    }
    auto injector = make_injector();
    if (!injector) {
      screen->reset();  // no screen source outlives a failed factory call
      return std::unexpected(
          PeerError::capture(capture::CaptureError::failed(injector.error().message())));
    }
    return Backends{std::move(*screen), std::move(*injector)};
  };
}

}  // namespace qerno::peer
