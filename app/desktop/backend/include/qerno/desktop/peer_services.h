// The sharing run and the viewer connection over the peer sessions.
//
// PeerSharing::start loads the device key from the data folder, builds the
// run's HostConfig (the name viewers see, 20 fps, approval required), and
// starts the relay service and the host-event forwarder as tasks on the
// runtime, joined by a host-event queue of 16.
//
// PeerViewerConnector dials the relay, asks for the host and signs in; the
// session it hands back starts the viewer session over a fresh shared
// image, the pump that carries the link's commands to it, and the
// viewer-event forwarder, which ends the connection with the session's end
// reason.
//
// The runtime and the clock must outlive every task started here. Safe from
// several threads.
#pragma once

#include <memory>

#include "qerno/desktop/services.h"
#include "qerno/peer/types.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/runtime.h"

namespace qerno::desktop {

inline constexpr std::uint32_t kSharingFps = 20;

class PeerSharing final : public SharingLauncher {
 public:
  // `backends` makes each admitted viewer's screen source and input sink
  // (peer::make_host_backends() in the program).
  PeerSharing(runtime::Runtime& runtime, runtime::Clock& clock, peer::BackendFactory backends)
      : runtime_(runtime), clock_(clock), backends_(std::move(backends)) {}

  std::expected<void, std::string> start(shell::App& app, AccountService& account,
                                         SharingRun run) override;

 private:
  runtime::Runtime& runtime_;
  runtime::Clock& clock_;
  peer::BackendFactory backends_;
};

class PeerViewerConnector final : public ViewerConnector {
 public:
  PeerViewerConnector(runtime::Runtime& runtime, runtime::Clock& clock)
      : runtime_(runtime), clock_(clock) {}

  boost::asio::awaitable<std::expected<std::unique_ptr<ViewerSession>, DialError>> dial(
      std::string relay, std::uint32_t host_id, session::Secret secret) override;

 private:
  runtime::Runtime& runtime_;
  runtime::Clock& clock_;
};

}  // namespace qerno::desktop
