// The account commands (sign-in, sign-up, status, sign-out, device name,
// device list) and the tasks that keep the account assertion fresh, over the
// one signed-in session of the process (account.h).
//
//   auto commands = std::make_shared<AccountCommands>(
//       Account::restore(credentials, default_device_name()),
//       account_environment(runtime, clock, data_folder));
//   commands->start_periodic_refresh(is_sharing);               // setup hook
//   auto status = co_await commands->sign_in(base, name, password);
//
// Create it with std::make_shared: the tasks it starts hold it. Safe from
// several threads. Passwords, tokens and assertions are never logged.
#pragma once

#include "qerno/desktop/account.h"
#include "qerno/desktop/account_client.h"
#include "qerno/desktop/account_service.h"
#include "qerno/proto/relay_message.h"
#include "qerno/relay/client.h"
#include "qerno/relay/device_signing_key.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qerno::desktop {

inline constexpr auto kRefreshPeriod = std::chrono::seconds(1800);

// Lists the account's devices at the relay; the product uses
// relay::list_devices_timed on the environment's clock.
using DeviceLister =
    std::function<boost::asio::awaitable<relay::RelayResult<std::vector<proto::RelayDevice>>>(
        std::string relay, const relay::DeviceSigningKey& key, std::string assertion)>;

// What the account commands need of the program around them. Everything it
// refers to must outlive the commands and their tasks.
struct AccountEnvironment {
  AccountTransport transport;
  // Monotonic time: the refresh period and the forced-refresh spacing.
  runtime::Clock& clock;
  // Wall-clock Unix seconds (0 before 1970), for the assertion's expiry.
  std::function<std::uint64_t()> unix_now;
  // The application data folder, where "device.key" lives.
  std::filesystem::path data_folder;
  // Starts a detached task on the asynchronous runtime.
  std::function<void(boost::asio::awaitable<void>)> spawn;
  // Empty: relay::list_devices_timed on `clock`.
  DeviceLister list_devices;
};

// The product's environment: requests on the runtime's blocking pool, tasks
// on the runtime, the system's wall clock.
AccountEnvironment account_environment(runtime::Runtime& runtime, runtime::Clock& clock,
                                       std::filesystem::path data_folder);

// Wall-clock Unix seconds of the system clock (0 before 1970).
std::uint64_t system_unix_seconds();

class AccountCommands final : public AccountService,
                              public std::enable_shared_from_this<AccountCommands> {
 public:
  AccountCommands(std::shared_ptr<Account> account, AccountEnvironment environment);

  const std::shared_ptr<Account>& account() const { return account_; }

  std::expected<void, std::string> set_device_name(std::string_view name) override;
  // Every kRefreshPeriod from now (the first tick at once): a refresh while
  // `sharing` says so.
  void start_periodic_refresh(std::function<bool()> sharing) override;
  void sharing_started() override;
  // Starts a forced refresh unless one was started within
  // kForcedRefreshSpacing. Returns at once.
  void account_rejected() override;
  peer::AccountLinkReceiver subscribe_link() const override;

  boost::asio::awaitable<std::expected<void, std::string>> update_device_name(
      std::string name, bool sharing) override;
  // Whether the stored session is still accepted by the service; a 401 signs
  // out locally and answers the notice; other failures answer `offline`.
  boost::asio::awaitable<std::expected<AccountStatus, std::string>> status() override;
  // The checks (user name, password, base), then POST "/api/app/sessions"
  // with the device name; the issued session is stored and a forced refresh
  // started. A failed store ends the new session on the server and is the
  // store's text.
  boost::asio::awaitable<std::expected<AccountStatus, std::string>> sign_in(
      std::string base, std::string username, std::string password) override;
  // The acknowledgement first, then the checks, then POST
  // "/api/app/accounts" (sent once more with the same bytes when the first
  // cannot reach the service), then as sign_in.
  boost::asio::awaitable<std::expected<AccountStatus, std::string>> sign_up(
      std::string base, std::string username, std::string password, bool acknowledge) override;
  // Ends the session locally: the entry first, then memory and `link`; a
  // failed deletion is the answer and leaves everything signed in, so a retry
  // repeats the whole sign-out. Then ends it on the server (a failure there
  // is only logged).
  boost::asio::awaitable<std::expected<void, std::string>> sign_out() override;
  // device_view of each; one retry with a forced assertion after
  // AccountRejected.
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> devices(
      std::string relay) override;

  // The assertion for this device: the cached one while it stays valid long
  // enough (unless `force`), else a new one from the service, then cached.
  boost::asio::awaitable<std::expected<std::string, std::string>> obtain_assertion(bool force);

  // One refresh under the refresh lock: SignedOut without a session, Ready
  // with the assertion and device name on success, nothing on failure
  // (logged).
  boost::asio::awaitable<void> refresh_assertion(bool force);

 private:
  // An assertion with the generation of the session it is for.
  struct Obtained {
    std::string assertion;
    std::uint64_t generation = 0;
  };
  struct CheckedInput;

  boost::asio::awaitable<std::expected<Obtained, std::string>> obtain_tagged(bool force);
  boost::asio::awaitable<std::expected<AccountStatus, std::string>> finish_sign_in(
      const AccountClient& client, AccountResult<Issued> outcome);
  std::expected<CheckedInput, std::string> check_input(std::string_view base,
                                                       std::string_view username,
                                                       std::string_view password) const;
  boost::asio::awaitable<relay::RelayResult<std::vector<proto::RelayDevice>>> list_with(
      std::string relay_address, const relay::DeviceSigningKey& key, std::string assertion) const;
  // Starts refresh_assertion(force) as a task that holds this object.
  void spawn_refresh(bool force);

  std::shared_ptr<Account> account_;
  const AccountEnvironment environment_;
};

nlohmann::json device_view(const proto::RelayDevice& device);
// A relay failure while listing the account's devices or refreshing its
// binding (a connection to a host maps them with connect_relay_error_text).
std::string devices_relay_error_text(const relay::RelayError& error);

}  // namespace qerno::desktop
