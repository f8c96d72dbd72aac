// What the commands need of the rest of the program, as narrow interfaces.
// The program plugs in the real ones at start-up (BackendParts, commands.h);
// tests plug in fakes.
//
//   Credentials       the credential store (entries of kCredentialService)
//   SavedComputers    the saved-computers store and its commands
//   AccountService    the signed-in state and the account commands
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

#include "qerno/desktop/app_state.h"
#include "qerno/desktop/credential_store.h"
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

// Every failure is the Turkish text for the user: "Anahtar zincirine
// ulaşılamadı: {}", "Anahtar zinciri okunamadı: {}", "Anahtar zincirine
// yazılamadı: {}", "Anahtar zincirinden silinemedi: {}".
class Credentials {
 public:
  virtual ~Credentials() = default;
  // The entry's text; none when the entry does not exist.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view entry) = 0;
  virtual std::expected<void, std::string> write(std::string_view entry, std::string_view text) = 0;
  // An entry that does not exist counts as deleted.
  virtual std::expected<void, std::string> remove(std::string_view entry) = 0;
};

// The saved computers behind their lock; failures are the Turkish texts of
// the store ("Geçersiz ID.", "Bu bilgisayar listede yok.", "Liste
// kaydedilemedi: {}", "iç hata", a credential-store text).
class SavedComputers {
 public:
  virtual ~SavedComputers() = default;
  virtual std::expected<nlohmann::json, std::string> list() = 0;
  virtual std::expected<void, std::string> set_favorite(std::uint32_t id, bool favorite) = 0;
  virtual std::expected<void, std::string> set_nickname(std::uint32_t id,
                                                        std::string_view nickname) = 0;
  virtual std::expected<void, std::string> forget_password(std::uint32_t id) = 0;
  virtual std::expected<void, std::string> remove(std::uint32_t id) = 0;
  // Clears the remembered-password flag only (the entry is the caller's).
  virtual std::expected<void, std::string> clear_saved_password(std::uint32_t id) = 0;
  // Records a successful connection (and a password to remember), then
  // emits "computers-changed"; failures are logged, never returned. The
  // password stays the caller's: nothing keeps a copy of it.
  virtual void remember(shell::App& app, std::uint32_t id, const proto::HostInfo& host,
                        std::optional<std::string_view> password) = 0;
};

// The signed-in state and the account commands. The command bodies answer
// the page's JSON (an AccountStatus object, a list of devices, or null) or
// a Turkish text.
class AccountService {
 public:
  virtual ~AccountService() = default;
  // Stores the cleaned device name (the default name when nothing is left).
  virtual std::expected<void, std::string> set_device_name(std::string_view name) = 0;
  // Starts the periodic assertion refresh; `sharing` tells whether a
  // sharing run is on.
  virtual void start_periodic_refresh(std::function<bool()> sharing) = 0;
  // One refresh when a sharing run starts.
  virtual void sharing_started() = 0;
  // The relay reported the account binding as rejected.
  virtual void account_rejected() = 0;
  // A new receiver of how sharing runs register (signed out, or an
  // assertion); its current value counts as seen.
  virtual peer::AccountLinkReceiver account_link() = 0;

  virtual boost::asio::awaitable<std::expected<void, std::string>> update_device_name(
      std::string name, bool sharing) = 0;
  virtual boost::asio::awaitable<std::expected<nlohmann::json, std::string>> status() = 0;
  virtual boost::asio::awaitable<std::expected<nlohmann::json, std::string>> sign_in(
      std::string base, std::string username, std::string password) = 0;
  virtual boost::asio::awaitable<std::expected<nlohmann::json, std::string>> sign_up(
      std::string base, std::string username, std::string password, bool acknowledge) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> sign_out() = 0;
  virtual boost::asio::awaitable<std::expected<nlohmann::json, std::string>> devices(
      std::string relay) = 0;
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
