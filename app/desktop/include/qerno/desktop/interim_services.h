// Stand-ins for the services whose real implementations are not part of the
// program yet: the credential store, the saved computers, the account, the
// sharing run and the viewer session. Each keeps the program usable and says
// plainly what it cannot do; RelayViewerConnector is the real dialer.
//
// TODO(backend): replace each Interim* with the real service once it lands:
// the Secret Service credential store and ComputerStore (app/desktop store),
// the Account (account commands), run_service/forwarders and run_viewer (peer).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qerno/desktop/services.h"

namespace qerno::desktop {

// Entries in memory, for the life of the process.
class InterimCredentials final : public Credentials {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view entry) override;
  std::expected<void, std::string> write(std::string_view entry, std::string_view text) override;
  std::expected<void, std::string> remove(std::string_view entry) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
};

// No saved computers: an empty list, and every edit names the computer as unlisted.
class InterimSavedComputers final : public SavedComputers {
 public:
  std::expected<nlohmann::json, std::string> list() override;
  std::expected<void, std::string> set_favorite(std::uint32_t id, bool favorite) override;
  std::expected<void, std::string> set_nickname(std::uint32_t id,
                                                std::string_view nickname) override;
  std::expected<void, std::string> forget_password(std::uint32_t id) override;
  std::expected<void, std::string> remove(std::uint32_t id) override;
  std::expected<void, std::string> clear_saved_password(std::uint32_t id) override;
  void remember(shell::App& app, std::uint32_t id, const proto::HostInfo& host,
                std::optional<std::string> password) override;
};

// Never signed in; keeps the device name.
class InterimAccount final : public AccountService {
 public:
  std::expected<void, std::string> set_device_name(std::string_view name) override;
  void start_periodic_refresh(std::function<bool()> sharing) override;
  void sharing_started() override;
  void account_rejected() override;
  boost::asio::awaitable<std::expected<void, std::string>> update_device_name(
      std::string name, bool sharing) override;
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> status() override;
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> sign_in(
      std::string base, std::string username, std::string password) override;
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> sign_up(
      std::string base, std::string username, std::string password, bool acknowledge) override;
  boost::asio::awaitable<std::expected<void, std::string>> sign_out() override;
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> devices(
      std::string relay) override;

  std::string device_name() const;

 private:
  mutable std::mutex mutex_;
  std::string device_name_;
};

// Starts nothing: the text says sharing is not available.
class InterimSharing final : public SharingLauncher {
 public:
  std::expected<void, std::string> start(shell::App& app, AccountService& account,
                                         SharingRun run) override;
};

// The real dial (relay, pairing, sign-in); the session it hands back ends
// at once with a text saying that viewing is not available.
class RelayViewerConnector final : public ViewerConnector {
 public:
  boost::asio::awaitable<std::expected<std::unique_ptr<ViewerSession>, DialError>> dial(
      std::string relay, std::uint32_t host_id, session::Secret secret) override;
};

}  // namespace qerno::desktop
