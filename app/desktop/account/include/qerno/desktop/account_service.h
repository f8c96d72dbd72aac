// The account as the commands see it: the signed-in state, the device name,
// the assertion refresh and the account commands. Implemented by
// AccountCommands (account_commands.h) over the signed-in session; tests
// plug in a fake. Safe from several threads.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qerno/desktop/stored_session.h"
#include "qerno/peer/account_link.h"

namespace qerno::desktop {

// The answer of the account commands; absent members are not written.
struct AccountStatus {
  bool signedIn = false;
  std::optional<std::string> address;
  std::optional<std::string> username;
  bool offline = false;  // written only when true
  std::optional<std::string> notice;

  // {signedIn: true, address, username} of a stored session.
  static AccountStatus signed_in(const Stored& stored);
  nlohmann::json to_json() const;
  bool operator==(const AccountStatus&) const = default;
};

// Every error is a Turkish text for the user that callers pass on unchanged.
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
  virtual peer::AccountLinkReceiver subscribe_link() const = 0;

  // Stores the device name; when `sharing` (as the command found the sharing
  // run when it was called), refreshes the assertion before answering.
  virtual boost::asio::awaitable<std::expected<void, std::string>> update_device_name(
      std::string name, bool sharing) = 0;
  virtual boost::asio::awaitable<std::expected<AccountStatus, std::string>> status() = 0;
  virtual boost::asio::awaitable<std::expected<AccountStatus, std::string>> sign_in(
      std::string base, std::string username, std::string password) = 0;
  virtual boost::asio::awaitable<std::expected<AccountStatus, std::string>> sign_up(
      std::string base, std::string username, std::string password, bool acknowledge) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> sign_out() = 0;
  // The account's devices as the page shows them.
  virtual boost::asio::awaitable<std::expected<nlohmann::json, std::string>> devices(
      std::string relay) = 0;
};

}  // namespace qerno::desktop
