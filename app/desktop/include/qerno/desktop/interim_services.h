// The stand-in for the account service until the account commands land: never
// signed in, so sharing runs register without an account. It keeps the
// program usable and says plainly what it cannot do.
//
// TODO(backend): replace InterimAccount with the real Account once the
// account commands land.
#pragma once

#include <mutex>
#include <string>

#include "qerno/desktop/services.h"

namespace qerno::desktop {

// Never signed in; keeps the device name.
class InterimAccount final : public AccountService {
 public:
  std::expected<void, std::string> set_device_name(std::string_view name) override;
  void start_periodic_refresh(std::function<bool()> sharing) override;
  void sharing_started() override;
  void account_rejected() override;
  peer::AccountLinkReceiver account_link() override;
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
  // Never signed in: runs register without an account.
  peer::AccountLinkSender link_ = peer::create_account_link(peer::LinkSignedOut{}).first;
};

}  // namespace qerno::desktop
