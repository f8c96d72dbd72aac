// What the commands need of the rest of the program, as narrow interfaces.
// The program plugs in the real ones at start-up (BackendParts, commands.h);
// tests plug in fakes.
//
//   CredentialStore   the credential store (credential_store.h)
//   SavedComputers    the saved-computers store and its commands
//   AccountService    the signed-in state and the account commands (account_service.h)
//   SharingLauncher   starts one sharing run (relay service, host-event forwarder)
//   ViewerConnector   reaches a host through the relay and signs in
//   ViewerSession     starts the session and the viewer-event forwarder
//
// Every implementation must be safe to call from several threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qerno/desktop/account_service.h"
#include "qerno/desktop/app_state.h"
#include "qerno/desktop/credential_store.h"
#include "qerno/desktop/saved_computer_edits.h"
#include "qerno/peer/account_link.h"
#include "qerno/proto/peer_message.h"
#include "qerno/relay/relay_error.h"
#include "qerno/runtime/watch.h"
#include "qerno/session/password.h"
#include "qerno/session/session_error.h"
#include "qerno/session/sign_in.h"
#include "qerno/shell/app.h"
#include "qerno/shell/frame_channel.h"

namespace qerno::desktop {

// The saved computers behind their lock (saved_computer_edits.h).
class SavedComputers {
 public:
  virtual ~SavedComputers() = default;
  virtual std::expected<nlohmann::json, SavedComputerError> list() = 0;
  virtual std::expected<void, SavedComputerError> set_favorite(std::uint32_t id, bool favorite) = 0;
  virtual std::expected<void, SavedComputerError> set_nickname(std::uint32_t id,
                                                               std::string_view nickname) = 0;
  virtual std::expected<void, SavedComputerError> forget_password(std::uint32_t id) = 0;
  virtual std::expected<void, SavedComputerError> remove(std::uint32_t id) = 0;
  // Clears the remembered-password flag only (the entry is the caller's).
  virtual std::expected<void, SavedComputerError> clear_saved_password(std::uint32_t id) = 0;
  // Records a successful connection (and a password to remember), then
  // emits "computers-changed"; failures are logged, never returned. The
  // password stays the caller's: nothing keeps a copy of it.
  virtual void remember(shell::App& app, std::uint32_t id, const proto::HostInfo& host,
                        std::optional<std::string_view> password) = 0;
};

using UnattendedSender = runtime::WatchSender<std::optional<session::PasswordHash>>;
using UnattendedReceiver = runtime::WatchReceiver<std::optional<session::PasswordHash>>;

// The managed value `unattended`: the stored unattended password, or none.
struct Unattended {
  explicit Unattended(UnattendedSender value) : sender(std::move(value)) {}
  UnattendedSender sender;
};

// What one sharing run is started with.
struct SharingRun {
  std::string relay;
  bool view_only = false;
  std::string shown_name;  // the name viewers see
  runtime::WatchReceiver<bool> stop;
  runtime::WakeSignal end_signal;
  UnattendedReceiver unattended;
  std::shared_ptr<QuestionSlot> approval;
  std::shared_ptr<QuestionSlot> permission;
};

class SharingLauncher {
 public:
  virtual ~SharingLauncher() = default;
  // Loads the device key, then starts the relay service and the host-event
  // forwarder as tasks. An error (a device-key text) means nothing started.
  virtual std::expected<void, std::string> start(shell::App& app, AccountService& account,
                                                 SharingRun run) = 0;
};

// A signed-in connection whose session has not started yet. Dropping it
// closes the connection.
class ViewerSession {
 public:
  virtual ~ViewerSession() = default;
  // Starts the viewer session over `link` and the viewer-event forwarder,
  // which ends with finish_viewer_connection (viewer_events.h). The
  // password to remember is wiped when the forwarder ends.
  virtual void start(shell::App& app, std::shared_ptr<ViewerLink> link,
                     std::shared_ptr<shell::FrameChannel> frames, std::uint32_t host_id,
                     std::optional<session::secret::Typed> password_to_remember) = 0;
};

using DialError = std::variant<relay::RelayError, session::SessionError>;

class ViewerConnector {
 public:
  virtual ~ViewerConnector() = default;
  // Dials the relay, asks for the host and signs in; no time limit.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<ViewerSession>, DialError>> dial(
      std::string relay, std::uint32_t host_id, session::Secret secret) = 0;
};

}  // namespace qerno::desktop
